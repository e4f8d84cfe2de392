/*
 * Finds out what streams a media file holds, with their codecs, times and sound shape, by running
 * an FFmpeg tool and reading what it prints. There are two ways to the same MediaProbe: ffprobe's
 * JSON on standard output, read first into raw optional fields and then converted, or the plain
 * listing that ffmpeg writes to standard error, scanned line by line. Both ways open the media
 * through a ToolFiles, build the command from it and run it through the same helper, which turns a
 * failed start or a stop into an FfmpegError. The JSON way gives the fuller result; the listing
 * gives no times, sizes or languages.
 */
#include "rurov/media/ffprobe.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "rurov/base/json.hpp"
#include "rurov/base/text.hpp"
#include "rurov/core/file_errors.hpp"
#include "rurov/core/link.hpp"
#include "rurov/platform/process.hpp"
#include "text.hpp"
#include "tool_args.hpp"
#include "tool_files.hpp"
#include "tool_run.hpp"

namespace rurov::media {

// The message shown for an error, chosen by its kind. The exit code and the tail of standard error
// are used for a failed run alone; spawn, probe and file errors carry their reason in `detail`,
// and a cancelled run has none.
std::string FfmpegError::text() const {
    switch (kind) {
        case Kind::spawn:
            return "Не удалось запустить FFmpeg: " + detail;
        case Kind::failed:
            return "FFmpeg завершился с ошибкой (код " + std::to_string(code) + "): " + stderr_tail;
        case Kind::cancelled:
            return "Обработка отменена";
        case Kind::probe:
            return "Не удалось прочитать сведения о файле: " + detail;
        case Kind::file:
            return "Не удалось открыть файл для FFmpeg: " + detail;
    }
    // Reached only if `kind` holds a value outside the cases above. The switch has no default, so
    // a compiler can warn when a new kind is left out.
    return {};
}

// Passes on whatever parse_decimal_double accepts and gives none where it refuses. Finiteness is
// not checked at this point; probe_time adds that check on top.
std::optional<double> parse_probe_duration(std::string_view text) {
    double value = 0;
    if (!detail::parse_decimal_double(text, value))
        return std::nullopt;
    return value;
}

namespace {

// One entry of "streams" as the report writes it, before conversion. Times and the sample rate
// stay text here, so that a value such as "N/A" becomes an unset field later instead of failing
// the whole report.
struct RawStream {
    std::optional<std::string> codec_type;
    std::optional<std::string> codec_name;
    std::optional<std::string> language;  // the "language" tag, last one wins
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> start_time;
    std::optional<std::string> sample_rate;  // "44100": ffprobe writes it as text
    std::optional<std::uint32_t> channels;
};

// The "format" object's texts that the probe keeps.
struct RawFormat {
    std::optional<std::string> duration;
    std::optional<std::string> start_time;
};

// The "tags" object: every value must be text; only "language" is kept.
json::Field tags_field(std::optional<std::string>& language) {
    // The handler keeps a reference to `language`, so the string it fills has to outlive the
    // json::Field returned here. In read_raw_stream it is a member of the local `s`, which lives
    // past the read_struct call.
    return json::Field{"tags", false,
                       [&language](const json::Value& v, const json::Context& cx) -> json::Status {
                           // Null tags count as no tags; any other value that is not an object is
                           // an error.
                           if (v.is_null())
                               return {};
                           const auto* members = v.as_object();
                           if (members == nullptr)
                               return fail(json::wrong_type(cx, v, "a map"));
                           for (const auto& m : *members) {
                               // Each value is read as text before its key is looked at, so a tag
                               // of another type fails the report even when it is not the
                               // language.
                               auto text = json::read_string(m.value, cx);
                               if (!text)
                                   return fail(std::move(text.error()));
                               if (m.key == "language")
                                   language = std::move(*text);
                           }
                           return {};
                       }};
}

json::Result<RawStream> read_raw_stream(const json::Value& v, const json::Context& cx) {
    RawStream s;
    auto status = json::read_struct(
        v, cx, "struct RawStream",
        {json::optional_field("codec_type", s.codec_type, &json::read_string),
         json::optional_field("codec_name", s.codec_name, &json::read_string),
         tags_field(s.language), json::optional_field("width", s.width, &json::read_u32),
         json::optional_field("height", s.height, &json::read_u32),
         json::optional_field("start_time", s.start_time, &json::read_string),
         json::optional_field("sample_rate", s.sample_rate, &json::read_string),
         json::optional_field("channels", s.channels, &json::read_u32)});
    if (!status)
        return fail(std::move(status.error()));
    return s;
}

json::Result<RawFormat> read_raw_format(const json::Value& v, const json::Context& cx) {
    RawFormat f;
    auto status =
        json::read_struct(v, cx, "struct RawFormat",
                          {json::optional_field("duration", f.duration, &json::read_string),
                           json::optional_field("start_time", f.start_time, &json::read_string)});
    if (!status)
        return fail(std::move(status.error()));
    return f;
}

// A time of the report ("1.400000"); none for "N/A" and what is no finite number.
std::optional<double> probe_time(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    const auto value = parse_probe_duration(*text);
    // track_start and merge_delays subtract and compare these times; a NaN or an infinity let
    // through here would spread into the delays of a merge.
    if (!value || !std::isfinite(*value))
        return std::nullopt;
    return value;
}

// A count of the report written as text ("44100"); none for anything but
// decimal digits that fit, and for 0 (ffprobe's word for not known).
std::optional<std::uint32_t> probe_count(const std::optional<std::string>& text) {
    std::uint32_t value = 0;
    if (!text || text->empty())
        return std::nullopt;
    // from_chars skips no white space and stops at the first character that is not a digit, so the
    // end has to be compared too: "44100 Hz" parses as 44100 but stops short and gives none.
    // "4294967296" is out of range for 32 bits and gives none as well.
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size() || value == 0)
        return std::nullopt;
    return value;
}

// A missing type and types not named here, such as "data" or "attachment", become `other`. They
// are not dropped, because a stream's place in the list matters (see read_probe_report).
StreamKind stream_kind(const std::optional<std::string>& codec_type) {
    if (!codec_type)
        return StreamKind::other;
    if (*codec_type == "video")
        return StreamKind::video;
    if (*codec_type == "audio")
        return StreamKind::audio;
    if (*codec_type == "subtitle")
        return StreamKind::subtitle;
    return StreamKind::other;
}

}  // namespace

