#include "stream_sound.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "runner_paths.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/media/ffprobe.hpp"
#include "rurov/media/input_format.hpp"
#include "rurov/media/sound_runs.hpp"
#include "rurov/platform/unique_fd.hpp"
#include "stream_copy.hpp"

namespace rurov::download {
namespace {

using platform::UniqueFd;

// The bytes of a run's first piece read for its head: first what holds it
// in most segments, then room for the PMT and the first frame of sound of a
// segment with a large picture.
constexpr std::size_t kFirstHeadBytes = 64 * 1024;
constexpr std::size_t kHeadBytes = 1024 * 1024;
// The most bytes of a piece copied out of a joined file for a tool to read:
// the start of a piece says what it holds.
constexpr std::uint64_t kProbeBytes = 8 * 1024 * 1024;
// Bytes of packed audio read at a time while its frames are walked.
constexpr std::size_t kWalkBlock = 1024 * 1024;
// The most stretches one FFmpeg makes the sound of: each is a reader of the
// track file it holds open, well within a process's open files.
constexpr std::size_t kStretchesPerRun = 64;

DownloadError io_error(int err) {
    return download_error_from_io(std::error_code(err, std::system_category()));
}

std::uint64_t sum_before(std::span<const std::uint64_t> sizes, std::size_t k) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < k && i < sizes.size(); ++i)
        sum += sizes[i];
    return sum;
}

// The pieces of track `t` where they lie joined one after another as
// `sizes` states them: the joining file, else the track file while its size
// says it holds them unchanged. None otherwise.
std::optional<UniqueFd> joined_pieces(const JobRun& run, const StreamTrack& track, std::size_t t,
                                      std::span<const std::uint64_t> sizes) {
    FileOps& files = run.files;
    if (auto joining = files.open(track_joining_path(run.work_dir, t, track.extension), O_RDONLY))
        return std::move(*joining);
    const auto joined = track_path(run.work_dir, t, track.extension);
    if (sizes.empty() || files.size_at(joined) != sum_before(sizes, sizes.size()))
        return std::nullopt;
    if (auto in = files.open(joined, O_RDONLY))
        return std::move(*in);
    return std::nullopt;
}

// Up to `max` bytes from the start of piece `k` of track `t`: its own file
// while it has one, else the joined pieces. Empty when neither can be read.
std::vector<std::uint8_t> piece_start(const JobRun& run, const StreamTrack& track, std::size_t t,
                                      std::size_t k, std::span<const std::uint64_t> sizes,
                                      std::size_t max) {
    FileOps& files = run.files;
    if (auto own = files.open(part_path(run.work_dir, t, k), O_RDONLY))
        return read_bytes_at(files, own->get(), 0, max);
    if (k >= sizes.size())
        return {};
    const auto joined = joined_pieces(run, track, t, sizes);
    if (!joined)
        return {};
    return read_bytes_at(files, joined->get(), sum_before(sizes, k),
                         static_cast<std::size_t>(std::min<std::uint64_t>(max, sizes[k])));
}

// What ffprobe, or without it FFmpeg, reports of piece `k` of track `t`:
// its own file while it has one, else its start copied out of the joined
// pieces. None when it cannot be read or there is no tool; Stopped when the
// job is.
Result<std::optional<media::MediaProbe>, DownloadError> probe_piece(
    const JobRun& run, const StreamTrack& track, std::size_t t, std::size_t k,
    std::span<const std::uint64_t> sizes) {
    FileOps& files = run.files;
    const media::ToolPaths& tools = run.tools;
    const std::stop_token& stop = run.context.token;
    const std::optional<media::MediaProbe> none;
    if (!tools.ffprobe && !tools.ffmpeg)
        return none;
    const auto report = [&](const std::filesystem::path& file)
        -> Result<std::optional<media::MediaProbe>, DownloadError> {
        const std::string format = read_input_format(files, file);
        auto probe = tools.ffprobe ? media::probe_media(*tools.ffprobe, file, format, stop)
                                   : media::report_media(*tools.ffmpeg, file, format, stop);
        if (!probe && probe.error().kind == media::FfmpegError::Kind::cancelled)
            return fail(DownloadError::stopped());
        if (!probe)
            return none;
        return std::optional(std::move(*probe));
    };
    const auto piece = part_path(run.work_dir, t, k);
    if (files.size_at(piece))
        return report(piece);
    if (k >= sizes.size())
        return none;
    const auto in = joined_pieces(run, track, t, sizes);
    if (!in)
        return none;
    const auto probe_file = run.work_dir / ("track" + std::to_string(t) + ".probe");
    auto out = make_empty_file(files, probe_file);
    if (!out)
        return none;
    std::uint64_t written = 0;
    const auto copied = detail::copy_in(files, in->get(), sum_before(sizes, k), out->get(), written,
                                        std::min(sizes[k], kProbeBytes), stop);
    out->reset();
    if (!copied) {
        (void)files.remove(probe_file);
        if (copied.error().kind() == DownloadErrorKind::stopped)
            return fail(DownloadError::stopped());
        return none;
    }
    auto probe = report(probe_file);
    (void)files.remove(probe_file);
    return probe;
}

