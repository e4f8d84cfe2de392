/*
 * Cuts a long reply into pieces and keeps it until its page has read them all. hand_over stores
 * the text with the start of each piece, piece copies them out in whatever order they are asked
 * for, and drop discards what a window left unread.
 */
#include "held_replies.hpp"

#include <algorithm>
#include <utility>

namespace rurov::shell {

std::string HeldReplies::hand_over(const std::string& label, std::string reply) {
    if (reply.size() < kHeldFrom)
        return reply;
    const std::uint64_t number = next_++;
    // Each piece reaches the page as a text of its own, so none may end
    // inside a character: a piece ends before the UTF-8 sequence that would
    // cross its length.
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < reply.size();) {
        starts.push_back(at);
        std::size_t end = std::min(reply.size(), at + kPieceSize);
        // A byte of the form 10xxxxxx continues a character, so the cut moves back to the
        // character's first byte: a two-byte one starting at 262143 ends the first piece there,
        // not at 262144. The at + 1 bound keeps the loop moving.
        while (end < reply.size() && end > at + 1 &&
               (static_cast<unsigned char>(reply[end]) & 0xC0) == 0x80)
            --end;
        at = end;
    }
    const std::size_t pieces = starts.size();
    replies_.insert_or_assign(number, Held{label, std::move(reply), std::move(starts),
                                           std::vector<bool>(pieces), pieces});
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
    const std::size_t from = held.starts[index];
    const std::size_t to =
        index + 1 < held.starts.size() ? held.starts[index + 1] : held.text.size();
    // Copied out before the erase below, which destroys held and its text.
    std::string text = held.text.substr(from, to - from);
    held.given[index] = true;
    if (--held.left == 0)
        replies_.erase(it);
    return text;
}

void HeldReplies::drop(std::string_view label) {
    std::erase_if(replies_, [label](const auto& entry) { return entry.second.label == label; });
}

}  // namespace rurov::shell