// Parses the whole report first and converts afterwards, so a report that is refused yields an
// error and never a half-filled probe. One stream that cannot be read fails the whole report.
Result<MediaProbe, FfmpegError> read_probe_report(std::string_view stdout_bytes) {
    const std::string report_text = text::repair_utf8(stdout_bytes);
    std::vector<RawStream> streams;
    std::optional<RawFormat> format;  // "format" present and not null
    // The bool is only a token for success: the handlers below put what they read into `streams`
    // and `format` through their captures.
    auto report = json::read_text<bool>(
        report_text, [&](const json::Value& v, const json::Context& cx) -> json::Result<bool> {
            json::Field streams_field{
                "streams", false,
                [&](const json::Value& sv, const json::Context& scx) -> json::Status {
                    auto list = json::read_vector<RawStream>(sv, scx, &read_raw_stream);
                    if (!list)
                        return fail(std::move(list.error()));
                    streams = std::move(*list);
                    return {};
                }};
            json::Field format_field{
                "format", false,
                [&](const json::Value& fv, const json::Context& fcx) -> json::Status {
                    // A null "format" leaves `format` empty, and the probe then has neither a
                    // duration nor a start time.
                    if (fv.is_null())
                        return {};
                    auto d = read_raw_format(fv, fcx);
                    if (!d)
                        return fail(std::move(d.error()));
                    format = std::move(*d);
                    return {};
                }};
            auto status = json::read_struct(v, cx, "struct Raw", {streams_field, format_field});
            if (!status)
                return fail(std::move(status.error()));
            return true;
        });
    if (!report)
        return fail(FfmpegError::probe(json::user_text(report.error())));

    MediaProbe probe;
    probe.streams.reserve(streams.size());
    for (auto& raw : streams) {
        ProbeStream s;
        s.kind = stream_kind(raw.codec_type);
        s.codec = raw.codec_name.value_or("");
        // "und" is the ISO 639-2 code for an undetermined language, so it is treated like a
        // missing tag.
        if (raw.language && !raw.language->empty() && *raw.language != "und")
            s.language = std::move(raw.language);
        s.width = raw.width;
        s.height = raw.height;
        s.start_time = probe_time(raw.start_time);
        s.sample_rate = probe_count(raw.sample_rate);
        // Zero channels means not known, as with a sample rate of 0, and is left unset.
        if (raw.channels && *raw.channels != 0)
            s.channels = raw.channels;
        // Each raw stream gives exactly one entry, in the report's order. remux_streams takes the
        // position in this list as FFmpeg's stream index ("-map 0:2" for the third entry), so
        // leaving one out would make later maps point at the wrong streams.
        probe.streams.push_back(std::move(s));
    }
    if (format) {
        if (format->duration)
            probe.duration = parse_probe_duration(*format->duration);
        probe.start_time = probe_time(format->start_time);
    }
    return probe;
}

