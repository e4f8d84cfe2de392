/*
 * Maps task statuses to their words and back through one table indexed by the status's numeric
 * value.
 */
#include "rurov/core/task.hpp"

#include <array>

namespace rurov::core {

namespace {

// The order must follow TaskStatus's numbering, since both directions cast between index and
// status.
constexpr std::array<std::string_view, 7> kStatusWords{
    "queued", "downloading", "processing", "paused", "completed", "failed", "canceled",
};

}  // namespace

std::string_view task_status_word(TaskStatus status) {
    return kStatusWords.at(static_cast<std::size_t>(status));
}

std::optional<TaskStatus> parse_task_status(std::string_view word) {
    for (std::size_t i = 0; i < kStatusWords.size(); ++i) {
        if (kStatusWords[i] == word)
            return static_cast<TaskStatus>(i);
    }
    return std::nullopt;
}

}  // namespace rurov::core
