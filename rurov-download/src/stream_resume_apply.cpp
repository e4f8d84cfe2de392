#include "stream_resume_apply.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include "runner_paths.hpp"
#include "rurov/platform/own_files.hpp"
#include "stream_copy.hpp"
#include "stream_kept.hpp"
#include "sync_ledger.hpp"
#include "work_folder.hpp"

namespace rurov::download::detail {
namespace {

DownloadError io_error(const std::error_code& ec) {
    return download_error_from_io(ec);
}

// Copies the kept beginning of piece file `piece` that a killed run left in
// the joining file, `bytes` at `base`, into the piece's ".tmp" file. Returns
// the handle that the copy's sync goes through: once that sync and the
// piece's note are lasting (and the folder is synced), the joining file may
// be cut before it.
Result<platform::UniqueFd, DownloadError> keep_out_of_joining(FileOps& files,
                                                              const std::filesystem::path& joining,
                                                              const std::filesystem::path& piece,
                                                              std::uint64_t base,
                                                              std::uint64_t bytes) {
    auto in = files.open(joining, O_RDONLY);
    if (!in)
        return fail(io_error(in.error()));
    auto out = make_empty_file(files, piece_tmp_path(piece));
    if (!out)
        return fail(io_error(out.error()));
    std::uint64_t end = 0;
    if (auto copied = copy_in(files, in->get(), base, out->get(), end, bytes); !copied)
        return fail(std::move(copied.error()));
    return std::move(*out);
}

// Takes the kept beginnings that `plan` moves out of the joining files into
// their ".tmp" files, and the whole pieces into their piece files, and makes
// them lasting with the notes of their tracks in one round of syncs (the
// copies, the tracks' record files and the folder, all at once). A piece
// that cannot be moved keeps nothing; when the round fails, no piece keeps
// what it was to be moved with.
void move_out_of_joining(FileOps& files, StreamResumePlan& plan,
                         std::span<const StreamPiece> pieces, std::span<const StreamTrack> tracks,
                         const std::filesystem::path& work_dir) {
    const auto moving = [&plan](std::size_t t) { return !plan.tracks[t].moves.empty(); };
    SyncLedger ledger(work_dir);
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const auto joining = track_joining_path(work_dir, t, tracks[t].extension);
        for (const JoiningMove& m : plan.tracks[t].moves) {
            const std::filesystem::path& piece = pieces[m.piece].path;
            auto kept = keep_out_of_joining(files, joining, piece, m.base, m.bytes);
            if (!kept || (m.whole && !files.rename_replace(piece_tmp_path(piece), piece))) {
                plan.pieces[m.piece] = PieceResume::forgotten();
                continue;
            }
            ledger.written(std::move(*kept));
        }
    }
    if (std::ranges::all_of(plan.tracks, [](const TrackResume& t) { return t.moves.empty(); }))
        return;
    // The record file of each track that moves: the notes of every piece of
    // it that keeps a beginning, where it is kept from now on.
    KeptRecords notes(files, pieces);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (moving(pieces[i].number / kTrackStride) && plan.pieces[i].kept > 0)
            notes.set(i, plan.pieces[i].note);
    }
    auto written = notes.write_changed();
    bool lasting = written.has_value();
    if (lasting) {
        for (platform::UniqueFd& fd : *written)
            ledger.written(std::move(fd));
        ledger.moved();
        auto round = ledger.take([](std::size_t) { return -1; });
        lasting = round && (*round)->sync(files);
    }
    if (!lasting) {
        for (const TrackResume& track : plan.tracks) {
            for (const JoiningMove& m : track.moves)
                plan.pieces[m.piece] = PieceResume::forgotten();
        }
    }
}

}  // namespace