namespace detail {

// A nonzero exit code is not an error at this level: probe_output turns it into one, while
// report_media expects it and reads standard error anyway.
Result<platform::CapturedOutput, FfmpegError> run_tool(platform::Command command,
                                                       std::stop_token stop) {
    auto run = platform::run_captured(std::move(command), std::move(stop));
    if (!run) {
        // An error of the system means that the tool could not be run; the other kinds are
        // reported as a cancelled job.
        if (run.error().kind == platform::RunError::Kind::os)
            return fail(FfmpegError::spawn(core::start_error_text(run.error().os.code)));
        return fail(FfmpegError::cancelled());
    }
    return std::move(*run);
}

// Gives the tool's standard output, or its standard error as the reason when it exits with
// anything but 0. `files` may be null; the message is then passed on without in_words.
Result<std::string, FfmpegError> probe_output(platform::Command command, std::stop_token stop,
                                              const ToolFiles* files) {
    auto run = run_tool(std::move(command), std::move(stop));
    if (!run)
        return fail(std::move(run.error()));
    if (run->status.code != 0) {
        std::string err = text::repair_utf8(run->stderr_bytes);
        if (files != nullptr)
            err = files->in_words(std::move(err));
        return fail(FfmpegError::probe(std::string(text::trim_white_space(err))));
    }
    return std::move(run->stdout_bytes);
}

}  // namespace detail

Result<MediaProbe, FfmpegError> probe_media(const std::filesystem::path& ffprobe,
                                            const std::filesystem::path& media,
                                            std::string_view input_format, std::stop_token stop,
                                            std::optional<ByteSpan> span) {
    // Declared before the command and kept to the end of the function: the command is built from
    // it, and probe_output still needs it to word an error.
    detail::ToolFiles files;
    // "-v error" limits standard error to real errors, since that text becomes the message of a
    // failure. The two -show options produce the "format" and "streams" objects that
    // read_probe_report looks for.
    auto command = detail::reading_command(
        files, ffprobe, {"-v", "error", "-print_format", "json", "-show_format", "-show_streams"},
        media, input_format, false, span);
    if (!command)
        return fail(std::move(command.error()));
    auto report = detail::probe_output(std::move(*command), std::move(stop), &files);
    if (!report)
        return fail(std::move(report.error()));
    return read_probe_report(*report);
}

namespace {

// The channels of FFmpeg's name for a channel layout: "mono", "stereo",
// "5.1(side)", "6 channels"; none for a name it does not know.
std::optional<std::uint32_t> layout_channels(std::string_view name) {
    struct Named {
        std::string_view name;
        std::uint32_t channels;
    };
    // The digit after the dot counts the low-frequency channel, so "5.1" has 6 channels and "7.1"
    // has 8. Names are compared whole, so a variant such as "5.1(side)" needs its own row.
    static constexpr Named kLayouts[] = {
        {"mono", 1},       {"stereo", 2},
        {"downmix", 2},    {"2.1", 3},
        {"3.0", 3},        {"3.0(back)", 3},
        {"4.0", 4},        {"quad", 4},
        {"quad(side)", 4}, {"3.1", 4},
        {"5.0", 5},        {"5.0(side)", 5},
        {"4.1", 5},        {"5.1", 6},
        {"5.1(side)", 6},  {"6.0", 6},
        {"6.0(front)", 6}, {"hexagonal", 6},
        {"6.1", 7},        {"6.1(back)", 7},
        {"6.1(front)", 7}, {"7.0", 7},
        {"7.0(front)", 7}, {"7.1", 8},
        {"7.1(wide)", 8},  {"7.1(wide-side)", 8},
        {"octagonal", 8},
    };
    for (const auto& layout : kLayouts) {
        if (layout.name == name)
            return layout.channels;
    }
    constexpr std::string_view kChannels = " channels";
    // For "6 channels" the part before the suffix is "6", which must be a whole number above 0; "0
    // channels" gives none.
    if (name.ends_with(kChannels)) {
        const std::string_view count = name.substr(0, name.size() - kChannels.size());
        std::uint32_t n = 0;
        const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
        if (ec == std::errc() && end == count.data() + count.size() && n > 0)
            return n;
    }
    return std::nullopt;
}

}  // namespace

