#pragma once

// The ffprobe media probe, and the error value shared with the FFmpeg jobs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/base/result.hpp"

namespace rurov::media {

// The failure of a probe or of an FFmpeg job.
struct FfmpegError {
    enum class Kind : std::uint8_t {
        spawn = 0,      // the tool could not be started or waited for: `detail`
        failed = 1,     // the tool exited with `code`; `stderr_tail` holds its last error lines
        cancelled = 2,  // the job's stop token was triggered
        probe = 3,      // ffprobe's report could not be read: `detail`
        file = 4,       // a file of the run could not be opened for the tool: `detail`
    };

    Kind kind = Kind::spawn;
    std::string detail;
    std::int32_t code = 0;
    std::string stderr_tail;

    [[nodiscard]] static FfmpegError spawn(std::string detail) {
        return {Kind::spawn, std::move(detail), 0, {}};
    }
    [[nodiscard]] static FfmpegError failed(std::int32_t code, std::string stderr_tail) {
        return {Kind::failed, {}, code, std::move(stderr_tail)};
    }
    [[nodiscard]] static FfmpegError cancelled() { return {Kind::cancelled, {}, 0, {}}; }
    [[nodiscard]] static FfmpegError probe(std::string detail) {
        return {Kind::probe, std::move(detail), 0, {}};
    }
    [[nodiscard]] static FfmpegError file(std::string detail) {
        return {Kind::file, std::move(detail), 0, {}};
    }

    // The Russian text for the user, e.g. "Не удалось запустить FFmpeg: ...".
    [[nodiscard]] std::string text() const;

    bool operator==(const FfmpegError&) const = default;
};

// Bytes [start, end) of a file.
struct ByteSpan {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const ByteSpan&) const = default;
};

enum class StreamKind : std::uint8_t { video = 0, audio = 1, subtitle = 2, other = 3 };

struct ProbeStream {
    StreamKind kind = StreamKind::other;
    std::string codec;  // empty when ffprobe names none
    std::optional<std::string> language;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<double> start_time = {};  // seconds: the stream's first timestamp
    // Of a sound stream, as its first frames state them.
    std::optional<std::uint32_t> sample_rate = {};  // Hz
    std::optional<std::uint32_t> channels = {};

    bool operator==(const ProbeStream&) const = default;
};

// What ffprobe reports of one media file.
struct MediaProbe {
    std::vector<ProbeStream> streams;
    std::optional<double> duration;  // seconds
    std::optional<double> start_time =
        {};  // seconds: the file's first timestamp, the earliest stream's

    // The first stream of `kind`; none without one.
    [[nodiscard]] const ProbeStream* first(StreamKind kind) const {
        for (const ProbeStream& stream : streams) {
            if (stream.kind == kind)
                return &stream;
        }
        return nullptr;
    }

    bool operator==(const MediaProbe&) const = default;
};

// Runs `ffprobe -v error -print_format json -show_format -show_streams
// -format_whitelist <single-file demuxers> [-f <input_format>] <file>` and
// reads its report: `input_format` names the file's demuxer (empty: ffprobe
// picks among the single-file containers, see input_format.hpp). With a
// `span`, the bytes `span` of `media` alone are told, read in place through
// FFmpeg's subfile protocol: one piece of a joined file, without a copy of
// it. Blocks the calling thread until ffprobe ends; no time limit of its
// own. A stop request kills ffprobe and fails with Cancelled. Failures: Spawn (could not start or
// wait), Probe (non-zero exit: trimmed stderr; unreadable report: the JSON
// reader's message with its position).
[[nodiscard]] Result<MediaProbe, FfmpegError> probe_media(
    const std::filesystem::path& ffprobe, const std::filesystem::path& media,
    std::string_view input_format = {}, std::stop_token stop = {},
    std::optional<ByteSpan> span = std::nullopt);

// What FFmpeg itself says of a file where ffprobe is missing: runs `ffmpeg
// -hide_banner -nostdin -format_whitelist <single-file demuxers> [-f
// <input_format>] -i <file>` (no output: FFmpeg lists the input's streams
// and exits) and reads its listing (read_ffmpeg_report); of the bytes
// `span` alone where there is one. Blocking, stopped as probe_media is.
// Probe when the listing names no stream.
[[nodiscard]] Result<MediaProbe, FfmpegError> report_media(
    const std::filesystem::path& ffmpeg, const std::filesystem::path& media,
    std::string_view input_format = {}, std::stop_token stop = {},
    std::optional<ByteSpan> span = std::nullopt);

// The streams FFmpeg's listing of its first input names (standard error,
// undecoded bytes), each with its kind and codec, and a sound's rate and
// channels; nothing else.
[[nodiscard]] MediaProbe read_ffmpeg_report(std::string_view stderr_bytes);

// Reads ffprobe's JSON report (standard output, undecoded bytes).
[[nodiscard]] Result<MediaProbe, FfmpegError> read_probe_report(std::string_view stdout_bytes);

// A duration text of the report: a decimal number (sign, digits with optional
// point, optional exponent) or inf/infinity/nan in any case; nothing around it.
[[nodiscard]] std::optional<double> parse_probe_duration(std::string_view text);

}  // namespace rurov::media
