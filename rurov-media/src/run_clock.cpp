#include "rurov/media/run_clock.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

#include "rurov/media/media_head.hpp"
#include "rurov/platform/process.hpp"
#include "tool_args.hpp"
#include "tool_files.hpp"
#include "tool_run.hpp"

namespace rurov::media {
namespace {

// The first line of `listing`, without its line end, taken off it.
std::string_view take_line(std::string_view& listing) {
    const auto newline = listing.find('\n');
    std::string_view line = listing.substr(0, newline);
    listing = newline == std::string_view::npos ? std::string_view() : listing.substr(newline + 1);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return line;
}

// The value of `key` in one compact line ("packet|pts=1|pos=2"); none
// without it.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
    while (!line.empty()) {
        const auto bar = line.find('|');
        const std::string_view field = line.substr(0, bar);
        if (field.size() > key.size() && field.starts_with(key) && field[key.size()] == '=')
            return field.substr(key.size() + 1);
        if (bar == std::string_view::npos)
            break;
        line.remove_prefix(bar + 1);
    }
    return std::nullopt;
}

// A whole number in decimal, or in hexadecimal after "0x"; none for
// anything else (ffprobe's "N/A").
template <class Number>
std::optional<Number> number_of(std::optional<std::string_view> text) {
    if (!text || text->empty())
        return std::nullopt;
    int base = 10;
    std::string_view digits = *text;
    if (digits.starts_with("0x")) {
        base = 16;
        digits.remove_prefix(2);
    }
    Number out{};
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return out;
}

// How many frames a frame may be decoded ahead of when it is shown, or
// lie after the frame before it, and still count as the same run's.
constexpr std::int64_t kFewFrames = 8;

// One frame of the picture: where it starts and how long it lasts, in
// ticks of the stream's time base.
struct Frame {
    std::int64_t pts = 0;
    std::int64_t dts = 0;
    std::optional<std::int64_t> duration;
};

// ffprobe's report, asked with `args`, of `file` read as `input_format`:
// of its bytes `span` alone (behind `init`, for fMP4) where there is one,
// else of the whole file. The file is handed to ffprobe as the program
// opened it.
Result<std::string, FfmpegError> probe_report(const std::filesystem::path& ffprobe,
                                              const std::filesystem::path& file,
                                              std::string_view input_format,
                                              std::vector<std::string> args,
                                              const std::optional<ByteSpan>& span,
                                              const std::optional<ByteSpan>& init,
                                              std::stop_token stop) {
    detail::ToolFiles files;
    auto command = detail::reading_command(files, ffprobe, std::move(args), file, input_format,
                                           false, span, init);
    if (!command)
        return fail(std::move(command.error()));
    return detail::probe_output(std::move(*command), std::move(stop), &files);
}

// ffprobe's compact listing of `entries` of the streams `streams` of `file`
// (probe_report).
Result<std::string, FfmpegError> packet_listing(const std::filesystem::path& ffprobe,
                                                const std::filesystem::path& file,
                                                std::string_view input_format,
                                                std::string_view streams, std::string_view entries,
                                                const std::optional<ByteSpan>& span,
                                                const std::optional<ByteSpan>& init,
                                                std::stop_token stop) {
    return probe_report(ffprobe, file, input_format,
                        {"-v", "error", "-select_streams", std::string(streams), "-show_entries",
                         std::string(entries), "-print_format", "compact"},
                        span, init, std::move(stop));
}

// Where FFmpeg starts reading the bytes `span` of `file` (read as
// `input_format`) alone, with its decode times ignored: the first time of
// any of its streams, in seconds; none where ffprobe tells none.
Result<std::optional<double>, FfmpegError> span_start(const std::filesystem::path& ffprobe,
                                                      const std::filesystem::path& file,
                                                      std::string_view input_format, ByteSpan span,
                                                      std::stop_token stop) {
    auto report = probe_report(ffprobe, file, input_format,
                               {"-v", "error", "-fflags", "+igndts", "-show_entries",
                                "format=start_time", "-of", "csv=p=0"},
                               span, std::nullopt, std::move(stop));
    if (!report)
        return fail(std::move(report.error()));
    std::string_view text = *report;
    const std::string_view line = take_line(text);
    double seconds = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), seconds);
    if (ec != std::errc() || end != line.data() + line.size() || !std::isfinite(seconds))
        return std::optional<double>();
    return std::optional(seconds);
}