// Reads the listing in one pass, taking "Stream #" lines only while inside the section of input 0.
// No start times are filled in, so track_start finds none for such a probe and merge_delays falls
// back to its default.
MediaProbe read_ffmpeg_report(std::string_view stderr_bytes) {
    const std::string text = text::repair_utf8(stderr_bytes);
    MediaProbe probe;
    bool first_input = false;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        // Without a newline the line is all that is left, and emptying `rest` ends the loop.
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        if (line.starts_with("Input #")) {
            first_input = line.starts_with("Input #0,");
            continue;
        }
        // An output's streams are listed with the same "Stream #" words, so its heading has to end
        // the input's section.
        if (line.starts_with("Output #"))
            first_input = false;
        const auto at = line.find("Stream #");
        if (!first_input || at == std::string_view::npos)
            continue;
        struct Kind {
            std::string_view word;
            StreamKind kind;
        };
        static constexpr Kind kKinds[] = {{": Video: ", StreamKind::video},
                                          {": Audio: ", StreamKind::audio},
                                          {": Subtitle: ", StreamKind::subtitle}};
        ProbeStream stream;
        std::string_view described;
        // The search starts at "Stream #", and the first kind in table order that is found wins. A
        // line with none of these words keeps ProbeStream's default kind and an empty codec, but
        // is still added below, which keeps the positions of later streams right.
        for (const auto& kind : kKinds) {
            if (const auto k = line.find(kind.word, at); k != std::string_view::npos) {
                stream.kind = kind.kind;
                described = line.substr(k + kind.word.size());
                break;
            }
        }
        // The codec's name ends at the first space or comma: "h264 (High), yuv420p" gives "h264".
        stream.codec = std::string(described.substr(0, described.find_first_of(" ,")));
        if (stream.kind == StreamKind::audio) {
            // "aac (LC) (...), 44100 Hz, stereo, fltp, 130 kb/s"
            std::vector<std::string_view> parts;
            for (std::string_view left = described; !left.empty();) {
                const auto comma = left.find(", ");
                parts.push_back(left.substr(0, comma));
                left =
                    comma == std::string_view::npos ? std::string_view() : left.substr(comma + 2);
            }
            // The place of the rate varies with what comes before it, so it is found by its " Hz"
            // ending and the layout is taken from the part after it. In the example above, "44100
            // Hz" gives 44100 and the next part, "stereo", gives 2 channels. A layout with an
            // unknown name leaves the channels unset.
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (!parts[i].ends_with(" Hz"))
                    continue;
                const std::string_view hz = parts[i].substr(0, parts[i].size() - 3);
                std::uint32_t rate = 0;
                const auto [end, ec] = std::from_chars(hz.data(), hz.data() + hz.size(), rate);
                if (ec == std::errc() && end == hz.data() + hz.size() && rate > 0)
                    stream.sample_rate = rate;
                if (i + 1 < parts.size())
                    stream.channels = layout_channels(parts[i + 1]);
                break;
            }
        }
        probe.streams.push_back(std::move(stream));
    }
    return probe;
}

// Runs ffmpeg on the input with no output named, so that it lists the streams and stops. The exit
// code is not looked at; finding at least one stream is what counts as success.
Result<MediaProbe, FfmpegError> report_media(const std::filesystem::path& ffmpeg,
                                             const std::filesystem::path& media,
                                             std::string_view input_format, std::stop_token stop,
                                             std::optional<ByteSpan> span) {
    detail::ToolFiles files;
    auto command = detail::reading_command(files, ffmpeg, {"-hide_banner", "-nostdin"}, media,
                                           input_format, true, span);
    if (!command)
        return fail(std::move(command.error()));
    auto run = detail::run_tool(std::move(*command), std::move(stop));
    if (!run)
        return fail(std::move(run.error()));
    // Without an output FFmpeg always ends with an error; its listing is
    // what counts.
    MediaProbe probe = read_ffmpeg_report(run->stderr_bytes);
    // With no stream listed, standard error holds the reason instead of a listing, and the whole
    // of it becomes the message.
    if (probe.streams.empty()) {
        const std::string err = files.in_words(text::repair_utf8(run->stderr_bytes));
        return fail(FfmpegError::probe(std::string(text::trim_white_space(err))));
    }
    return probe;
}

}  // namespace rurov::media
