#include "run_check.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "runner_paths.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/media/ffprobe.hpp"
#include "rurov/media/input_format.hpp"
#include "rurov/media/sound_runs.hpp"
#include "rurov/platform/own_files.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::download {
namespace {

using platform::UniqueFd;

// The bytes of a piece read for its head: first what holds it in most
// segments, then twice as much at a time, up to room for the PMT and the
// first frame of sound of a segment with a large picture.
constexpr std::size_t kFirstHeadBytes = 64 * 1024;
constexpr std::size_t kHeadBytes = 1024 * 1024;
// The last bytes of an MPEG-TS piece read for where its last frame ends:
// first what holds several frames in most segments, then more at a time up
// to several frames of a large picture.
constexpr std::size_t kFirstTailBytes = 64 * 1024;
constexpr std::size_t kTailBytes = 1024 * 1024;
// Bytes of packed audio read at a time while its frames are walked.
constexpr std::size_t kWalkBlock = 1024 * 1024;
// The stretches of the packed audio at `span` of `fd`, walked frame by
// frame (ID3v2 tags stepped over, bytes of no frame passed one by one).
// `read`: bytes of it already read from its start.
Result<std::vector<PackedStretch>, DownloadError> walk_frames(FileOps& files, int fd,
                                                              media::ByteSpan span,
                                                              const std::stop_token& stop,
                                                              std::vector<std::uint8_t> read = {}) {
    // Enough for any header looked at.
    constexpr std::uint64_t kHeader = 16;
    std::vector<PackedStretch> stretches;
    std::optional<media::AudioShape> current;
    std::uint64_t stretch_start = span.start;
    double ticks = 0;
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
                return fail(download_error_from_io(std::make_error_code(std::errc::io_error)));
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
                stretches.push_back({{stretch_start, at}, current, ticks});
                stretch_start = at;
                ticks = 0;
            }
            current = frame->head.shape;
        }
        if (frame->sample_rate != 0)
            ticks += static_cast<double>(frame->samples) * media::kTsClockHz / frame->sample_rate;
        at += frame->length;
    }
    stretches.push_back({{stretch_start, span.end}, current, ticks});
    return stretches;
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
        const std::uint64_t start =
            offset_ + sum_before(sizes_.subspan(offset_piece_), k - offset_piece_);
        offset_ = start;
        offset_piece_ = k;
        return std::pair(joined_->get(),
                         PieceSpot{joined_file_, {start, start + sizes_[k]}, false});
    }

  private:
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
        // The track file only while its size says it holds the pieces
        // unchanged, asked of the file opened, never of its name again.
        joined_file_ = track_path(job_.work_dir, t_, track_.extension);
        if (sizes_.empty())
            return false;
        auto in = files.open(joined_file_, O_RDONLY);
        if (!in || files.size_of(in->get()) != sum_before(sizes_, sizes_.size()))
            return false;
        joined_ = std::move(*in);
        return true;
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

// One piece's head as read from its bytes.
struct PieceHead {
    std::optional<media::RunHead> own;
    std::string format;  // the demuxer its bytes show
    // Packed audio: its stretches of frames of one shape. Empty otherwise.
    std::vector<PackedStretch> frames;
    // Where it lies on its clock: MPEG-TS's PES times, packed audio's
    // timestamp tag and the samples of its frames.
    std::optional<media::PieceClock> clock;
    // MPEG-TS whose clock jumps inside it: its parts, each on its own
    // clock (media::ts_clock_parts). Empty otherwise.
    std::vector<media::ClockPart> parts;
};

// The most bytes of an MPEG-TS piece read whole for the jumps of its clock.
constexpr std::uint64_t kWholePieceBytes = 64 << 20;

// Whether an MPEG-TS piece whose clock is `clock` may jump inside it: from
// its first frame to its last frame's end it runs back, or lasts more than
// a second longer or shorter than the `stated` seconds its playlist gives
// it (a minute, where it gives none).
bool may_jump_inside(const media::PieceClock& clock, double stated) {
    const double lasts = static_cast<double>(media::clock_distance(clock.first, clock.end)) /
                         static_cast<double>(media::kTsClockHz);
    if (lasts < 0)
        return true;
    return stated > 0 ? std::abs(lasts - stated) > 1 : lasts > 60;
}

