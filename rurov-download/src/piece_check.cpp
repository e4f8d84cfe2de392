#include "piece_check.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace rurov::download::detail {
namespace {

// The length of the UTF-8 sequence that lead byte `b` starts; 0 for a byte
// that starts none.
std::size_t utf8_length(std::uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF)
        return 2;
    if (b >= 0xE0 && b <= 0xEF)
        return 3;
    if (b >= 0xF0 && b <= 0xF4)
        return 4;
    return 0;
}

}  // namespace

bool looks_like_text(std::span<const std::uint8_t> head) {
    if (head.size() >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF)
        head = head.subspan(3);
    if (head.empty())
        return false;
    for (std::size_t i = 0; i < head.size();) {
        const std::uint8_t b = head[i];
        if ((b >= 0x20 && b < 0x7F) || b == '\t' || b == '\n' || b == '\f' || b == '\r') {
            ++i;
            continue;
        }
        const std::size_t length = utf8_length(b);
        if (length == 0)
            return false;
        for (std::size_t k = 1; k < length && i + k < head.size(); ++k) {
            if ((head[i + k] & 0xC0) != 0x80)
                return false;
        }
        i += length;
    }
    return true;
}

PieceHeadCheck::PieceHeadCheck(bool starts_resource, bool encrypted)
    : starts_resource_(starts_resource),
      encrypted_(encrypted),
      tags_(std::numeric_limits<std::uint64_t>::max()) {}

void PieceHeadCheck::sent(std::span<const char> bytes) {
    if (!encrypted_ || sent_ != HeadVerdict::undecided || bytes.empty())
        return;
    const std::size_t n = std::min(bytes.size(), sent_head_.size() - sent_fill_);
    std::memcpy(sent_head_.data() + sent_fill_, bytes.data(), n);
    sent_fill_ += n;
    if (sent_fill_ == sent_head_.size()) {
        sent_ = looks_like_text(sent_head_) ? HeadVerdict::text : HeadVerdict::media;
    }
}

void PieceHeadCheck::plain(std::span<const char> bytes) {
    if (!bytes.empty())
        any_plain_ = true;
    while (!bytes.empty() && plain_ == HeadVerdict::undecided) {
        if (skip_ > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, bytes.size()));
            skip_ -= n;
            bytes = bytes.subspan(n);
            continue;
        }
        const std::size_t n = std::min(bytes.size(), head_.size() - fill_);
        std::memcpy(head_.data() + fill_, bytes.data(), n);
        fill_ += n;
        bytes = bytes.subspan(n);
        // Leading tags go as soon as their header is in; the bytes after a
        // tag's end start the head again.
        while (starts_resource_ && !tags_.done() && fill_ >= media::kId3v2HeaderBytes) {
            const std::uint64_t before = tags_.at();
            tags_.step({head_.data(), fill_});
            const std::uint64_t tag = tags_.at() - before;
            if (tag == 0)
                break;
            const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(tag, fill_));
            std::memmove(head_.data(), head_.data() + taken, fill_ - taken);
            fill_ -= taken;
            skip_ = tag - taken;
        }
        if (fill_ == head_.size())
            judge_plain();
    }
}

void PieceHeadCheck::judge_plain() {
    const std::span<const std::uint8_t> head(head_.data(), fill_);
    const bool text = looks_like_text(head);
    // Judged as the joined track is: tags and nothing after them are no
    // media.
    const media::MediaContainer container = starts_resource_ && skip_ == 0
                                                ? media::container_behind_tags(head, tags_.at() > 0)
                                                : media::MediaContainer::none;
    // MPEG-TS is told by its sync bytes a packet apart, which no page forms,
    // whatever the bytes between them; every other head holds bytes that
    // text never does.
    if (container != media::MediaContainer::none &&
        (!text || container == media::MediaContainer::mpegts)) {
        plain_ = HeadVerdict::media;
    } else if (text) {
        plain_ = HeadVerdict::text;
    } else {
        plain_ = starts_resource_ ? HeadVerdict::foreign : HeadVerdict::media;
    }
}

void PieceHeadCheck::end() {
    if (encrypted_ && sent_ == HeadVerdict::undecided) {
        const std::span<const std::uint8_t> head(sent_head_.data(), sent_fill_);
        sent_ = sent_fill_ == 0         ? HeadVerdict::empty
                : looks_like_text(head) ? HeadVerdict::text
                                        : HeadVerdict::media;
    }
    if (plain_ != HeadVerdict::undecided)
        return;
    if (!any_plain_) {
        plain_ = HeadVerdict::empty;
    } else if (skip_ > 0) {
        // A tag that runs on past the piece: into the next range of its file,
        // or claiming more than there is, which the joined track's sniff
        // refuses at once (fetched again, the piece would come the same).
        plain_ = HeadVerdict::media;
    } else {
        judge_plain();
    }
}

void PieceHeadCheck::settle() {
    if (plain_ == HeadVerdict::undecided)
        plain_ = HeadVerdict::media;
    if (sent_ == HeadVerdict::undecided)
        sent_ = HeadVerdict::media;
}

HeadVerdict PieceHeadCheck::verdict() const {
    if (!encrypted_)
        return plain_;
    if (sent_ == HeadVerdict::undecided)
        return HeadVerdict::undecided;
    if (sent_ != HeadVerdict::media)
        return sent_;
    if (plain_ == HeadVerdict::text || plain_ == HeadVerdict::foreign)
        return HeadVerdict::undecryptable;
    return plain_;
}

}  // namespace rurov::download::detail