constexpr auto kWrap = static_cast<std::int64_t>(kTsClockWrap);

// `time` as MPEG-TS's 33-bit clock states it: in [0, 2^33).
std::int64_t on_clock(std::int64_t time) {
    const std::int64_t left = time % kWrap;
    return left < 0 ? left + kWrap : left;
}

}  // namespace

std::int64_t demuxer_time(std::int64_t time, std::int64_t first) {
    constexpr std::int64_t kMinute = 60 * 90000;
    const std::int64_t from = on_clock(first);
    const std::int64_t at = on_clock(time);
    // The demuxer's reference stands a minute before the first packet.
    const std::int64_t reference = from - kMinute;
    if (from < kWrap - kMinute)
        return at < reference ? at + kWrap : at;
    return at >= reference ? at - kWrap : at;
}

namespace {

// The shortest step between the shown times of `shown`, frames in the
// order they are shown; 0 where none is longer than 0 (a single frame).
std::int64_t shortest_step(std::span<const Frame> shown) {
    std::int64_t step = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 1; i < shown.size(); ++i) {
        if (shown[i].pts > shown[i - 1].pts)
            step = std::min(step, shown[i].pts - shown[i - 1].pts);
    }
    return step == std::numeric_limits<std::int64_t>::max() ? 0 : step;
}

// How long `frame` lasts: its own duration, else `step`.
std::int64_t lasts(const Frame& frame, std::int64_t step) {
    return frame.duration && *frame.duration > 0 ? *frame.duration : step;
}

// A few frames, in ticks: as far as a frame is decoded ahead of when it is
// shown, or a frame is missed, on a clock that goes on. Of `step` ticks a
// frame; without a step, of the first frame shown's own duration.
std::int64_t few_frames(std::int64_t step, const Frame& first_shown) {
    const std::int64_t frame_ticks = step > 0 ? step : lasts(first_shown, step);
    return frame_ticks > std::numeric_limits<std::int64_t>::max() / kFewFrames
               ? std::numeric_limits<std::int64_t>::max()
               : frame_ticks * kFewFrames;
}

// Whether `ahead`, the ticks a frame is decoded before it is shown, is
// believed: within a few frames, never after.
bool decode_believed(std::int64_t ahead, std::int64_t few) {
    return ahead >= 0 && ahead <= few;
}

// Whether `lead`, the first frame decoded of a run whose frames are
// `shown` in the order they are shown (as ffprobe listed them), states a
// decode time believed, against a few of the run's frames: on the 33-bit
// clock where `wraps`, the nearest way round, whatever wrap ffprobe read
// either time in.
bool first_decode_believed(const Frame& lead, std::span<const Frame> shown, bool wraps) {
    const std::int64_t few = few_frames(shortest_step(shown), shown.front());
    std::int64_t ahead = lead.pts - lead.dts;
    if (wraps) {
        ahead = on_clock(ahead);
        if (ahead >= kWrap / 2)
            ahead -= kWrap;
    }
    return decode_believed(ahead, few);
}

// One run's picture from its frames, `tick` seconds a clock tick;
// `misdated`: its first frame decoded states a decode time not believed.
RunPicture run_picture(std::vector<Frame> run, double tick, bool misdated) {
    std::ranges::sort(run, {}, &Frame::pts);
    // A frame without a duration lasts as long as the shortest step
    // between frames (none for a single frame).
    const std::int64_t step = shortest_step(run);
    const std::int64_t few = few_frames(step, run.front());
    // Each frame lasts until the next is shown, or, where that comes
    // more than a few frames later (a hole or a jump its frames do not
    // fill), for its own duration, at most a few frames.
    std::int64_t covered = 0;
    std::int64_t decoded = run.front().pts;
    for (std::size_t i = 0; i < run.size(); ++i) {
        const Frame& frame = run[i];
        const std::int64_t own = std::min(lasts(frame, step), few);
        const std::int64_t gap = i + 1 < run.size() ? run[i + 1].pts - frame.pts
                                                    : std::numeric_limits<std::int64_t>::max();
        covered = std::min(std::numeric_limits<std::int64_t>::max() / 2,
                           covered + (gap <= few ? gap : own));
        if (decode_believed(frame.pts - frame.dts, few))
            decoded = std::min(decoded, frame.dts);
    }
    const std::int64_t end = run.front().pts + covered;
    const auto seconds = [&](std::int64_t ticks) { return static_cast<double>(ticks) * tick; };
    return RunPicture{{seconds(run.front().pts), seconds(end)}, seconds(decoded), misdated};
}

}  // namespace