// Reads the head of the piece `spot` (open as `fd`) once: from its start,
// more at a time until read_run_head can tell it or kHeadBytes are read;
// the frames of packed audio are walked to its end; MPEG-TS's last bytes
// are read for where its last frame ends, more at a time until
// read_ts_clock can tell it or kTailBytes are read, and where that clock
// jumps in the head or tail read or may jump inside it (may_jump_inside,
// against the `stated` seconds its playlist gives it), the whole piece for
// its parts. A piece read whole in its head is split from those bytes.
Result<PieceHead, DownloadError> read_piece_head(FileOps& files, int fd, const PieceSpot& spot,
                                                 const std::stop_token& stop, double stated) {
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
    if (out.own && media::is_packed_audio(out.format)) {
        auto walked = walk_frames(files, fd, spot.span, stop, bytes);
        if (!walked)
            return fail(std::move(walked.error()));
        out.frames = std::move(*walked);
        double ticks = 0;
        for (const PackedStretch& stretch : out.frames)
            ticks += stretch.ticks;
        out.clock = media::packed_audio_clock(bytes, ticks);
    } else if (out.format == "mpegts") {
        const auto jumps_in = [](std::span<const std::uint8_t> part) {
            return media::ts_clock_parts(part).size() > 1;
        };
        const bool whole_read = bytes.size() >= length;
        if (whole_read) {
            out.clock = media::read_ts_clock(bytes, bytes);
            auto parts = media::ts_clock_parts(bytes);
            if (parts.size() > 1)
                out.parts = std::move(parts);
        }
        // Whether the head or the tail read shows the clock jumping.
        bool jumps_seen = !whole_read && jumps_in(bytes);
        const auto packing = media::ts_packing(bytes);
        for (std::size_t want = kFirstTailBytes; !whole_read && !out.clock; want *= 2) {
            const auto tail = static_cast<std::size_t>(std::min<std::uint64_t>(want, length));
            const auto read = read_bytes_at(files, fd, spot.span.end - tail, tail);
            out.clock = media::read_ts_clock(bytes, read);
            // The tail from its first whole packet, as the piece's packets lie.
            const std::size_t skip =
                packing ? (packing->stride - (length - tail) % packing->stride) % packing->stride
                        : 0;
            if (out.clock && skip < read.size())
                jumps_seen = jumps_seen || jumps_in(std::span(read).subspan(skip));
            if (tail == length || want >= kTailBytes)
                break;
        }
        if (!whole_read && out.clock && (jumps_seen || may_jump_inside(*out.clock, stated)) &&
            length <= kWholePieceBytes) {
            const auto whole =
                read_bytes_at(files, fd, spot.span.start, static_cast<std::size_t>(length));
            auto parts = media::ts_clock_parts(whole);
            if (parts.size() > 1)
                out.parts = std::move(parts);
        }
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
// the runs `seen`. Only the runs where there is no track file, or it is
// not packed audio. The track file is the run's own: opened once as the
// plain file with one name it must be, and read from that descriptor
// alone; planted_error where anything else stands at its name.
Result<TrackRuns, DownloadError> joined_packed_runs(const JobRun& job, std::size_t t,
                                                    const StreamTrack& track,
                                                    std::vector<RunSeen> seen) {
    const auto joined = track_path(job.work_dir, t, track.extension);
    auto opened = job.files.open(joined, O_RDONLY | O_NONBLOCK);
    if (!opened && opened.error() == std::errc::no_such_file_or_directory)
        return plan_runs(seen, track.media_segments.size());
    if (!opened)
        return fail(open_refusal(joined, opened.error()));
    if (auto own = platform::check_own_file(opened->get()); !own)
        return fail(
            open_refusal(joined, std::error_code(own.error().code, std::system_category())));
    const int fd = opened->get();
    const auto size = job.files.size_of(fd);
    if (media::is_packed_audio(input_format_at(job.files, fd)) && size && !seen.empty()) {
        auto walked = packed_stretches(job.files, fd, *size, job.context.token);
        if (!walked)
            return fail(std::move(walked.error()));
        for (const PackedStretch& stretch : *walked) {
            if (stretch.shape)
                seen[0].frames.emplace_back(*stretch.shape, stretch.span.end - stretch.span.start);
        }
    }
    return plan_runs(seen, track.media_segments.size());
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
    // first of the largest.
    [[nodiscard]] std::optional<media::AudioShape> mixed_shape() const {
        if (shapes.size() < 2)
            return std::nullopt;
        return std::ranges::max_element(shapes, {}, &decltype(shapes)::value_type::second)->first;
    }
};

// Whether a piece whose head reads `head` starts a run after one that
// ends in `before`: a picture or sound of another codec, or another rate
// or channels where both state theirs.
bool differs(const media::RunHead& head, const media::RunHead& before) {
    return head.video_codec != before.video_codec || head.audio_codec != before.audio_codec ||
           (head.shape && before.shape && *head.shape != *before.shape);
}

// How far piece `k`'s first timestamp lies from where piece `k - 1`
// ended, in ticks; none where either clock is unknown.
std::optional<std::int64_t> gap_before(std::span<const PieceSeen> pieces, std::size_t k) {
    if (k == 0 || !pieces[k].clock || !pieces[k - 1].clock)
        return std::nullopt;
    return media::clock_distance(pieces[k - 1].clock->end, pieces[k].clock->first);
}

}  // namespace

Result<std::vector<PackedStretch>, DownloadError> packed_stretches(FileOps& files, int fd,
                                                                   std::uint64_t size,
                                                                   const std::stop_token& stop) {
    return walk_frames(files, fd, {0, size}, stop);
}

Result<double, DownloadError> packed_seconds(FileOps& files, int fd, media::ByteSpan span,
                                             const std::stop_token& stop) {
    auto walked = walk_frames(files, fd, span, stop);
    if (!walked)
        return fail(std::move(walked.error()));
    double ticks = 0;
    for (const PackedStretch& stretch : *walked)
        ticks += stretch.ticks;
    return ticks / media::kTsClockHz;
}

bool head_tells_apart(const std::optional<media::RunHead>& own) {
    return own && (own->shape || own->audio_codec.empty());
}

std::vector<HeadAsk> heads_to_ask(std::span<const RunSeen> own) {
    // A stream of one run in one shape (most are) has nothing to tell
    // apart.
    if (own.size() == 1 && own.front().head &&
        std::ranges::all_of(own.front().frames, [&](const auto& frames) {
            return frames.first == own.front().frames.front().first;
        })) {
        return {HeadAsk{}};
    }
    std::vector<HeadAsk> out;
    for (std::size_t r = 0; r < own.size(); ++r) {
        HeadAsk ask{HeadFrom::tool, 0};
        if (head_tells_apart(own[r].head)) {
            for (std::size_t before = 0; before < r; ++before) {
                if (out[before].from == HeadFrom::tool && own[before].head == own[r].head) {
                    ask = {HeadFrom::like, before};
                    break;
                }
            }
        }
        out.push_back(ask);
    }
    return out;
}

std::uint64_t sum_before(std::span<const std::uint64_t> sizes, std::size_t k) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < k && i < sizes.size(); ++i)
        sum += sizes[i];
    return sum;
}

