#include "piece_check.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "rurov/media/input_format.hpp"

namespace rurov::download::detail {
namespace {

constexpr std::uint8_t kTsSync = 0x47;
// As many leading ID3v2 tags as the joined track's sniff steps over.
constexpr int kMostTags = 16;

// MPEG-TS packets of `stride` bytes whose sync byte sits `offset` bytes in
// (M2TS puts a 4-byte time code before each 188-byte packet): at least one
// whole packet, and a sync byte at every stride the head holds.
bool ts_at_stride(std::span<const std::uint8_t> head, std::size_t stride, std::size_t offset) {
    if (head.size() < offset + stride)
        return false;
    for (std::size_t at = offset; at < head.size(); at += stride) {
        if (head[at] != kTsSync)
            return false;
    }
    return true;
}

// An AC-3 or E-AC-3 sync frame: the sync word, then a bit stream id of one
// of the two, with a sample rate and frame size AC-3 defines.
bool is_ac3(std::span<const std::uint8_t> head) {
    if (head.size() < 6 || head[0] != 0x0B || head[1] != 0x77)
        return false;
    const int bsid = head[5] >> 3;
    if (bsid <= 10)
        return (head[4] >> 6) != 3 && (head[4] & 0x3F) < 38;
    return bsid <= 16;
}

// The top-level Matroska elements a WebM piece starts with: the EBML
// header (the init segment), the Segment, or one of the Segment's children
// (a DASH media segment is a Cluster).
bool is_matroska_element(std::span<const std::uint8_t> head) {
    static constexpr std::array<std::array<std::uint8_t, 4>, 7> kIds = {{
        {0x1A, 0x45, 0xDF, 0xA3},  // EBML
        {0x18, 0x53, 0x80, 0x67},  // Segment
        {0x1F, 0x43, 0xB6, 0x75},  // Cluster
        {0x1C, 0x53, 0xBB, 0x6B},  // Cues
        {0x11, 0x4D, 0x9B, 0x74},  // SeekHead
        {0x15, 0x49, 0xA9, 0x66},  // Info
        {0x16, 0x54, 0xAE, 0x6B},  // Tracks
    }};
    if (head.size() < 4)
        return false;
    return std::ranges::any_of(
        kIds, [&](const auto& id) { return std::memcmp(head.data(), id.data(), 4) == 0; });
}

// `format`: input_format_from_bytes of `head`.
bool is_media(std::span<const std::uint8_t> head, const std::string& format) {
    return !format.empty() || ts_at_stride(head, 192, 4) || ts_at_stride(head, 204, 0) ||
           is_ac3(head) || is_matroska_element(head);
}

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
    : starts_resource_(starts_resource), encrypted_(encrypted) {}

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
        while (starts_resource_ && tags_ < kMostTags && fill_ >= 10) {
            const std::uint64_t tag = media::id3v2_tag_size({head_.data(), fill_});
            if (tag == 0)
                break;
            ++tags_;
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
    const std::string format = starts_resource_ ? media::input_format_from_bytes(head) : "";
    // MPEG-TS is told by its sync bytes a packet apart, which no page forms,
    // whatever the bytes between them; every other head holds bytes that
    // text never does.
    if (starts_resource_ && is_media(head, format) && (!text || format == "mpegts")) {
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
    } else if (fill_ == 0 || skip_ > 0) {
        // Only tags, or a tag that runs on past the piece (into the next
        // range of its file, or claiming more than there is: the joined
        // track's check has the last word on that).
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