// The first stream of `kind` in `probe`; none without one.
const media::ProbeStream* first_of(const media::MediaProbe& probe, media::StreamKind kind) {
    const auto stream = std::find_if(probe.streams.begin(), probe.streams.end(),
                                     [&](const media::ProbeStream& s) { return s.kind == kind; });
    return stream == probe.streams.end() ? nullptr : &*stream;
}

// A run's head as a tool's report gives it (the codecs of its first video
// and audio streams, the rate and channels the sound decodes to), `own`
// where the report says nothing.
media::RunHead head_of(const media::MediaProbe& probe, media::RunHead own) {
    if (const auto* video = first_of(probe, media::StreamKind::video);
        video && !video->codec.empty())
        own.video_codec = video->codec;
    if (const auto* sound = first_of(probe, media::StreamKind::audio)) {
        if (!sound->codec.empty())
            own.audio_codec = sound->codec;
        if (sound->sample_rate && sound->channels)
            own.shape = media::AudioShape{*sound->sample_rate, *sound->channels};
    }
    return own;
}

// How much sound (pieces or bytes) comes in each shape, the shapes in the
// order met.
struct ShapeTally {
    std::vector<std::pair<media::AudioShape, std::uint64_t>> shapes;

    void add(const media::AudioShape& shape, std::uint64_t amount) {
        const auto same = std::ranges::find(shapes, shape, &decltype(shapes)::value_type::first);
        if (same == shapes.end()) {
            shapes.emplace_back(shape, amount);
        } else {
            same->second += amount;
        }
    }

    // The shape of the most where the sound comes in more than one; the
    // first of the largest: the programme's, before an advert of as many.
    [[nodiscard]] std::optional<media::AudioShape> mixed_shape() const {
        if (shapes.size() < 2)
            return std::nullopt;
        return std::ranges::max_element(shapes, {}, &decltype(shapes)::value_type::second)->first;
    }
};

// A stretch of packed audio whose frames share a shape (none: no frame
// of it states one).
struct PackedStretch {
    media::ByteSpan span;
    std::optional<media::AudioShape> shape;
};

// The stretches of packed audio `file` (`size` bytes) whose frames share a
// shape, walked frame by frame (ID3v2 tags stepped over, bytes of no frame
// passed one by one).
Result<std::vector<PackedStretch>, DownloadError> packed_spans(FileOps& files,
                                                               const std::filesystem::path& file,
                                                               std::uint64_t size,
                                                               const std::stop_token& stop) {
    auto in = files.open(file, O_RDONLY);
    if (!in)
        return fail(download_error_from_io(in.error()));
    // Enough for any header looked at.
    constexpr std::uint64_t kHeader = 16;
    std::vector<PackedStretch> spans;
    std::optional<media::AudioShape> current;
    std::uint64_t span_start = 0;
    std::vector<std::uint8_t> buffer;
    std::uint64_t base = 0;
    for (std::uint64_t at = 0; at < size;) {
        const std::uint64_t held = base + buffer.size();
        if (at + kHeader > held && held < size) {
            if (stop.stop_requested())
                return fail(DownloadError::stopped());
            base = at;
            buffer = read_bytes_at(files, in->get(), at, kWalkBlock);
            if (buffer.empty())
                return fail(io_error(EIO));
        }
        const std::span<const std::uint8_t> here(buffer.data() + (at - base),
                                                 buffer.size() - (at - base));
        if (const std::size_t tag = media::id3v2_tag_size(here)) {
            at += tag;
            continue;
        }
        const auto frame = media::packed_frame(here);
        if (!frame) {
            ++at;
            continue;
        }
        if (frame->head.shape) {
            if (current && *current != *frame->head.shape) {
                spans.push_back({{span_start, at}, current});
                span_start = at;
            }
            current = frame->head.shape;
        }
        at += frame->length;
    }
    spans.push_back({{span_start, size}, current});
    return spans;
}

