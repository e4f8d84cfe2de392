/*
 * Translates between file extensions and demuxer names through one constant table, and picks a
 * demuxer from a file's leading bytes. Both table lookups answer a miss with an empty result.
 */
#include "rurov/media/input_format.hpp"

#include <array>
#include <utility>

#include "rurov/base/text.hpp"

namespace rurov::media {

namespace {

// Extensions and the demuxer of their container, both ways: a demuxer's own
// extension is the first that names it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kByExtension = {{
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
    {"ac3", "ac3"},
    {"eac3", "eac3"},
    {"flac", "flac"},
    {"ogg", "ogg"},
    {"wav", "wav"},
}};

}  // namespace

// Case is folded first, so "MKV" gives "matroska"; a leading dot is not stripped, so ".mkv" finds
// nothing.
std::string input_format_for(std::string_view extension) {
    const std::string lower = text::ascii_lower(extension);
    for (const auto& [ext, demuxer] : kByExtension) {
        if (lower == ext)
            return std::string(demuxer);
    }
    return {};
}

// Table order decides: "mp4" yields "mp4", not "m4a". The view refers to static storage.
std::string_view extension_for_format(std::string_view format) {
    for (const auto& [extension, demuxer] : kByExtension) {
        if (format == demuxer)
            return extension;
    }
    return {};
}

std::string input_format_from_bytes(std::span<const std::uint8_t> head) {
    return std::string(demuxer_of(head_container(head)));
}

}  // namespace rurov::media
