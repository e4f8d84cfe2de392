#include "rurov/media/input_format.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "rurov/base/text.hpp"

namespace rurov::media {

namespace {

// Extensions and the demuxer of their container, both ways: a demuxer's own
// extension is the first that names it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kByExtension = {{
    {"ts", "mpegts"},
    {"mp4", "mp4"},
    {"m4a", "mp4"},
    {"m4v", "mp4"},
    {"mov", "mp4"},
    {"mkv", "matroska"},
    {"webm", "matroska"},
    {"mka", "matroska"},
    {"mp3", "mp3"},
    {"aac", "aac"},
    {"flac", "flac"},
    {"ogg", "ogg"},
    {"wav", "wav"},
}};

}  // namespace

std::string input_format_for(std::string_view extension) {
    const std::string lower = text::ascii_lower(extension);
    for (const auto& [ext, demuxer] : kByExtension) {
        if (lower == ext)
            return std::string(demuxer);
    }
    return {};
}

std::string_view extension_for_format(std::string_view format) {
    for (const auto& [extension, demuxer] : kByExtension) {
        if (format == demuxer)
            return extension;
    }
    return {};
}

std::size_t id3v2_tag_size(std::span<const std::uint8_t> head) {
    if (head.size() < 10 || head[0] != 'I' || head[1] != 'D' || head[2] != '3' || head[3] == 0xFF ||
        head[4] == 0xFF) {
        return 0;
    }
    std::size_t body = 0;
    for (std::size_t i = 6; i < 10; ++i) {
        if ((head[i] & 0x80) != 0)
            return 0;  // not a synchsafe size
        body = (body << 7) | head[i];
    }
    const bool footer = head[3] >= 4 && (head[5] & 0x10) != 0;
    return 10 + body + (footer ? 10 : 0);
}

namespace {

constexpr std::size_t kTsPacket = 188;

bool is_bmff(std::span<const std::uint8_t> head) {
    static constexpr std::array<std::string_view, 10> kFirstBoxes = {
        "ftyp", "styp", "moof", "moov", "sidx", "free", "skip", "wide", "emsg", "prft"};
    if (head.size() < 8)
        return false;
    const std::string_view type(reinterpret_cast<const char*>(head.data()) + 4, 4);
    return std::find(kFirstBoxes.begin(), kFirstBoxes.end(), type) != kFirstBoxes.end();
}

bool is_mpegts(std::span<const std::uint8_t> head) {
    if (head.size() < kTsPacket || head[0] != 0x47)
        return false;
    for (std::size_t at = kTsPacket; at < head.size() && at <= 4 * kTsPacket; at += kTsPacket) {
        if (head[at] != 0x47)
            return false;
    }
    return true;
}

bool is_ebml(std::span<const std::uint8_t> head) {
    return head.size() >= 4 && head[0] == 0x1A && head[1] == 0x45 && head[2] == 0xDF &&
           head[3] == 0xA3;
}

// The length of the ADTS frame that starts `head`, or 0 when none does.
std::size_t adts_frame(std::span<const std::uint8_t> head) {
    if (head.size() < 7 || head[0] != 0xFF || (head[1] & 0xF6) != 0xF0)
        return 0;
    if (((head[2] >> 2) & 0x0F) >= 13)  // sampling frequency index
        return 0;
    const std::size_t length = (static_cast<std::size_t>(head[3] & 0x03) << 11) |
                               (static_cast<std::size_t>(head[4]) << 3) | (head[5] >> 5);
    return length >= 7 ? length : 0;
}

bool is_adts(std::span<const std::uint8_t> head) {
    const std::size_t length = adts_frame(head);
    if (length == 0)
        return false;
    // Where the next frame is at hand, it must start where this one ends.
    return head.size() < length + 7 || adts_frame(head.subspan(length)) != 0;
}

bool is_mpeg_audio(std::span<const std::uint8_t> head) {
    if (head.size() < 4 || head[0] != 0xFF || (head[1] & 0xE0) != 0xE0)
        return false;
    const int version = (head[1] >> 3) & 0x03;
    const int layer = (head[1] >> 1) & 0x03;
    const int bitrate = head[2] >> 4;
    const int rate = (head[2] >> 2) & 0x03;
    return version != 1 && layer != 0 && bitrate != 0 && bitrate != 15 && rate != 3;
}

}  // namespace

std::string input_format_from_bytes(std::span<const std::uint8_t> head) {
    if (is_bmff(head))
        return "mp4";
    if (is_ebml(head))
        return "matroska";
    if (is_mpegts(head))
        return "mpegts";
    while (const std::size_t tag = id3v2_tag_size(head)) {
        if (tag >= head.size())
            return {};
        head = head.subspan(tag);
    }
    if (is_adts(head))
        return "aac";
    if (is_mpeg_audio(head))
        return "mp3";
    return {};
}

}  // namespace rurov::media
