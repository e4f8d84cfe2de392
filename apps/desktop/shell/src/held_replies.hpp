#pragma once

// Long replies to the page's calls, kept for their page to fetch through the
// page's scheme. Main thread only; knows nothing of GTK.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace rurov::shell {

// A reply of many megabytes (the task list of a long history) handed over as
// a script message's value holds the GTK main thread for the whole of it:
// the value is made in this process and sent to the web process in one
// piece, and meanwhile no input is taken. Such a reply is kept here instead,
// and the message answers with the address where the page fetches it; the
// engine then reads it from a stream a piece at a time, between the main
// loop's other work.
class HeldReplies {
  public:
    // Replies at least this long are kept and fetched.
    static constexpr std::size_t kFetchedFrom = 256 * 1024;
    // Where the page fetches a kept reply: the page's origin, then this and
    // the reply's number.
    static constexpr std::string_view kPath = ".reply/";

    // What the message answers with: the reply itself when short, else the
    // text {"fetch":"<address>"}, the reply being kept for the window
    // `label` under that address. `origin` is the page's origin, ending in
    // "/".
    [[nodiscard]] std::string hand_over(std::string_view origin, const std::string& label,
                                        std::string reply);
    // The reply kept under `path` (the address's path, as "/.reply/7") for the window
    // `label`; it is given once. None for another window's, or an unknown
    // or given one.
    [[nodiscard]] std::optional<std::string> take(const std::string& label, std::string_view path);
    // Drops the window's kept replies (its page is gone or loads afresh).
    void drop(std::string_view label);
    [[nodiscard]] std::size_t size() const { return replies_.size(); }

  private:
    struct Held {
        std::string label;
        std::string text;
    };
    std::uint64_t next_ = 1;
    std::map<std::string, Held, std::less<>> replies_;  // by path
};

}  // namespace rurov::shell
