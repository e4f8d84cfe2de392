#pragma once

#include <charconv>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/media/input_format.hpp"

namespace rurov::media::detail {

// A file path as one argument of FFmpeg or ffprobe. A relative path that
// starts with "-" would be read as an option, and one with a ":" before its
// first "/" as a protocol ("concat:", "http:"): such paths get "./" in front.
// Absolute paths and ordinary relative names pass unchanged.
[[nodiscard]] inline std::string path_argument(const std::filesystem::path& path) {
    std::string text = path.string();
    if (text.empty() || text.front() == '/')
        return text;
    const auto colon = text.find(':');
    const auto slash = text.find('/');
    if (text.front() == '-' || (colon != std::string::npos && colon < slash))
        return "./" + text;
    return text;
}

// Seconds as an FFmpeg time ("-0.023220"), to the microsecond, in the
// same form whatever the process's locale.
[[nodiscard]] inline std::string seconds_text(double seconds) {
    char text[64];
    const auto written =
        std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 6);
    return written.ec == std::errc() ? std::string(text, written.ptr) : std::string("0");
}

// The options that fix how the tool reads one input file of ours, then the
// file: "-format_whitelist" with the single-file demuxers, "-f" and
// `format` when it is not empty, and, when `with_i`, "-i" before the path.
//
// A concat list of ours (format "concat", see run_clock.hpp) names spans of
// our own files read in place: it alone may name them through the subfile
// protocol, and each is read as a single-file container.
inline void append_input(std::vector<std::string>& args, const std::filesystem::path& path,
                         std::string_view format, bool with_i = true) {
    args.emplace_back("-format_whitelist");
    if (format == "concat") {
        args.emplace_back("concat," + std::string(kSingleFileDemuxers));
        args.insert(args.end(), {"-safe", "0", "-protocol_whitelist", "file,subfile"});
    } else {
        args.emplace_back(kSingleFileDemuxers);
    }
    if (!format.empty()) {
        args.emplace_back("-f");
        args.emplace_back(format);
    }
    if (with_i)
        args.emplace_back("-i");
    args.push_back(path_argument(path));
}

}  // namespace rurov::media::detail
