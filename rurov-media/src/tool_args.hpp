#pragma once

#include <filesystem>
#include <string>

namespace rurov::media::detail {

// A file path as one argument of FFmpeg or ffprobe. A relative path that
// starts with "-" would be read as an option, and one with a ":" before its
// first "/" as a protocol ("concat:", "http:"): such paths get "./" in front.
// Absolute paths and ordinary relative names pass unchanged.
[[nodiscard]] inline std::string path_argument(const std::filesystem::path& path) {
    std::string text = path.string();
    if (text.empty() || text.front() == '/') return text;
    const auto colon = text.find(':');
    const auto slash = text.find('/');
    if (text.front() == '-' || (colon != std::string::npos && colon < slash)) return "./" + text;
    return text;
}

}  // namespace rurov::media::detail
