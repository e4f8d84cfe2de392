#include "stream_join.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <exception>
#include <system_error>

#include "runner_paths.hpp"
#include "rurov/media/input_format.hpp"
#include "rurov/media/media_head.hpp"
#include "rurov/platform/fan_out.hpp"
#include "rurov/platform/own_files.hpp"
#include "rurov/platform/process.hpp"
#include "stream_copy.hpp"
#include "work_folder.hpp"

namespace rurov::download {
namespace {

using platform::UniqueFd;

// Bytes copied per step of the join; the token is looked at before each.
constexpr std::size_t kJoinBlock = 4 * 1024 * 1024;

constexpr std::string_view kNotMedia =
    "Скачанный поток не читается как видео или звук: его байты не похожи ни на один известный "
    "контейнер";

// Appends the whole of `in` to `out` at `offset` (its end), in blocks, the
// kernel copying where it can. Every copied byte goes to `stage_done`.
Status<DownloadError> append_piece(FileOps& files, int in, int out, std::uint64_t& offset,
                                   core::JobProgress& progress, const std::stop_token& stop) {
    for (std::uint64_t from = 0;;) {
        if (stop.stop_requested())
            return fail(DownloadError::stopped());
        auto copied = files.copy_at(in, from, out, offset, kJoinBlock);
        if (!copied)
            return fail(download_error_from_io(copied.error()));
        if (*copied == 0)
            return {};
        from += *copied;
        offset += *copied;
        progress.stage_done.fetch_add(*copied);
    }
}

// The bytes of the ID3v2 tags that start the piece of `size` bytes at `at`
// in `in`, when packed audio follows them (or nothing does); 0 when
// none starts it, a tag does not end inside the piece, or something else
// follows: those bytes are kept, as no audio may be lost to a tag that
// claims too much.
std::uint64_t leading_tags(FileOps& files, int in, std::uint64_t at, std::uint64_t size) {
    const std::uint64_t tags = id3v2_tags_at(files, in, at, size);
    if (tags == 0 || tags == size)
        return tags;
    const auto next = read_bytes_at(
        files, in, at + tags, static_cast<std::size_t>(std::min<std::uint64_t>(size - tags, 16)));
    return media::is_packed_audio(media::head_container(next)) ? tags : 0;
}

// The most bytes of a piece's leading tags read for its timestamp.
constexpr std::uint64_t kMostTagBytes = 64 << 10;

// Keeps what joining learnt of packed-audio `pieces` beside `track_file`,
// synced.
Status<DownloadError> keep_packed_pieces(FileOps& files, const std::filesystem::path& track_file,
                                         std::span<const PackedPiece> pieces) {
    auto opened = make_empty_file(files, packed_pieces_path(track_file));
    if (!opened)
        return fail(download_error_from_io(opened.error()));
    UniqueFd out = std::move(*opened);
    const std::string text = packed_pieces_text(pieces);
    if (auto written = write_all_at(files, out.get(), text, 0); !written)
        return fail(download_error_from_io(written.error()));
    if (auto synced = files.sync(out.get()); !synced)
        return fail(download_error_from_io(synced.error()));
    return detail::close_checked(out);
}

// Moves the run's own file held at `fd` from `from` onto `to`, never what
// another file planted at either name is: planted_error where `from` does
// not hold it as its one name, or `to` does not once it is moved (what
// stands there then goes).
Status<DownloadError> move_held(FileOps& files, int fd, const std::filesystem::path& from,
                                const std::filesystem::path& to) {
    if (!platform::is_own_file(fd) || !platform::still_names(AT_FDCWD, from, fd))
        return fail(planted_error(from));
    if (auto moved = files.rename_replace(from, to); !moved)
        return fail(download_error_from_io(moved.error()));
    if (!platform::still_names(AT_FDCWD, to, fd)) {
        (void)files.remove(to);
        return fail(planted_error(to));
    }
    return {};
}

// The file just written at `out` (synced), held to be read, `out` closed
// with its errors told.
Result<UniqueFd, DownloadError> hold_written(UniqueFd& out) {
    auto held = reopened_for_tools(out.get());
    if (!held)
        return held;
    if (auto closed = detail::close_checked(out); !closed)
        return fail(std::move(closed.error()));
    return held;
}

// Writes the joined packed audio of `job`, held at `joined` (`size`
// bytes), to its track file without each piece's leading ID3v2 tags, and
// holds that file; none (nothing written) when the joined file is not
// packed audio or does not add up to its pieces.
Result<std::optional<UniqueFd>, DownloadError> write_untagged(FileOps& files, const JoinJob& job,
                                                              int joined, std::uint64_t size,
                                                              const std::stop_token& stop) {
    std::uint64_t pieces = 0;
    for (const std::uint64_t piece : job.piece_sizes)
        pieces += piece;
    if (job.piece_sizes.empty() || pieces != size)
        return std::optional<UniqueFd>();
    if (!media::is_packed_audio(input_format_at(files, joined)))
        return std::optional<UniqueFd>();

    auto untagged = job.track_file;
    untagged += ".untagged";
    auto opened = make_empty_file(files, untagged);
    if (!opened)
        return fail(download_error_from_io(opened.error()));
    UniqueFd out = std::move(*opened);
    std::uint64_t at = 0;
    std::uint64_t offset = 0;
    std::vector<PackedPiece> learnt;
    for (const std::uint64_t piece : job.piece_sizes) {
        const std::uint64_t tags = leading_tags(files, joined, at, piece);
        // The timestamp tag places the piece's sound beside the picture
        // where the stream's runs are laid end to end.
        std::optional<std::uint64_t> timestamp;
        if (tags != 0) {
            timestamp = media::packed_audio_timestamp(read_bytes_at(
                files, joined, at,
                static_cast<std::size_t>(std::min<std::uint64_t>(tags, kMostTagBytes))));
        }
        learnt.push_back({piece - tags, timestamp});
        if (auto copied =
                detail::copy_in(files, joined, at + tags, out.get(), offset, piece - tags, stop);
            !copied) {
            return fail(std::move(copied.error()));
        }
        at += piece;
    }
    if (auto synced = files.sync(out.get()); !synced)
        return fail(download_error_from_io(synced.error()));
    auto held = hold_written(out);
    if (!held)
        return fail(std::move(held.error()));
    // The pieces are kept beside the track before it stands, so a track
    // never stands without them.
    if (auto kept = keep_packed_pieces(files, job.track_file, learnt); !kept)
        return fail(std::move(kept.error()));
    if (auto moved = move_held(files, held->get(), untagged, job.track_file); !moved)
        return fail(std::move(moved.error()));
    // The joining file, complete, would be the track again after a crash
    // before this point; it goes once the track file stands.
    (void)files.remove(job.joining_file);
    return std::optional(std::move(*held));
}

Result<UniqueFd, DownloadError> join_one(FileOps& files, const JoinJob& job,
                                         core::JobProgress& progress, const std::stop_token& stop) {
    const auto existing = plain_file_size(files, job.joining_file);
    const bool resume = existing && *existing != 0;
    auto opened = files.open(job.joining_file, O_WRONLY | O_CREAT, 0644);
    if (!opened)
        return fail(download_error_from_io(opened.error()));
    UniqueFd out = std::move(*opened);
    std::uint64_t offset = existing.value_or(0);

    for (const auto& piece : job.pieces) {
        // A piece whose file is gone was appended by the interrupted join
        // (or by the run as its pieces came); so was one whose name holds
        // anything but a plain file with one name (a pipe, a link someone
        // left there), which is no piece file of the run's.
        if (resume && !plain_file_size(files, piece))
            continue;
        auto in = files.open(piece, O_RDONLY);
        if (!in)
            return fail(download_error_from_io(in.error()));
        if (auto copied = append_piece(files, in->get(), out.get(), offset, progress, stop);
            !copied)
            return fail(std::move(copied.error()));
        in->reset();
        // The bytes are in the joining file before the piece goes, which is
        // what lets an interrupted join be repaired from the piece records.
        if (auto removed = files.remove(piece); !removed)
            return fail(download_error_from_io(removed.error()));
    }
    if (auto synced = files.sync(out.get()); !synced)
        return fail(download_error_from_io(synced.error()));
    // Held from here on: what is moved onto the track's name, and read
    // after, is the file joined, whatever is put at either name.
    auto held = hold_written(out);
    if (!held)
        return held;
    auto untagged = write_untagged(files, job, held->get(), offset, stop);
    if (!untagged)
        return fail(std::move(untagged.error()));
    if (*untagged)
        return std::move(**untagged);
    if (auto moved = move_held(files, held->get(), job.joining_file, job.track_file); !moved)
        return fail(std::move(moved.error()));
    return held;
}

// ffprobe's report on every file, the files probed at the same time (each
// probe is mostly ffprobe's own start-up). The reports are judged in order by
// the caller, so the outcome is that of probing one after the other.
std::vector<Result<media::MediaProbe, media::FfmpegError>> probe_all(
    const std::filesystem::path& ffprobe, const std::vector<MediaFile>& files,
    const std::stop_token& stop) {
    std::vector<std::optional<Result<media::MediaProbe, media::FfmpegError>>> probes(files.size());
    // Every probe begins: each answers the stop itself.
    platform::FanOut fan_out(files.empty() ? 0 : files.size() - 1);
    (void)fan_out.run(files.size(), [&](std::size_t i) {
        probes[i] = media::probe_media(ffprobe, tool_path(files[i]), files[i].format, stop);
    });
    std::vector<Result<media::MediaProbe, media::FfmpegError>> out;
    for (auto& probe : probes)
        out.push_back(std::move(*probe));
    return out;
}

}  // namespace

Result<std::vector<UniqueFd>, DownloadError> join_track_pieces(std::span<const JoinJob> jobs,
                                                               core::JobProgress& progress,
                                                               std::stop_token stop,
                                                               FileOps& files) {
    try {
        std::vector<UniqueFd> held;
        for (const auto& job : jobs) {
            auto joined = join_one(files, job, progress, stop);
            if (!joined)
                return fail(std::move(joined.error()));
            held.push_back(std::move(*joined));
        }
        return held;
    } catch (const std::exception&) {
        // std::bad_alloc and the like, whose words are English.
        return fail(DownloadError::write("не удалось склеить части файла"));
    }
}

Result<UniqueFd, DownloadError> reopened_for_tools(int fd) {
    UniqueFd again(
        ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!again)
        return fail(download_error_from_io(std::error_code(errno, std::system_category())));
    auto lifted = platform::lift_for_tools(std::move(again));
    if (!lifted) {
        return fail(
            download_error_from_io(std::error_code(lifted.error().code, std::system_category())));
    }
    return std::move(*lifted);
}

std::vector<std::vector<std::uint64_t>> piece_sizes(const JobContext& context,
                                                    std::span<const StreamTrack> tracks) {
    std::vector<std::vector<std::uint64_t>> sizes(tracks.size());
    std::size_t total = 0;
    for (const auto& track : tracks)
        total += track.piece_count();
    const auto records = context.repository->segments(context.task_id);
    if (!records || records->size() != total)
        return sizes;
    std::size_t at = 0;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const std::size_t end = at + tracks[t].piece_count();
        for (; at < end; ++at) {
            const core::SegmentRecord& record = (*records)[at];
            if (!record.done) {
                sizes[t].clear();
                at = end;
                break;
            }
            sizes[t].push_back(record.bytes_done);
        }
    }
    return sizes;
}