std::optional<PictureRuns> read_picture_runs(std::string_view listing,
                                             std::span<const ByteSpan> runs, bool wraps) {
    std::optional<std::uint32_t> id;
    std::optional<std::int64_t> num;
    std::optional<std::int64_t> den;
    std::vector<std::vector<Frame>> frames(runs.size());
    while (!listing.empty()) {
        const std::string_view line = take_line(listing);
        if (line.starts_with("stream|")) {
            id = number_of<std::uint32_t>(value_of(line, "id"));
            if (const auto base = value_of(line, "time_base")) {
                const auto slash = base->find('/');
                if (slash != std::string_view::npos) {
                    num = number_of<std::int64_t>(base->substr(0, slash));
                    den = number_of<std::int64_t>(base->substr(slash + 1));
                }
            }
            continue;
        }
        if (!line.starts_with("packet|"))
            continue;
        const auto pts = number_of<std::int64_t>(value_of(line, "pts"));
        const auto pos = number_of<std::uint64_t>(value_of(line, "pos"));
        if (!pts || !pos)
            continue;
        // The run whose span holds the packet's first byte.
        const auto after = std::ranges::upper_bound(runs, *pos, {}, &ByteSpan::start);
        if (after == runs.begin())
            continue;
        const auto r = static_cast<std::size_t>(after - runs.begin()) - 1;
        if (*pos >= runs[r].end)
            continue;
        frames[r].push_back({*pts, number_of<std::int64_t>(value_of(line, "dts")).value_or(*pts),
                             number_of<std::int64_t>(value_of(line, "duration"))});
    }
    if (!id || !num || !den || *num <= 0 || *den <= 0)
        return std::nullopt;
    const double tick = static_cast<double>(*num) / static_cast<double>(*den);
    PictureRuns out{*id, {}};
    for (auto& run : frames) {
        if (run.empty()) {
            out.runs.emplace_back();
            continue;
        }
        // Whether the first frame decoded states a decode time believed is
        // told once, as ffprobe listed the run; the frames are then kept in
        // the order they are shown.
        const Frame lead = run.front();
        std::ranges::sort(run, {}, &Frame::pts);
        const bool misdated = !first_decode_believed(lead, run, wraps);
        if (wraps) {
            // ffprobe read the run's times against the whole file's first
            // packet; FFmpeg reads the run's bytes alone against its own
            // first (the listing keeps the demuxer's order), whose decode
            // time it takes the wrap from, believed or not.
            const std::int64_t first = lead.dts;
            for (Frame& frame : run) {
                frame.pts = demuxer_time(frame.pts, first);
                frame.dts = demuxer_time(frame.dts, first);
            }
        }
        out.runs.push_back(run_picture(std::move(run), tick, misdated));
    }
    return out;
}

Result<PictureRuns, FfmpegError> probe_picture_runs(const std::filesystem::path& ffprobe,
                                                    const std::filesystem::path& file,
                                                    std::string_view input_format,
                                                    std::span<const ByteSpan> runs,
                                                    std::size_t from, std::stop_token stop) {
    if (from >= runs.size() && from != 0)
        return fail(FfmpegError::probe("ffprobe не назвал поток изображения"));
    // Listed from the run's first byte, the positions are the span's own.
    const std::uint64_t start = from == 0 ? 0 : runs[from].start;
    std::optional<ByteSpan> span;
    if (from != 0)
        span = ByteSpan{start, runs.back().end};
    auto report =
        packet_listing(ffprobe, file, input_format, "v:0",
                       "stream=id,time_base:packet=pts,dts,duration,pos", span, std::nullopt, stop);
    if (!report)
        return fail(std::move(report.error()));
    std::vector<ByteSpan> listed;
    for (std::size_t r = from; r < runs.size(); ++r)
        listed.push_back({runs[r].start - start, runs[r].end - start});
    auto read = read_picture_runs(*report, listed, input_format == "mpegts");
    if (!read)
        return fail(FfmpegError::probe("ffprobe не назвал поток изображения"));
    read->runs.insert(read->runs.begin(), from, std::nullopt);
    // A run whose first decode time is not believed is read from its first
    // byte (run_list), from where FFmpeg starts reading its bytes alone:
    // its first decoded, as far as the list is told.
    for (std::size_t r = from; input_format == "mpegts" && r < runs.size(); ++r) {
        auto& picture = read->runs[r];
        if (!picture || !picture->first_misdated)
            continue;
        auto start = span_start(ffprobe, file, input_format, runs[r], stop);
        if (!start && start.error().kind == FfmpegError::Kind::cancelled)
            return fail(std::move(start.error()));
        if (start && *start && **start <= picture->shown.start)
            picture->decoded = **start;
    }
    return std::move(*read);
}