std::vector<media::ByteSpan> run_spans(std::span<const std::uint64_t> sizes, const TrackRuns& runs,
                                       std::uint64_t file_size) {
    if (runs.runs.empty())
        return {media::ByteSpan{0, file_size}};
    if (sizes.empty() || sum_before(sizes, sizes.size()) != file_size ||
        (!runs.within.empty() && runs.within.size() != runs.runs.size()))
        return {};
    std::vector<std::uint64_t> starts;
    for (std::size_t r = 0; r < runs.runs.size(); ++r) {
        const std::size_t first = runs.runs[r];
        const std::uint64_t in = runs.within.empty() ? 0 : runs.within[r];
        if (first >= sizes.size() || in >= sizes[first])
            return {};
        starts.push_back(sum_before(sizes, first) + in);
        if (r > 0 && starts[r] <= starts[r - 1])
            return {};
    }
    std::vector<media::ByteSpan> spans;
    for (std::size_t r = 0; r < starts.size(); ++r)
        spans.push_back({starts[r], r + 1 < starts.size() ? starts[r + 1] : file_size});
    return spans;
}

std::optional<double> pieces_seconds(std::span<const PieceSeen> pieces) {
    std::int64_t ticks = 0;
    for (const PieceSeen& piece : pieces) {
        if (!piece.clock)
            return std::nullopt;
        const std::int64_t lasts = media::clock_distance(piece.clock->first, piece.clock->end);
        if (lasts < 0)
            return std::nullopt;
        ticks += lasts;
    }
    return static_cast<double>(ticks) / static_cast<double>(media::kTsClockHz);
}