// The runs of packed audio track `t` told from its track file, where no
// run could be told from its first piece: an earlier run joined it without
// the pieces' tags, so the pieces lie in it at places their records do not
// give. Its frames state their shapes; the output's is that of most bytes.
// Nothing learnt where the track file is not packed audio.
Result<TrackRuns, DownloadError> joined_packed_runs(const JobRun& run, std::size_t t,
                                                    const StreamTrack& track) {
    const auto joined = track_path(run.work_dir, t, track.extension);
    const std::string format = read_input_format(run.files, joined);
    const auto size = run.files.size_at(joined);
    if ((format != "aac" && format != "mp3") || !size)
        return TrackRuns{};
    auto walked = packed_spans(run.files, joined, *size, run.context.token);
    if (!walked)
        return fail(std::move(walked.error()));
    ShapeTally tally;
    for (const PackedStretch& stretch : *walked) {
        if (stretch.shape)
            tally.add(*stretch.shape, stretch.span.end - stretch.span.start);
    }
    return TrackRuns{tally.mixed_shape(), {}};
}

}  // namespace

Result<TrackRuns, DownloadError> check_runs(const JobRun& run, std::size_t t,
                                            const StreamTrack& track,
                                            std::span<const std::uint64_t> sizes) {
    if (track.init_segment || track.discontinuities.empty())
        return TrackRuns{};
    std::vector<std::size_t> starts{0};
    for (const std::size_t start : track.discontinuities) {
        if (start > starts.back() && start < track.media_segments.size())
            starts.push_back(start);
    }
    // Whatever the runs' sound, where they start goes with what is learnt.
    const auto with_runs = [&](TrackRuns learnt) {
        if (starts.size() > 1)
            learnt.runs = starts;
        return learnt;
    };
    struct Kind {
        std::string name;
        std::string codec;  // of the first run that has such a stream
    };
    std::array<Kind, 2> kinds{{{"видео", {}}, {"звука", {}}}};
    // Each kind of head met, and what the tool made of it.
    std::vector<std::pair<media::RunHead, media::RunHead>> told;
    // Each shape the sound comes in, with its pieces.
    ShapeTally tally;
    TrackRuns out;
    out.stretches.push_back(0);
    std::optional<media::AudioShape> last;
    for (std::size_t r = 0; r < starts.size(); ++r) {
        const std::size_t k = starts[r];
        auto own = media::read_run_head(piece_start(run, track, t, k, sizes, kFirstHeadBytes));
        if (!own)
            own = media::read_run_head(piece_start(run, track, t, k, sizes, kHeadBytes));
        // A head that states its sound's shape, or that has no sound, tells
        // its kind of run apart; one whose shape is not read is asked run by
        // run.
        const bool telling = own && (own->shape || own->audio_codec.empty());
        std::optional<media::RunHead> head;
        const auto known = telling
                               ? std::ranges::find(told, *own, &decltype(told)::value_type::first)
                               : told.end();
        if (known != told.end()) {
            head = known->second;
        } else {
            auto probed = probe_piece(run, track, t, k, sizes);
            if (!probed)
                return fail(std::move(probed.error()));
            if (*probed) {
                head = head_of(**probed, own.value_or(media::RunHead{}));
            } else {
                head = own;
            }
            if (telling)
                told.emplace_back(*own, *head);
        }
        if (!head)
            continue;
        const std::array<std::string_view, 2> codecs{head->video_codec, head->audio_codec};
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            Kind& kind = kinds[i];
            if (codecs[i].empty())
                continue;
            if (kind.codec.empty()) {
                kind.codec = codecs[i];
            } else if (codecs[i] != kind.codec) {
                return fail(DownloadError::other(
                    "Поток меняет кодек " + kind.name + " посреди записи (" + kind.codec + " → " +
                    std::string(codecs[i]) + ") - такое RUROV пока не поддерживает"));
            }
        }
        if (!head->shape)
            continue;
        const media::AudioShape shape = *head->shape;
        const std::size_t pieces =
            (r + 1 < starts.size() ? starts[r + 1] : track.media_segments.size()) - k;
        tally.add(shape, pieces);
        if (last && *last != shape)
            out.stretches.push_back(k);
        last = shape;
    }
    if (tally.shapes.empty() && told.empty()) {
        auto joined = joined_packed_runs(run, t, track);
        if (!joined)
            return joined;
        return with_runs(std::move(*joined));
    }
    out.shape = tally.mixed_shape();
    if (!out.shape)
        return with_runs(TrackRuns{});
    return with_runs(std::move(out));
}