std::optional<std::vector<std::optional<RunSound>>> read_sound_runs(std::string_view listing,
                                                                    std::span<const ByteSpan> runs,
                                                                    bool wraps) {
    // Each sound stream's time base, by its index.
    std::map<std::int64_t, double> ticks;
    struct Packet {
        std::int64_t stream = 0;
        std::int64_t pts = 0;
        std::int64_t end = 0;
        // Its place in the file is known: the head of a PES packet, whose
        // timestamp the file states. The later frames' are ffprobe's
        // reckoning, at the rate of the stream's first frame.
        bool placed = false;
    };
    // Each run's packets in the listing's order (the file's).
    std::vector<std::vector<Packet>> packets(runs.size());
    // The run of each stream's last packet placed.
    std::map<std::int64_t, std::optional<std::size_t>> last;
    while (!listing.empty()) {
        const std::string_view line = take_line(listing);
        if (line.starts_with("stream|")) {
            const auto index = number_of<std::int64_t>(value_of(line, "index"));
            const auto base = value_of(line, "time_base");
            const auto slash = base ? base->find('/') : std::string_view::npos;
            if (!index || slash == std::string_view::npos)
                continue;
            const auto num = number_of<std::int64_t>(base->substr(0, slash));
            const auto den = number_of<std::int64_t>(base->substr(slash + 1));
            if (num && den && *num > 0 && *den > 0)
                ticks[*index] = static_cast<double>(*num) / static_cast<double>(*den);
            continue;
        }
        if (!line.starts_with("packet|"))
            continue;
        const auto stream = number_of<std::int64_t>(value_of(line, "stream_index"));
        const auto pts = number_of<std::int64_t>(value_of(line, "pts"));
        const auto pos = number_of<std::uint64_t>(value_of(line, "pos"));
        if (!stream || !pts)
            continue;
        // The frames after the first of an MPEG-TS PES packet have no
        // place of their own: they go with the packet before them.
        auto& run_of = last[*stream];
        if (pos) {
            const auto after = std::ranges::upper_bound(runs, *pos, {}, &ByteSpan::start);
            run_of = std::nullopt;
            if (after == runs.begin())
                continue;
            const auto r = static_cast<std::size_t>(after - runs.begin()) - 1;
            if (*pos >= runs[r].end)
                continue;
            run_of = r;
        }
        if (!run_of)
            continue;
        const auto lasts = number_of<std::int64_t>(value_of(line, "duration")).value_or(0);
        packets[*run_of].push_back(
            {*stream, *pts, *pts + std::max<std::int64_t>(lasts, 0), pos.has_value()});
    }
    if (ticks.empty())
        return std::nullopt;
    if (wraps) {
        // Each run as FFmpeg reads its bytes alone, against its own first
        // packet (see read_picture_runs).
        for (auto& run : packets) {
            if (run.empty())
                continue;
            const std::int64_t first = run.front().pts;
            for (Packet& packet : run) {
                const std::int64_t lasts = packet.end - packet.pts;
                packet.pts = demuxer_time(packet.pts, first);
                packet.end = packet.pts + lasts;
            }
        }
    }
    std::vector<std::optional<RunSound>> out;
    for (const auto& run : packets) {
        // A run's sound is its first sound stream's: a run of another
        // program (an advert of sound alone) has its own.
        std::optional<std::int64_t> stream;
        for (const Packet& packet : run) {
            if (ticks.contains(packet.stream) && (!stream || packet.stream < *stream))
                stream = packet.stream;
        }
        if (!stream) {
            out.emplace_back();
            continue;
        }
        const double tick = ticks.at(*stream);
        const auto hole = static_cast<std::int64_t>(0.5 / tick);
        std::optional<Packet> before;
        std::int64_t first = 0;
        std::int64_t end = 0;
        bool steady = true;
        bool any = false;
        for (const Packet& packet : run) {
            if (packet.stream != *stream)
                continue;
            first = any ? std::min(first, packet.pts) : packet.pts;
            end = any ? std::max(end, packet.end) : packet.end;
            any = true;
            // Told by the timestamps the file states: a packet before its
            // forerunner, or far after it.
            if (!packet.placed)
                continue;
            if (before && (packet.pts < before->pts || packet.pts - before->pts > hole))
                steady = false;
            before = packet;
        }
        out.push_back(
            RunSound{{static_cast<double>(first) * tick, static_cast<double>(end) * tick}, steady});
    }
    return out;
}

