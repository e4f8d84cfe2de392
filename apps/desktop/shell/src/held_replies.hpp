#pragma once

// Long replies to the page's calls, kept for their page to read a piece at a
// time. Main thread only; knows nothing of GTK.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rurov::shell {

// A reply of many megabytes (the task list of a long history) handed over as
// a script message's value holds the GTK main thread for the whole of it:
// the value is made in this process and sent to the web process in one
// piece, and meanwhile no input is taken. Read through the page's scheme, it
// reaches the web process as thousands of small messages sent at once, and
// the window's input, queued behind all of them, waits for the whole body.
// Such a reply is kept here instead, and the message answers with its number
// and its count of pieces; the page asks for the pieces one after another,
// each in a message of its own, so that at most a piece or two stand before
// a click.
class HeldReplies {
  public:
    // Replies at least this long are kept and read in pieces.
    static constexpr std::size_t kHeldFrom = 256 * 1024;
    // The most a piece holds (the last one, and one that would end inside a
    // character, hold less).
    static constexpr std::size_t kPieceSize = 256 * 1024;
    // The built-in through which the page asks for a piece.
    static constexpr std::string_view kPieceKey = "plugin:page|reply_piece";

    // What the message answers with: the reply itself when short, else the
    // text {"held":<number>,"pieces":<count>}, the reply being kept for the
    // window `label`.
    [[nodiscard]] std::string hand_over(const std::string& label, std::string reply);
    // Piece `index` of the reply `number` kept for the window `label`: its
    // text, never empty. Each piece is given once, and the reply goes with
    // its last piece given. None for another window's reply, or an unknown
    // or given piece.
    [[nodiscard]] std::optional<std::string> piece(const std::string& label, std::uint64_t number,
                                                   std::uint64_t index);
    // Drops the window's kept replies (its page is gone or loads afresh).
    void drop(std::string_view label);
    [[nodiscard]] std::size_t size() const { return replies_.size(); }

  private:
    struct Held {
        std::string label;
        std::string text;
        std::vector<std::size_t> starts;  // where each piece begins in `text`
        std::vector<bool> given;          // by piece
        std::size_t left = 0;             // pieces not given yet
    };
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, Held> replies_;  // by number
};

}  // namespace rurov::shell
