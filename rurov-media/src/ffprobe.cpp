#include "rurov/media/ffprobe.hpp"

#include <charconv>
#include <cmath>

#include "rurov/base/json.hpp"
#include "rurov/base/text.hpp"
#include "rurov/core/file_errors.hpp"
#include "rurov/core/link.hpp"
#include "rurov/platform/process.hpp"
#include "text.hpp"
#include "tool_args.hpp"

namespace rurov::media {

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
    }
    return {};
}

std::optional<double> parse_probe_duration(std::string_view text) {
    double value = 0;
    if (!detail::parse_decimal_double(text, value))
        return std::nullopt;
    return value;
}

namespace {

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
    return json::Field{"tags", false,
                       [&language](const json::Value& v, const json::Context& cx) -> json::Status {
                           if (v.is_null())
                               return {};
                           const auto* members = v.as_object();
                           if (members == nullptr)
                               return fail(json::wrong_type(cx, v, "a map"));
                           for (const auto& m : *members) {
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
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size() || value == 0)
        return std::nullopt;
    return value;
}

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

Result<MediaProbe, FfmpegError> read_probe_report(std::string_view stdout_bytes) {
    const std::string report_text = text::repair_utf8(stdout_bytes);
    std::vector<RawStream> streams;
    std::optional<RawFormat> format;  // "format" present and not null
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
        if (raw.language && !raw.language->empty() && *raw.language != "und")
            s.language = std::move(raw.language);
        s.width = raw.width;
        s.height = raw.height;
        s.start_time = probe_time(raw.start_time);
        s.sample_rate = probe_count(raw.sample_rate);
        if (raw.channels && *raw.channels != 0)
            s.channels = raw.channels;
        probe.streams.push_back(std::move(s));
    }
    if (format) {
        if (format->duration)
            probe.duration = parse_probe_duration(*format->duration);
        probe.start_time = probe_time(format->start_time);
    }
    return probe;
}

Result<MediaProbe, FfmpegError> probe_media(const std::filesystem::path& ffprobe,
                                            const std::filesystem::path& media,
                                            std::string_view input_format, std::stop_token stop) {
    auto command = platform::hidden_command(ffprobe);
    command.args = {"-v", "error", "-print_format", "json", "-show_format", "-show_streams"};
    detail::append_input(command.args, media, input_format, false);
    auto run = platform::run_captured(std::move(command), std::move(stop));
    if (!run) {
        if (run.error().kind == platform::RunError::Kind::os)
            return fail(FfmpegError::spawn(core::start_error_text(run.error().os.code)));
        return fail(FfmpegError::cancelled());
    }
    if (run->status.code != 0) {
        const std::string err = text::repair_utf8(run->stderr_bytes);
        return fail(FfmpegError::probe(std::string(text::trim_white_space(err))));
    }
    return read_probe_report(run->stdout_bytes);
}

}  // namespace rurov::media
