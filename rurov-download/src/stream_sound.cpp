#include "stream_sound.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>

#include "runner_paths.hpp"
#include "rurov/base/text.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/media/ffprobe.hpp"
#include "rurov/media/input_format.hpp"
#include "rurov/media/sound_runs.hpp"
#include "rurov/platform/unique_fd.hpp"
#include "stream_copy.hpp"

namespace rurov::download {
namespace {

using platform::UniqueFd;

// The bytes of a piece read for its head: first what holds it in most
// segments, then twice as much at a time, up to room for the PMT and the
// first frame of sound of a segment with a large picture.
constexpr std::size_t kFirstHeadBytes = 64 * 1024;
constexpr std::size_t kHeadBytes = 1024 * 1024;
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

// A stretch of packed audio whose frames share a shape (none: no frame
// of it states one).
struct PackedStretch {
    media::ByteSpan span;
    std::optional<media::AudioShape> shape;
};

// The stretches of the packed audio at `span` of `fd` whose frames share a
// shape, walked frame by frame (ID3v2 tags stepped over, bytes of no frame
// passed one by one). `read`: bytes of it already read from its start.
Result<std::vector<PackedStretch>, DownloadError> walk_frames(FileOps& files, int fd,
                                                              media::ByteSpan span,
                                                              const std::stop_token& stop,
                                                              std::vector<std::uint8_t> read = {}) {
    // Enough for any header looked at.
    constexpr std::uint64_t kHeader = 16;
    std::vector<PackedStretch> spans;
    std::optional<media::AudioShape> current;
    std::uint64_t span_start = span.start;
    std::vector<std::uint8_t> buffer = std::move(read);
    buffer.resize(std::min<std::uint64_t>(buffer.size(), span.end - span.start));
    std::uint64_t base = span.start;
    for (std::uint64_t at = span.start; at < span.end;) {
        const std::uint64_t held = base + buffer.size();
        if (at + kHeader > held && held < span.end) {
            if (stop.stop_requested())
                return fail(DownloadError::stopped());
            base = at;
            buffer = read_bytes_at(
                files, fd, at,
                static_cast<std::size_t>(std::min<std::uint64_t>(kWalkBlock, span.end - at)));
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
    spans.push_back({{span_start, span.end}, current});
    return spans;
}

// The stretches of packed audio `file` (`size` bytes) whose frames share a
// shape (walk_frames).
Result<std::vector<PackedStretch>, DownloadError> packed_spans(FileOps& files,
                                                               const std::filesystem::path& file,
                                                               std::uint64_t size,
                                                               const std::stop_token& stop) {
    auto in = files.open(file, O_RDONLY);
    if (!in)
        return fail(download_error_from_io(in.error()));
    return walk_frames(files, in->get(), {0, size}, stop);
}

// Where the bytes of one piece lie: the file that holds them and their span
// in it; `whole`: the piece's own file, all of it.
struct PieceSpot {
    std::filesystem::path file;
    media::ByteSpan span;
    bool whole = false;
};

// The pieces of track `t` of a job as the run check reads them: each from
// its own file while it has one, else from the joined pieces, where they
// lie one after another as `sizes` states them (the joining file, else the
// track file while its size says it holds them unchanged), opened once.
class TrackPieces {
  public:
    TrackPieces(const JobRun& job, const StreamTrack& track, std::size_t t,
                std::span<const std::uint64_t> sizes)
        : job_(job), track_(track), t_(t), sizes_(sizes) {}

    // Piece `k`, open until the next call; none when it cannot be read.
    std::optional<std::pair<int, PieceSpot>> open(std::size_t k) {
        FileOps& files = job_.files;
        // A piece file only as a plain file with one name: a tool never
        // waits on a pipe there, nor reads what a link names.
        auto own = part_path(job_.work_dir, t_, k);
        std::optional<UniqueFd> opened;
        if (plain_file_size(files, own)) {
            if (auto fd = files.open(own, O_RDONLY))
                opened = std::move(*fd);
        }
        if (opened) {
            own_ = std::move(*opened);
            std::uint64_t size = 0;
            if (k < sizes_.size()) {
                size = sizes_[k];
            } else if (const auto stated = files.size_of(own_.get())) {
                size = *stated;
            } else {
                return std::nullopt;
            }
            return std::pair(own_.get(), PieceSpot{std::move(own), {0, size}, true});
        }
        if (k >= sizes_.size() || !joined())
            return std::nullopt;
        const std::uint64_t start = offset_ + sum_between(offset_piece_, k);
        offset_ = start;
        offset_piece_ = k;
        return std::pair(joined_->get(),
                         PieceSpot{joined_file_, {start, start + sizes_[k]}, false});
    }

  private:
    std::uint64_t sum_between(std::size_t from, std::size_t to) const {
        std::uint64_t sum = 0;
        for (std::size_t i = from; i < to; ++i)
            sum += sizes_[i];
        return sum;
    }

    bool joined() {
        if (tried_)
            return joined_.has_value();
        tried_ = true;
        FileOps& files = job_.files;
        joined_file_ = track_joining_path(job_.work_dir, t_, track_.extension);
        if (auto joining = files.open(joined_file_, O_RDONLY)) {
            joined_ = std::move(*joining);
            return true;
        }
        joined_file_ = track_path(job_.work_dir, t_, track_.extension);
        if (sizes_.empty() || files.size_at(joined_file_) != sum_before(sizes_, sizes_.size()))
            return false;
        if (auto in = files.open(joined_file_, O_RDONLY))
            joined_ = std::move(*in);
        return joined_.has_value();
    }

    const JobRun& job_;
    const StreamTrack& track_;
    std::size_t t_;
    std::span<const std::uint64_t> sizes_;
    UniqueFd own_;
    std::optional<UniqueFd> joined_;
    std::filesystem::path joined_file_;
    bool tried_ = false;
    // The last piece found in the joined pieces and where it starts.
    std::size_t offset_piece_ = 0;
    std::uint64_t offset_ = 0;
};

// What ffprobe, or without it FFmpeg, reports of the piece at `spot`, its
// bytes read in place as `format`. None when there is no tool or it cannot
// tell; Stopped when the job is.
Result<std::optional<media::MediaProbe>, DownloadError> probe_piece(const JobRun& job,
                                                                    const PieceSpot& spot,
                                                                    const std::string& format) {
    const media::ToolPaths& tools = job.tools;
    const std::stop_token& stop = job.context.token;
    if (!tools.ffprobe && !tools.ffmpeg)
        return std::optional<media::MediaProbe>();
    // The piece's own file whole; a piece of a joined file read in place.
    const auto span = spot.whole ? std::nullopt : std::optional(spot.span);
    auto probe = tools.ffprobe ? media::probe_media(*tools.ffprobe, spot.file, format, stop, span)
                               : media::report_media(*tools.ffmpeg, spot.file, format, stop, span);
    if (!probe && probe.error().kind == media::FfmpegError::Kind::cancelled)
        return fail(DownloadError::stopped());
    if (!probe)
        return std::optional<media::MediaProbe>();
    return std::optional(std::move(*probe));
}

// A run's head as a tool's report gives it (the codecs of its first video
// and audio streams, the rate and channels the sound decodes to), `own`
// where the report says nothing.
media::RunHead head_of(const media::MediaProbe& probe, media::RunHead own) {
    if (const auto* video = probe.first(media::StreamKind::video); video && !video->codec.empty())
        own.video_codec = video->codec;
    if (const auto* sound = probe.first(media::StreamKind::audio)) {
        if (!sound->codec.empty())
            own.audio_codec = sound->codec;
        if (sound->sample_rate && sound->channels)
            own.shape = media::AudioShape{*sound->sample_rate, *sound->channels};
    }
    return own;
}

// Whether a piece whose head reads `head` starts a run after one that
// ends in `before`: a picture or sound of another codec, or another rate
// or channels where both state theirs.
bool differs(const media::RunHead& head, const media::RunHead& before) {
    return head.video_codec != before.video_codec || head.audio_codec != before.audio_codec ||
           (head.shape && before.shape && *head.shape != *before.shape);
}

// One piece's head as read from its bytes.
struct PieceHead {
    std::optional<media::RunHead> own;
    std::string format;  // the demuxer its bytes show
    // Packed audio: its stretches of frames of one shape. Empty otherwise.
    std::vector<PackedStretch> frames;
};

// Reads the head of the piece `spot` (open as `fd`) once: from its start,
// more at a time until read_run_head can tell it or kHeadBytes are read;
// the frames of packed audio are walked to its end.
Result<PieceHead, DownloadError> read_piece_head(FileOps& files, int fd, const PieceSpot& spot,
                                                 const std::stop_token& stop) {
    const std::uint64_t length = spot.span.end - spot.span.start;
    PieceHead out;
    std::vector<std::uint8_t> bytes;
    for (std::size_t want = kFirstHeadBytes;; want *= 2) {
        const auto upto = static_cast<std::size_t>(std::min<std::uint64_t>(want, length));
        auto more = read_bytes_at(files, fd, spot.span.start + bytes.size(), upto - bytes.size());
        const bool short_read = bytes.size() + more.size() < upto;
        bytes.insert(bytes.end(), more.begin(), more.end());
        out.own = media::read_run_head(bytes);
        if (out.own || short_read || upto == length || want >= kHeadBytes)
            break;
    }
    out.format = media::input_format_from_bytes(bytes);
    if (out.own && (out.format == "aac" || out.format == "mp3")) {
        auto walked = walk_frames(files, fd, spot.span, stop, std::move(bytes));
        if (!walked)
            return fail(std::move(walked.error()));
        out.frames = std::move(*walked);
    }
    return out;
}

// One run as the check found it: what it is seen as, its first piece's own
// head, where that piece lies and the demuxer its bytes show.
struct FoundRun {
    RunSeen seen;
    std::optional<media::RunHead> own;
    std::optional<PieceSpot> spot;
    std::string format;
};

// The runs of packed audio track `t` told from its track file, where no
// run could be told from its pieces: an earlier run joined it without the
// pieces' tags, so the pieces lie in it at places their records do not
// give. Its frames state their shapes, counted by bytes in the first of
// the runs `seen`. Only the runs where the track file is not packed audio.
Result<TrackRuns, DownloadError> joined_packed_runs(const JobRun& job, std::size_t t,
                                                    const StreamTrack& track,
                                                    std::vector<RunSeen> seen) {
    const auto joined = track_path(job.work_dir, t, track.extension);
    const std::string format = read_input_format(job.files, joined);
    const auto size = job.files.size_at(joined);
    if ((format == "aac" || format == "mp3") && size && !seen.empty()) {
        auto walked = packed_spans(job.files, joined, *size, job.context.token);
        if (!walked)
            return fail(std::move(walked.error()));
        for (const PackedStretch& stretch : *walked) {
            if (stretch.shape)
                seen[0].frames.emplace_back(*stretch.shape, stretch.span.end - stretch.span.start);
        }
    }
    return plan_runs(seen, track.media_segments.size());
}

}  // namespace

Result<TrackRuns, DownloadError> check_runs(const JobRun& job, std::size_t t,
                                            const StreamTrack& track,
                                            std::span<const std::uint64_t> sizes) {
    const std::size_t count = track.media_segments.size();
    if (track.init_segment) {
        // fMP4 pieces carry no head of their own (the init segment's holds
        // for them all): the runs are the tags'.
        TrackRuns out{{}, {}, {0}};
        for (const std::size_t start : track.discontinuities) {
            if (start > out.runs.back() && start < count)
                out.runs.push_back(start);
        }
        if (out.runs.size() < 2)
            out.runs.clear();
        return out;
    }
    const std::stop_token& stop = job.context.token;
    std::vector<bool> tagged(count, false);
    for (const std::size_t start : track.discontinuities) {
        if (start < count)
            tagged[start] = true;
    }

    // Every piece's head, read once: a run starts at the first piece, at
    // each tag and at each piece whose head differs from what the piece
    // before ends in.
    TrackPieces pieces(job, track, t, sizes);
    std::vector<FoundRun> found;
    std::optional<media::RunHead> before;
    for (std::size_t k = 0; k < count; ++k) {
        if (stop.stop_requested())
            return fail(DownloadError::stopped());
        PieceHead head;
        auto piece = pieces.open(k);
        if (piece) {
            auto read = read_piece_head(job.files, piece->first, piece->second, stop);
            if (!read)
                return fail(std::move(read.error()));
            head = std::move(*read);
        }
        if (k == 0 || tagged[k] || (head.own && before && differs(*head.own, *before))) {
            found.push_back({RunSeen{k, std::nullopt, {}}, head.own,
                             piece ? std::optional(std::move(piece->second)) : std::nullopt,
                             head.format});
        }
        for (const PackedStretch& stretch : head.frames) {
            if (stretch.shape)
                found.back().seen.frames.emplace_back(*stretch.shape,
                                                      stretch.span.end - stretch.span.start);
        }
        if (head.own) {
            before = head.own;
            if (!head.frames.empty() && head.frames.back().shape)
                before->shape = head.frames.back().shape;
        }
    }

    // Each kind of head met, and what the tool made of it: asked once of
    // the first run of a kind whose head tells it apart (one that states
    // its sound's shape, or that has no sound), and of every run whose
    // head does not.
    // A stream of one run in one shape (most are) has nothing to tell
    // apart: the tool is not asked at all.
    const bool alone = found.size() == 1 && found.front().own &&
                       std::ranges::all_of(found.front().seen.frames, [&](const auto& frames) {
                           return frames.first == found.front().seen.frames.front().first;
                       });
    std::vector<std::pair<media::RunHead, media::RunHead>> told;
    for (FoundRun& run : found) {
        if (alone) {
            run.seen.head = run.own;
            continue;
        }
        const bool telling = run.own && (run.own->shape || run.own->audio_codec.empty());
        const auto known =
            telling ? std::ranges::find(told, *run.own, &decltype(told)::value_type::first)
                    : told.end();
        if (known != told.end()) {
            run.seen.head = known->second;
            continue;
        }
        std::optional<media::MediaProbe> probed;
        if (run.spot) {
            auto asked = probe_piece(job, *run.spot, run.format);
            if (!asked)
                return fail(std::move(asked.error()));
            probed = std::move(*asked);
        }
        run.seen.head =
            probed ? std::optional(head_of(*probed, run.own.value_or(media::RunHead{}))) : run.own;
        if (telling)
            told.emplace_back(*run.own, *run.seen.head);
    }

    std::vector<RunSeen> seen;
    bool any = false;
    for (FoundRun& run : found) {
        // Frames state the rate their core is coded at: the tool's word on
        // a head of that shape stands for them.
        for (auto& frames : run.seen.frames) {
            const auto same = std::ranges::find_if(told, [&](const auto& kind) {
                return kind.first.shape == frames.first && kind.second.shape;
            });
            if (same != told.end())
                frames.first = *same->second.shape;
        }
        any = any || run.seen.head || !run.seen.frames.empty();
        seen.push_back(std::move(run.seen));
    }
    if (!any)
        return joined_packed_runs(job, t, track, std::move(seen));
    return plan_runs(seen, count);
}

std::vector<media::ByteSpan> piece_group_spans(std::span<const std::uint64_t> sizes,
                                               std::span<const std::size_t> firsts,
                                               std::uint64_t file_size) {
    if (sizes.empty() || sum_before(sizes, sizes.size()) != file_size)
        return {};
    std::vector<media::ByteSpan> spans;
    std::uint64_t start = 0;
    std::size_t at = 0;  // the piece `start` is the start of
    for (std::size_t g = 0; g < firsts.size(); ++g) {
        const std::size_t first = firsts[g];
        const std::size_t next = g + 1 < firsts.size() ? firsts[g + 1] : sizes.size();
        if (first < at || first >= next || next > sizes.size())
            return {};
        start += sum_before(sizes.subspan(at), first - at);
        const std::uint64_t end = start + sum_before(sizes.subspan(first), next - first);
        spans.push_back({start, end});
        start = end;
        at = next;
    }
    return spans;
}

std::uint64_t run_sound_bytes(const TrackRuns& runs, double duration,
                              const std::filesystem::path& target) {
    return runs.shape ? sound_bytes(shape_for(*runs.shape, target), duration) : 0;
}

std::uint64_t sound_bytes(media::AudioShape shape, double duration) {
    if (!(duration > 0))
        return 0;
    const double bytes =
        std::ceil(duration * shape.sample_rate) * static_cast<double>(shape.channels) * 2;
    // A length no disk holds (a broken report) asks for all there is.
    return bytes < 1e18 ? static_cast<std::uint64_t>(bytes)
                        : std::uint64_t{1'000'000'000'000'000'000};
}

media::AudioShape shape_for(media::AudioShape shape, const std::filesystem::path& target) {
    if (text::ascii_lower(target.extension().string()) == ".webm")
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
        // Raw samples join end to end: the next stretches follow the last
        // (never through a link or into a pipe put at either name).
        const auto refused = [](const std::filesystem::path& name, const std::error_code& error) {
            const int code = error.value();
            return code == ELOOP || code == ENXIO || code == ENOENT ? planted_error(name)
                                                                    : download_error_from_io(error);
        };
        auto in = files.open(part, O_RDONLY | O_NONBLOCK);
        if (!in)
            return fail(refused(part, in.error()));
        auto out = files.open(whole.output, O_WRONLY | O_NONBLOCK);
        if (!out)
            return fail(refused(whole.output, out.error()));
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
    std::optional<double> duration, const media::MediaProbe* report, ToolOutputs& outputs) {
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
        spans = piece_group_spans(sizes, runs.stretches, *size);
    }
    if (spans.size() < 2)
        return none;

    const media::AudioShape shape = shape_for(*runs.shape, target);

    // The sound is made in a folder made for it, and the conversion reads
    // it as the file made there, whatever is put at its name later.
    const std::string name = "track" + std::to_string(t) + ".pcm";
    if (auto made = make_sound(
            run, media::SoundJob{tool_path(file), file.format, spans, shape, outputs.held(name)},
            duration);
        !made) {
        return fail(std::move(made.error()));
    }
    auto sound = outputs.keep(name);
    if (!sound)
        return fail(std::move(sound.error()));

    double delay = 0;
    if (report && report->start_time) {
        const auto* sound_stream = report->first(media::StreamKind::audio);
        if (sound_stream && sound_stream->start_time)
            delay = std::max(0.0, *sound_stream->start_time - *report->start_time);
    }
    return std::optional(media::MadeSound{std::move(*sound), shape, delay});
}

}  // namespace rurov::download