std::optional<std::vector<PackedPiece>> packed_pieces(FileOps& files,
                                                      const std::filesystem::path& track_file,
                                                      std::size_t count) {
    // A line is some 30 bytes: far less than a million pieces take.
    constexpr std::uint64_t kMostBytes = 32 << 20;
    // Opened once, its size asked of what was opened.
    auto in = files.open(packed_pieces_path(track_file), O_RDONLY | O_NONBLOCK);
    if (!in || !platform::is_own_file(in->get()))
        return std::nullopt;
    const auto size = platform::held_size(in->get());
    if (!size || *size > kMostBytes)
        return std::nullopt;
    const auto bytes = read_bytes_at(files, in->get(), 0, static_cast<std::size_t>(*size));
    auto pieces = read_packed_pieces(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!pieces || pieces->size() != count)
        return std::nullopt;
    return pieces;
}

std::filesystem::path packed_pieces_path(const std::filesystem::path& track_file) {
    auto path = track_file;
    path += ".pieces";
    return path;
}

std::string packed_pieces_text(std::span<const PackedPiece> pieces) {
    std::string text;
    for (const PackedPiece& piece : pieces) {
        text += std::to_string(piece.bytes) + ' ' +
                (piece.timestamp ? std::to_string(*piece.timestamp) : std::string("-")) + '\n';
    }
    return text;
}

