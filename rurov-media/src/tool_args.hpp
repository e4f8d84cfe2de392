#pragma once

#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/media/ffprobe.hpp"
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

// The bytes `span` of `path` alone as one input of the tool, read in place
// through FFmpeg's subfile protocol. Its options end at ",,"; what follows
// the ":" is the file, whatever characters its name holds.
//
// With an `init` (an fMP4 init segment ahead of the fragments of `span`),
// its bytes come first, joined to the span's by FFmpeg's concat protocol,
// which takes every "|" for a seam: a path that holds one cannot be read so.
//
// `name` is the file as the tool is told it (a path_argument, or the
// descriptor path the file is handed over as, which holds no "|").
[[nodiscard]] inline std::string span_of(const std::string& name, ByteSpan span,
                                         const std::optional<ByteSpan>& init = {}) {
    const auto one = [&](ByteSpan bytes) {
        return "subfile,,start," + std::to_string(bytes.start) + ",end," +
               std::to_string(bytes.end) + ",,:" + name;
    };
    return init ? "concat:" + one(*init) + "|" + one(span) : one(span);
}

// span_of the file `path` told by its path.
[[nodiscard]] inline std::string span_argument(const std::filesystem::path& path, ByteSpan span,
                                               const std::optional<ByteSpan>& init = {}) {
    return span_of(path_argument(path), span, init);
}

// The options that fix how the tool reads one input of ours, then the input
// itself (`input`: a path_argument or a span_argument): "-format_whitelist"
// with the single-file demuxers, "-f" and `format` when it is not empty, and,
// when `with_i`, "-i" before the input.
//
// A concat list of ours (format "concat", see run_clock.hpp) names spans of
// our own files read in place: it alone may name them through the subfile
// protocol (behind an init segment, the concat protocol), and each is read
// as a single-file container.
inline void append_input_argument(std::vector<std::string>& args, std::string input,
                                  std::string_view format, bool with_i = true) {
    args.emplace_back("-format_whitelist");
    if (format == "concat") {
        args.emplace_back("concat," + std::string(kSingleFileDemuxers));
        args.insert(args.end(), {"-safe", "0", "-protocol_whitelist", "file,subfile,concat"});
    } else {
        args.emplace_back(kSingleFileDemuxers);
    }
    if (!format.empty()) {
        args.emplace_back("-f");
        args.emplace_back(format);
    }
    if (with_i)
        args.emplace_back("-i");
    args.push_back(std::move(input));
}

}  // namespace rurov::media::detail