std::vector<RunStartAt> run_starts(std::span<const PieceSeen> pieces) {
    constexpr std::int64_t kSecond = media::kTsClockHz;
    constexpr std::int64_t kLeastJitter = kSecond / 10;
    // The usual distance between pieces: the middle one.
    std::vector<std::int64_t> gaps;
    for (std::size_t k = 1; k < pieces.size(); ++k) {
        if (const auto gap = gap_before(pieces, k))
            gaps.push_back(*gap < 0 ? -*gap : *gap);
    }
    std::int64_t jitter = kLeastJitter;
    if (!gaps.empty()) {
        const auto middle = gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2);
        std::ranges::nth_element(gaps, middle);
        jitter = std::clamp<std::int64_t>(2 * *middle, kLeastJitter, kSecond);
    }
    std::vector<RunStartAt> out;
    std::optional<media::RunHead> before;
    // How far counted clocks' stamps have stepped from their frames since
    // the run started.
    std::int64_t drift = 0;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const PieceSeen& piece = pieces[k];
        std::optional<RunStart> why;
        if (k == 0) {
            why = RunStart::first;
        } else if (piece.tagged) {
            why = RunStart::tag;
        } else if (piece.head && before && differs(*piece.head, *before)) {
            why = RunStart::head;
        } else if (const auto gap = gap_before(pieces, k)) {
            const auto frame = static_cast<std::int64_t>(std::min<std::uint64_t>(
                std::max(pieces[k - 1].clock->step, piece.clock->step), kSecond));
            drift += *gap;
            if ((*gap < 0 ? -*gap : *gap) > 2 * frame + jitter) {
                why = RunStart::jump;
            } else if (piece.counted && pieces[k - 1].counted && frame > 0 &&
                       2 * (drift < 0 ? -drift : drift) > frame) {
                why = RunStart::stamp;
            }
        }
        if (why) {
            out.push_back({k, *why});
            drift = 0;
        }
        if (piece.ends_in) {
            before = piece.ends_in;
        } else if (piece.head) {
            before = piece.head;
        }
    }
    return out;
}

Result<TrackRuns, DownloadError> plan_runs(std::span<const RunSeen> seen, std::size_t segments) {
    struct Kind {
        std::string_view name;
        std::string codec;  // of the first run that has such a stream
    };
    std::array<Kind, 2> kinds{{{"видео", {}}, {"звука", {}}}};
    ShapeTally tally;
    TrackRuns out;
    std::vector<std::size_t> stretches{0};
    std::optional<media::AudioShape> last;
    for (std::size_t r = 0; r < seen.size(); ++r) {
        const RunSeen& run = seen[r];
        if (seen.size() > 1)
            out.runs.push_back(run.first);
        for (const auto& [shape, bytes] : run.frames)
            tally.add(shape, bytes);
        if (!run.head)
            continue;
        const media::RunHead& head = *run.head;
        const std::array<std::string_view, 2> codecs{head.video_codec, head.audio_codec};
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            Kind& kind = kinds[i];
            if (codecs[i].empty())
                continue;
            if (kind.codec.empty()) {
                kind.codec = codecs[i];
            } else if (codecs[i] != kind.codec) {
                return fail(DownloadError::other("Поток меняет кодек " + std::string(kind.name) +
                                                 " посреди записи (" + kind.codec + " → " +
                                                 std::string(codecs[i]) +
                                                 ") - такое RUROV пока не поддерживает"));
            }
        }
        if (!head.shape)
            continue;
        const std::size_t end = r + 1 < seen.size() ? seen[r + 1].first : segments;
        if (run.frames.empty())
            tally.add(*head.shape, end > run.first ? end - run.first : 0);
        if (last && *last != *head.shape)
            stretches.push_back(run.first);
        last = head.shape;
    }
    out.shape = tally.mixed_shape();
    if (out.shape)
        out.stretches = std::move(stretches);
    return out;
}