std::optional<std::vector<PackedPiece>> read_packed_pieces(std::string_view text) {
    // A whole number in decimal, the whole of `word`.
    const auto number = [](std::string_view word) -> std::optional<std::uint64_t> {
        std::uint64_t out = 0;
        const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
        if (word.empty() || ec != std::errc() || end != word.data() + word.size())
            return std::nullopt;
        return out;
    };
    std::vector<PackedPiece> pieces;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        if (newline == std::string_view::npos)
            return std::nullopt;
        const std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline + 1);
        const auto space = line.find(' ');
        if (space == std::string_view::npos)
            return std::nullopt;
        const auto bytes = number(line.substr(0, space));
        const std::string_view stamp = line.substr(space + 1);
        const auto timestamp = stamp == "-" ? std::nullopt : number(stamp);
        if (!bytes || (stamp != "-" && (!timestamp || *timestamp >= std::uint64_t{1} << 33)))
            return std::nullopt;
        pieces.push_back({*bytes, timestamp});
    }
    return pieces;
}

TrackLayout layout_of(const StreamTrack& track, const MediaFile& file) {
    if (track.init_segment)
        return TrackLayout::fmp4;
    return media::is_packed_audio(file.format) ? TrackLayout::packed : TrackLayout::ts;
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

Result<JoinedTracks, DownloadError> join_tracks(const JobRun& job,
                                                std::span<const StreamTrack> tracks,
                                                std::span<const std::vector<std::uint64_t>> sizes,
                                                std::vector<TrackRuns>& runs) {
    const JobContext& context = job.context;
    const media::ToolPaths& tools = job.tools;
    FileOps& files = job.files;
    const std::filesystem::path& work_dir = job.work_dir;

    std::uint64_t join_total = 0;
    std::uint64_t join_done = 0;
    std::vector<std::filesystem::path> track_files;
    std::vector<JoinJob> joins;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const auto& track = tracks[t];
        auto file = track_path(work_dir, t, track.extension);
        track_files.push_back(file);
        // Joined already only as a plain file with one name, as the resume
        // took it; anything else there goes, and the track is joined anew.
        if (const auto size = plain_file_size(files, file)) {
            join_total += *size;
            join_done += *size;
            continue;
        }
        (void)files.remove(file);
        JoinJob join;
        join.track_file = std::move(file);
        join.joining_file = track_joining_path(work_dir, t, track.extension);
        if (const auto size = plain_file_size(files, join.joining_file)) {
            join_total += *size;
            join_done += *size;
        }
        for (std::size_t k = 0; k < track.piece_count(); ++k) {
            auto piece = part_path(work_dir, t, k);
            if (const auto size = plain_file_size(files, piece))
                join_total += *size;
            join.pieces.push_back(std::move(piece));
        }
        if (!track.init_segment)
            join.piece_sizes = sizes[t];
        joins.push_back(std::move(join));
    }

    core::JobProgress& progress = *context.progress;
    progress.stage_done.store(0);
    progress.stage_total.store(join_total);
    progress.set_stage(core::JobStage::join);
    progress.stage_done.fetch_add(join_done);
    auto joined = join_track_pieces(joins, progress, context.token, files);
    if (!joined)
        return fail(std::move(joined.error()));

    // What each track holds is read here once, from its bytes, and goes
    // with it to every tool that reads it. Each is held, from when it was
    // made where it was joined now: what is read of it here and by every
    // tool is that file, whatever is put at its name later.
    std::vector<UniqueFd> held;
    std::vector<MediaFile> media_files;
    std::size_t next_joined = 0;
    for (const auto& file : track_files) {
        if (next_joined < joins.size() && joins[next_joined].track_file == file) {
            held.push_back(std::move((*joined)[next_joined++]));
        } else {
            auto opened = hold_plain_file(files, file);
            if (!opened)
                return fail(std::move(opened.error()));
            held.push_back(std::move(*opened));
        }
        const int fd = held.back().get();
        MediaFile media{file, input_format_at(files, fd), platform::descriptor_path(fd)};
        if (media.format.empty()) {
            const bool empty = platform::held_size(fd) == 0;
            (void)files.remove(file);
            if (empty)
                return fail(DownloadError::incomplete("в собранном файле нет ни видео, ни звука"));
            // Bytes of no container (an error page, a playlist) come the same
            // way again: refused at once, never a passing fault to retry.
            return fail(DownloadError::other(std::string(kNotMedia)));
        }
        media_files.push_back(std::move(media));
    }

    JoinedTracks out;
    std::optional<double>& duration = out.duration;
    std::vector<std::optional<media::MediaProbe>> reports(track_files.size());
    if (tools.ffprobe) {
        auto probes = probe_all(*tools.ffprobe, media_files, context.token);
        for (std::size_t i = 0; i < media_files.size(); ++i) {
            const auto& file = media_files[i].path;
            const auto& probe = probes[i];
            if (!probe) {
                if (probe.error().kind == media::FfmpegError::Kind::cancelled)
                    return fail(DownloadError::stopped());
                if (probe.error().kind == media::FfmpegError::Kind::spawn)
                    continue;
                (void)files.remove(file);
                return fail(DownloadError::incomplete(
                    "часть потока повреждена, файл не читается как видео или звук (" +
                    probe.error().text() + ")"));
            }
            if (probe->streams.empty()) {
                (void)files.remove(file);
                return fail(DownloadError::incomplete("в собранном файле нет ни видео, ни звука"));
            }
            if (probe->duration && !std::isnan(*probe->duration)) {
                duration = duration ? std::max(*duration, *probe->duration) : *probe->duration;
            }
            reports[i] = std::move(*probes[i]);
        }
    }

    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const TrackLayout layout = layout_of(tracks[t], media_files[t]);
        // Packed audio's pieces, as its joining kept them, are read here
        // once for every step after.
        std::optional<std::vector<PackedPiece>> pieces;
        if (layout == TrackLayout::packed)
            pieces = packed_pieces(files, media_files[t].path, tracks[t].media_segments.size());
        out.tracks.push_back({&tracks[t], std::move(media_files[t]), std::move(held[t]), layout,
                              sizes[t], std::move(reports[t]), std::move(runs[t]),
                              std::move(pieces)});
    }
    return out;
}

}  // namespace rurov::download
