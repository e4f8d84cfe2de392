#include "held_replies.hpp"

#include <iterator>
#include <utility>

#include "rurov/base/json.hpp"

namespace rurov::shell {

std::string HeldReplies::hand_over(std::string_view origin, const std::string& label,
                                   std::string reply) {
    if (reply.size() < kFetchedFrom)
        return reply;
    std::string path = std::string(kPath) + std::to_string(next_++);
    std::string answer = "{\"fetch\":" + json::quote(std::string(origin) + path) + "}";
    replies_.insert_or_assign(std::move(path), Held{label, std::move(reply)});
    return answer;
}

std::optional<std::string> HeldReplies::take(const std::string& label, std::string_view path) {
    if (path.starts_with('/'))
        path.remove_prefix(1);
    auto it = replies_.find(path);
    if (it == replies_.end() || it->second.label != label)
        return std::nullopt;
    std::string text = std::move(it->second.text);
    replies_.erase(it);
    return text;
}

void HeldReplies::drop(std::string_view label) {
    std::erase_if(replies_, [label](const auto& entry) { return entry.second.label == label; });
}

}  // namespace rurov::shell