Result<TrackRuns, DownloadError> check_runs(const JobRun& job, std::size_t t,
                                            const StreamTrack& track,
                                            std::span<const std::uint64_t> sizes) {
    const std::size_t count = track.media_segments.size();
    if (track.init_segment) {
        // fMP4 pieces carry no head of their own (the init segment's holds
        // for them all): the runs are the tags'.
        TrackRuns out;
        out.runs = {0};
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

    // Every piece's head and clock, read once; then where runs start
    // (run_starts).
    std::vector<PieceSeen> read(count);
    std::vector<std::string> formats(count);
    // Where each piece was found, for a tool to read a run's first.
    std::vector<std::optional<PieceSpot>> spots(count);
    // Packed audio's bytes in each shape its frames state, piece by piece.
    std::vector<std::vector<std::pair<media::AudioShape, std::uint64_t>>> shapes(count);
    // The parts of each piece whose clock jumps inside it.
    std::vector<std::vector<media::ClockPart>> parts(count);
    {
        TrackPieces pieces(job, track, t, sizes);
        for (std::size_t k = 0; k < count; ++k) {
            if (stop.stop_requested())
                return fail(DownloadError::stopped());
            read[k].tagged = tagged[k];
            auto piece = pieces.open(k);
            if (!piece)
                continue;
            const double stated = static_cast<double>(track.media_segments[k].micros) / 1e6;
            auto head = read_piece_head(job.files, piece->first, piece->second, stop, stated);
            if (!head)
                return fail(std::move(head.error()));
            parts[k] = std::move(head->parts);
            read[k].head = head->own;
            read[k].clock = head->clock;
            read[k].counted = head->clock && media::is_packed_audio(head->format);
            formats[k] = std::move(head->format);
            spots[k] = std::move(piece->second);
            for (const PackedStretch& stretch : head->frames) {
                if (stretch.shape)
                    shapes[k].emplace_back(*stretch.shape, stretch.span.end - stretch.span.start);
            }
            if (head->own && !head->frames.empty() && head->frames.back().shape) {
                read[k].ends_in = head->own;
                read[k].ends_in->shape = head->frames.back().shape;
            }
        }
    }
    // A piece whose clock jumps inside it is seen as its parts, each on its
    // own clock: a run may start at any of them. Each part's piece, and its
    // bytes before the part.
    std::vector<PieceSeen> seen_parts;
    std::vector<std::pair<std::size_t, std::uint64_t>> part_at;
    for (std::size_t k = 0; k < count; ++k) {
        if (parts[k].empty()) {
            seen_parts.push_back(read[k]);
            part_at.emplace_back(k, 0);
            continue;
        }
        for (std::size_t p = 0; p < parts[k].size(); ++p) {
            PieceSeen part = read[k];
            part.tagged = read[k].tagged && p == 0;
            part.clock = parts[k][p].clock;
            seen_parts.push_back(part);
            part_at.emplace_back(k, parts[k][p].at);
        }
    }
    const std::vector<RunStartAt> starts = run_starts(seen_parts);
    std::vector<FoundRun> found;
    std::vector<std::uint64_t> within;
    for (std::size_t r = 0; r < starts.size(); ++r) {
        const auto [first, bytes_in] = part_at[starts[r].piece];
        const std::size_t next = r + 1 < starts.size() ? part_at[starts[r + 1].piece].first : count;
        within.push_back(bytes_in);
        FoundRun run{RunSeen{first, std::nullopt, {}}, read[first].head, spots[first],
                     formats[first]};
        for (std::size_t k = first; k < next; ++k)
            run.seen.frames.insert(run.seen.frames.end(), shapes[k].begin(), shapes[k].end());
        found.push_back(std::move(run));
    }

    // Each kind of head met, and what the tool made of it (heads_to_ask).
    std::vector<RunSeen> own;
    for (const FoundRun& run : found)
        own.push_back({run.seen.first, run.own, run.seen.frames});
    const std::vector<HeadAsk> asks = heads_to_ask(own);
    std::vector<std::pair<media::RunHead, media::RunHead>> told;
    for (std::size_t r = 0; r < found.size(); ++r) {
        FoundRun& run = found[r];
        if (asks[r].from == HeadFrom::own) {
            run.seen.head = run.own;
            continue;
        }
        if (asks[r].from == HeadFrom::like) {
            run.seen.head = found[asks[r].like].seen.head;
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
        if (head_tells_apart(run.own))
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
    auto planned = plan_runs(seen, count);
    if (planned) {
        planned->seconds = pieces_seconds(seen_parts);
        if (std::ranges::any_of(within, [](std::uint64_t bytes) { return bytes != 0; }))
            planned->within = std::move(within);
        for (const RunSeen& run : seen)
            planned->heads.push_back(run.head);
    }
    return planned;
}

}  // namespace rurov::download