media::AudioShape shape_for(media::AudioShape shape, const std::filesystem::path& target) {
    std::string extension = target.extension().string();
    std::ranges::transform(extension, extension.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    if (extension == ".webm")
        shape.sample_rate = 48000;  // Opus's only rate
    return shape;
}

Status<DownloadError> make_sound(const JobRun& run, const media::SoundJob& whole,
                                 std::optional<double> duration) {
    FileOps& files = run.files;
    const std::stop_token& stop = run.context.token;
    auto part = whole.output;
    part += ".part";
    const bool cut = !whole.cuts.empty();
    for (std::size_t from = 0; from < whole.spans.size(); from += kStretchesPerRun) {
        const bool first = from == 0;
        const std::size_t to = std::min(whole.spans.size(), from + kStretchesPerRun);
        const auto begin = static_cast<std::ptrdiff_t>(from);
        const auto end = static_cast<std::ptrdiff_t>(to);
        media::SoundJob job = whole;
        job.spans.assign(whole.spans.begin() + begin, whole.spans.begin() + end);
        if (cut)
            job.cuts.assign(whole.cuts.begin() + begin, whole.cuts.begin() + end);
        job.output = first ? whole.output : part;
        if (auto made =
                media::ffmpeg_stage(duration, stop, *run.context.progress, *run.tools.ffmpeg, job);
            !made) {
            return fail(ffmpeg_error(made.error(), job.output));
        }
        if (first)
            continue;
        // Raw samples join end to end: the next stretches follow the last.
        auto in = files.open(part, O_RDONLY);
        if (!in)
            return fail(download_error_from_io(in.error()));
        auto out = files.open(whole.output, O_WRONLY);
        if (!out)
            return fail(download_error_from_io(out.error()));
        const auto had = files.size_at(whole.output);
        const auto adds = files.size_at(part);
        if (!had || !adds)
            return fail(io_error(EIO));
        std::uint64_t at = *had;
        if (auto copied = detail::copy_in(files, in->get(), 0, out->get(), at, *adds, stop);
            !copied) {
            return fail(std::move(copied.error()));
        }
        in->reset();
        (void)files.remove(part);
    }
    return {};
}

Result<std::optional<media::MadeSound>, DownloadError> make_run_sound(
    const JobRun& run, std::size_t t, const MediaFile& file, const TrackRuns& runs,
    std::span<const std::uint64_t> sizes, const std::filesystem::path& target,
    std::optional<double> duration, const media::MediaProbe* report) {
    const std::optional<media::MadeSound> none;
    if (!runs.shape || !run.tools.ffmpeg)
        return none;
    FileOps& files = run.files;
    const std::stop_token& stop = run.context.token;
    const auto size = files.size_at(file.path);
    if (!size)
        return none;

    std::vector<media::ByteSpan> spans;
    if (file.format == "aac" || file.format == "mp3") {
        // Packed audio lies in the track file without the pieces' tags:
        // its stretches are found by its frames.
        auto walked = packed_spans(files, file.path, *size, stop);
        if (!walked)
            return fail(std::move(walked.error()));
        for (const PackedStretch& stretch : *walked)
            spans.push_back(stretch.span);
    } else {
        if (sizes.empty() || sum_before(sizes, sizes.size()) != *size)
            return none;
        for (std::size_t i = 0; i < runs.stretches.size(); ++i) {
            const std::uint64_t start = sum_before(sizes, runs.stretches[i]);
            const std::uint64_t end =
                i + 1 < runs.stretches.size() ? sum_before(sizes, runs.stretches[i + 1]) : *size;
            if (end > start)
                spans.push_back({start, end});
        }
    }
    if (spans.size() < 2)
        return none;

    const media::AudioShape shape = shape_for(*runs.shape, target);

    const auto sound = run.work_dir / ("track" + std::to_string(t) + ".pcm");
    // FFmpeg opens its output by name: never through a link left there.
    (void)files.remove(sound);
    auto part = sound;
    part += ".part";
    (void)files.remove(part);
    if (auto made =
            make_sound(run, media::SoundJob{file.path, file.format, spans, shape, sound}, duration);
        !made) {
        return fail(std::move(made.error()));
    }

    double delay = 0;
    if (report && report->start_time) {
        const auto* sound_stream = first_of(*report, media::StreamKind::audio);
        if (sound_stream && sound_stream->start_time)
            delay = std::max(0.0, *sound_stream->start_time - *report->start_time);
    }
    return std::optional(media::MadeSound{sound, shape, delay});
}

}  // namespace rurov::download
