#include "held_replies.hpp"

#include <utility>

namespace rurov::shell {

std::string HeldReplies::hand_over(const std::string& label, std::string reply) {
    if (reply.size() < kHeldFrom)
        return reply;
    const std::uint64_t number = next_++;
    const std::size_t pieces = (reply.size() + kPieceSize - 1) / kPieceSize;
    replies_.insert_or_assign(number,
                              Held{label, std::move(reply), std::vector<bool>(pieces), pieces});
    return "{\"held\":" + std::to_string(number) + ",\"pieces\":" + std::to_string(pieces) + "}";
}

std::optional<std::string> HeldReplies::piece(const std::string& label, std::uint64_t number,
                                              std::uint64_t index) {
    auto it = replies_.find(number);
    if (it == replies_.end() || it->second.label != label)
        return std::nullopt;
    Held& held = it->second;
    if (index >= held.given.size() || held.given[index])
        return std::nullopt;
    const std::size_t from = index * kPieceSize;
    std::string text = held.text.substr(from, kPieceSize);
    held.given[index] = true;
    if (--held.left == 0)
        replies_.erase(it);
    return text;
}

void HeldReplies::drop(std::string_view label) {
    std::erase_if(replies_, [label](const auto& entry) { return entry.second.label == label; });
}

}  // namespace rurov::shell