LeftBehind gather_left(std::vector<core::SegmentRecord> records,
                       std::span<const StreamPiece> pieces, std::span<const StreamTrack> tracks,
                       const std::filesystem::path& work_dir) {
    std::unordered_map<std::string, std::uint64_t> sizes;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(work_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (const auto size = platform::own_size_at(AT_FDCWD, it->path()))
            sizes.emplace(it->path().filename().native(), *size);
    }
    const auto size_of = [&](const std::filesystem::path& path) -> std::optional<std::uint64_t> {
        const auto it = sizes.find(path.filename().native());
        return it == sizes.end() ? std::nullopt : std::optional(it->second);
    };
    LeftBehind left;
    left.records = std::move(records);
    bool keeps = false;
    std::vector<bool> legacy(pieces.size(), false);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        left.pieces.push_back(
            {size_of(pieces[i].path), size_of(piece_tmp_path(pieces[i].path)), std::nullopt});
        if (i < left.records.size() && !left.records[i].done && left.records[i].bytes_done > 0) {
            keeps = true;
            legacy[i] = size_of(legacy_note_path(pieces[i].path)).has_value();
        }
    }
    if (keeps) {
        auto notes = read_kept_notes(pieces, legacy);
        for (std::size_t i = 0; i < pieces.size(); ++i)
            left.pieces[i].note = std::move(notes[i]);
    }
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        left.tracks.push_back({size_of(track_path(work_dir, t, tracks[t].extension)).has_value(),
                               size_of(track_joining_path(work_dir, t, tracks[t].extension))});
    }
    return left;
}

bool writes_on(const LeftBehind& left) {
    for (const LeftTrack& track : left.tracks) {
        if (track.joining_size)
            return true;
    }
    for (const core::SegmentRecord& r : left.records) {
        if (!r.done && r.bytes_done > 0)
            return true;
    }
    return false;
}

Status<DownloadError> apply_resume(const JobContext& context, FileOps& files,
                                   StreamResumePlan& plan, std::span<const StreamPiece> pieces,
                                   std::span<const StreamTrack> tracks,
                                   const std::filesystem::path& work_dir) {
    const std::vector<core::SegmentRecord> fresh = fresh_segment_records(pieces);
    if (plan.afresh) {
        if (auto stored = context.repository->replace_segments(context.task_id, fresh); !stored)
            return fail(DownloadError::database(std::move(stored.error())));
        for (std::size_t t = 0; t < tracks.size(); ++t) {
            (void)files.remove(track_path(work_dir, t, tracks[t].extension));
            (void)files.remove(track_joining_path(work_dir, t, tracks[t].extension));
        }
        return {};
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        PieceResume& p = plan.pieces[i];
        const auto tmp = piece_tmp_path(pieces[i].path);
        if (p.from == KeptFrom::piece_file && !files.rename_replace(pieces[i].path, tmp))
            p = PieceResume::forgotten();
        if (p.trim) {
            auto fd = files.open(tmp, O_WRONLY);
            if (!fd || !files.set_length(fd->get(), p.kept))
                p = PieceResume::forgotten();
        }
    }
    // What the joining files hold past their cut is taken out first.
    move_out_of_joining(files, plan, pieces, tracks, work_dir);
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const TrackResume& track = plan.tracks[t];
        const auto joining = track_joining_path(work_dir, t, tracks[t].extension);
        if (track.cut_to) {
            auto fd = files.open(joining, O_WRONLY);
            if (!fd)
                return fail(io_error(fd.error()));
            // A file that has that length already is left as it is: fusefat
            // refuses every length it would not shrink to.
            const auto size = files.size_of(fd->get());
            if (!size)
                return fail(io_error(size.error()));
            if (*size != *track.cut_to) {
                if (auto cut = files.set_length(fd->get(), *track.cut_to); !cut)
                    return fail(io_error(cut.error()));
                if (auto synced = files.sync(fd->get()); !synced)
                    return fail(io_error(synced.error()));
            }
        } else if (track.remove_joining || !track.joined) {
            // Also whatever stands at the name that is not a joining file
            // of the run's (a pipe, a second name of another file).
            (void)files.remove(joining);
        }
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const PieceResume& p = plan.pieces[i];
        if (p.forget) {
            with_store_retry(context, fresh[i]);
        } else if (p.whole && p.settle) {
            // In the cut joining file, or in its piece file, lasting by now.
            core::SegmentRecord record = fresh[i];
            record.bytes_done = p.size;
            record.done = true;
            with_store_retry(context, record);
        }
    }
    return {};
}

}  // namespace rurov::download::detail