namespace {

// ffprobe's listing of the sound streams' packets of `file` read as
// `input_format`: of its bytes `span` alone (behind `init`, for fMP4) where
// there is one, else of the whole file.
Result<std::string, FfmpegError> sound_listing(const std::filesystem::path& ffprobe,
                                               const std::filesystem::path& file,
                                               std::string_view input_format,
                                               const std::optional<ByteSpan>& span,
                                               const std::optional<ByteSpan>& init,
                                               std::stop_token stop) {
    return packet_listing(ffprobe, file, input_format, "a",
                          "stream=index,time_base:packet=stream_index,pts,duration,pos", span, init,
                          std::move(stop));
}

}  // namespace

Result<std::vector<std::optional<RunSound>>, FfmpegError> probe_sound_runs(
    const std::filesystem::path& ffprobe, const std::filesystem::path& file,
    std::string_view input_format, std::span<const ByteSpan> runs, std::stop_token stop) {
    auto report =
        sound_listing(ffprobe, file, input_format, std::nullopt, std::nullopt, std::move(stop));
    if (!report)
        return fail(std::move(report.error()));
    auto read = read_sound_runs(*report, runs, input_format == "mpegts");
    if (!read)
        return fail(FfmpegError::probe("ffprobe не назвал поток звука"));
    return std::move(*read);
}

Result<std::optional<RunSound>, FfmpegError> probe_run_sound(const std::filesystem::path& ffprobe,
                                                             const std::filesystem::path& file,
                                                             std::string_view input_format,
                                                             ByteSpan span,
                                                             const std::optional<ByteSpan>& init,
                                                             std::stop_token stop) {
    auto report = sound_listing(ffprobe, file, input_format, span, init, std::move(stop));
    if (!report)
        return fail(std::move(report.error()));
    // Every byte read is the run's.
    const ByteSpan whole{0, std::numeric_limits<std::uint64_t>::max()};
    auto read = read_sound_runs(*report, std::span(&whole, 1), input_format == "mpegts");
    if (!read)
        return std::optional<RunSound>();
    return std::move(read->front());
}

std::string run_list(const std::filesystem::path& file, std::uint32_t stream_id,
                     std::span<const ListedRun> runs, const std::optional<ByteSpan>& init) {
    // A span of the file as a quoted word of the list: every "'" closes
    // the quote, is escaped and opens it again.
    const auto quoted = [&](const ByteSpan& bytes) {
        std::string word = "'";
        for (const char c : detail::span_argument(file, bytes, init)) {
            if (c == '\'') {
                word += "'\\''";
            } else {
                word += c;
            }
        }
        return word + "'";
    };
    std::string text =
        "ffconcat version 1.0\nstream\nexact_stream_id " + std::to_string(stream_id) + "\n";
    // Each run from its first frame decoded: its first frame shown comes
    // that run's reordering delay later, so the run before it lasts as much
    // longer or shorter as the next run's delay is less or more than its
    // own. A run whose first decode time is not believed is read from its
    // first byte, without a seek (which finds its place by decode times),
    // from where FFmpeg starts reading it, which its first decoded tells.
    const auto delay = [](const RunPicture& run) {
        return std::max(0.0, run.shown.start - run.decoded);
    };
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const RunPicture& picture = runs[r].picture;
        const double next = r + 1 < runs.size() ? delay(runs[r + 1].picture) : delay(picture);
        const double lasts = picture.shown.end - picture.shown.start + delay(picture) - next;
        text += "file " + quoted(runs[r].bytes) + "\n";
        if (picture.first_misdated) {
            // Its decode times are told by the times its frames are shown,
            // never taken as its bytes state them.
            text += "option fflags +igndts\n";
        } else {
            text += "inpoint " +
                    detail::seconds_text(std::min(picture.decoded, picture.shown.start)) + "\n";
        }
        text += "duration " + detail::seconds_text(std::max(0.0, lasts)) + "\n";
    }
    return text;
}

}  // namespace rurov::media
