#pragma once

// The task events of a hidden window, kept for its next showing. Main thread
// only; knows nothing of GTK.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rurov::shell {

// While the mini panel is hidden its page keeps its state but hears no task
// events: they wait here, the latest one of each task and the latest
// progress, and reach the page as the window shows again, so a hidden panel
// costs no work and shows current rows at once.
class HeldEvents {
  public:
    // Keeps a task event; false when it is none of the kinds kept (it goes
    // to the page at once).
    bool hold(std::string_view event, const std::string& payload);
    // The kept events, as (name, payload), in the order they came; removals
    // next to each other come as one list. Keeps nothing after.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> release();

  private:
    struct Held {
        std::uint64_t order = 0;
        std::string event;
        std::string payload;
    };
    std::uint64_t count_ = 0;
    std::map<std::string, Held, std::less<>> tasks_;  // by task id
    std::optional<Held> progress_;
};

}  // namespace rurov::shell
