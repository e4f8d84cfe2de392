#include "rurov/media/input_format.hpp"

#include <array>
#include <utility>

#include "rurov/base/text.hpp"

namespace rurov::media {

std::string input_format_for(std::string_view extension) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kByExtension = {{
        {"ts", "mpegts"},
        {"mp4", "mp4"},
        {"m4a", "mp4"},
        {"m4v", "mp4"},
        {"mov", "mp4"},
        {"webm", "matroska"},
        {"mkv", "matroska"},
        {"mka", "matroska"},
        {"mp3", "mp3"},
        {"aac", "aac"},
        {"flac", "flac"},
        {"ogg", "ogg"},
        {"wav", "wav"},
    }};
    const std::string lower = text::ascii_lower(extension);
    for (const auto& [ext, demuxer] : kByExtension) {
        if (lower == ext)
            return std::string(demuxer);
    }
    return {};
}

}  // namespace rurov::media
