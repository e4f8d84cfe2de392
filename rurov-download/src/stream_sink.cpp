#include "stream_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "runner_paths.hpp"
#include "stream_copy.hpp"
#include "work_folder.hpp"

namespace rurov::download::detail {
namespace {

DownloadError io_error(const std::error_code& ec) {
    return download_error_from_io(ec);
}

// A piece whose length differs from the one an earlier attempt had.
DownloadError changed_between_attempts(std::uint64_t now, std::uint64_t before) {
    return DownloadError::incomplete("часть изменилась на сервере между попытками (" +
                                     std::to_string(now) + " байт вместо " +
                                     std::to_string(before) + ")");
}

// A second handle of `fd`, so that a sync can outlive the first.
Result<platform::UniqueFd, DownloadError> second_handle(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return fail(io_error({errno, std::system_category()}));
    return platform::UniqueFd(copy);
}

Status<DownloadError> remove_if_there(FileOps& files, const std::filesystem::path& path) {
    if (auto removed = files.remove(path);
        !removed && removed.error() != std::errc::no_such_file_or_directory) {
        return fail(io_error(removed.error()));
    }
    return {};
}

}  // namespace

PieceSink::PieceSink(FileOps& files, std::span<const StreamPiece> pieces, bool append,
                     Recorder record, std::size_t held_limit)
    : files_(files),
      pieces_(pieces),
      append_(append),
      record_(std::move(record)),
      held_limit_(held_limit),
      file_pacer_(writeback_kick()),
      state_(pieces.size()),
      ledger_(pieces.empty() ? std::filesystem::path() : pieces.front().path.parent_path()),
      notes_(files, pieces) {}

PieceSink::~PieceSink() = default;

// The writeback waits for the disk's queue, for seconds on a busy disk: it
// is started on the syncer's thread, never on the transfers'.
WritebackPacer::Kick PieceSink::writeback_kick() {
    return [this](int fd) { syncer_.start_writeback(files_, fd); };
}

void PieceSink::add_track(std::size_t end, std::filesystem::path joining) {
    const std::size_t first = tracks_.empty() ? 0 : tracks_.back().end;
    TrackState& track = tracks_.emplace_back();
    track.end = end;
    track.joining = std::move(joining);
    track.pacer = std::make_unique<WritebackPacer>(writeback_kick());
    track.next = first;
    track.chain = first;
}

void PieceSink::set_track(std::size_t t, std::size_t first_missing, std::uint64_t bytes) {
    TrackState& track = tracks_[t];
    track.next = first_missing;
    track.offset = bytes;
    track.chain = first_missing;
    track.chain_end = bytes;
}

void PieceSink::mark_ready(std::size_t index, std::uint64_t size) {
    state_[index].ready = true;
    state_[index].size = size;
}

void PieceSink::mark_stale(std::size_t index) {
    state_[index].stale = true;
}

void PieceSink::resume_from(std::size_t index, std::uint64_t bytes, KeptNote note) {
    state_[index].kept = bytes;
    state_[index].kept_in_joining = note.in_joining;
    state_[index].version = note.version;
    state_[index].recorded = bytes;
    notes_.set(index, std::move(note), true);
}

void PieceSink::set_version(std::size_t index, PieceVersion version) {
    state_[index].version = std::move(version);
}

Result<std::string, DownloadError> PieceSink::read_kept(std::size_t index) {
    const std::uint64_t size = state_[index].kept;
    const bool in_joining = state_[index].kept_in_joining;
    std::string out;
    if (size == 0)
        return out;
    auto in = files_.open(
        in_joining ? tracks_[track_of(index)].joining : piece_tmp_path(pieces_[index].path),
        O_RDONLY);
    if (!in)
        return fail(download_error_from_read(in.error()));
    const std::uint64_t from = in_joining ? joining_base(index) : 0;
    const auto bytes = read_bytes_at(files_, in->get(), from, static_cast<std::size_t>(size));
    if (bytes.size() != size)
        return fail(download_error_from_read(std::make_error_code(std::errc::io_error)));
    out.assign(bytes.begin(), bytes.end());
    return out;
}

// The piece starts over: what it kept is given up, and its record says so
// before any of its bytes is written again.
void PieceSink::give_up_kept(std::size_t index) {
    // A round in flight stores none of the beginning's records either.
    ++state_[index].generation;
    ledger_.forget_kept(index);
    notes_.clear(index);
    state_[index].noted_where.reset();
    if (state_[index].kept == 0 && state_[index].recorded == 0)
        return;
    state_[index].kept = 0;
    state_[index].kept_in_joining = false;
    state_[index].recorded = 0;
    if (record_)
        record_(index, 0, false);
}

// Piece `index` is in the joining file: recorded after the next sync of it,
// once an older file of it is gone.
Status<DownloadError> PieceSink::joined(std::size_t index, std::uint64_t size) {
    if (state_[index].stale) {
        if (auto removed = remove_if_there(files_, pieces_[index].path); !removed)
            return removed;
        state_[index].stale = false;
    }
    if (record_) {
        ledger_.record({index, size, true, state_[index].generation});
        ledger_.joining_written(track_of(index));
        if (state_[index].kept > 0 || state_[index].recorded > 0) {
            notes_.clear(index);
            ledger_.remove_after(legacy_note_path(pieces_[index].path));
        }
    }
    state_[index].kept = 0;
    state_[index].recorded = 0;
    return {};
}

Chunk PieceSink::take_chunk() {
    if (spare_.empty())
        return std::make_unique_for_overwrite<char[]>(kPieceChunkBytes);
    Chunk chunk = std::move(spare_.back());
    spare_.pop_back();
    return chunk;
}

void PieceSink::give_chunk(Chunk chunk) {
    if (chunk)
        spare_.push_back(std::move(chunk));
}

// Gives a held chunk back once: a write that failed half-way through a
// piece's held chunks leaves those already given back empty, so that
// dropping the piece then counts only the rest.
void PieceSink::give_back(Held& held) {
    if (!held.data)
        return;
    give_chunk(std::move(held.data));
    held_bytes_ -= kPieceChunkBytes;
}

std::size_t PieceSink::track_of(std::size_t index) const {
    std::size_t t = 0;
    while (index >= tracks_[t].end)
        ++t;
    return t;
}

// Where piece `index` starts in its track's joining file, when every piece
// before it has its place there.
std::uint64_t PieceSink::joining_base(std::size_t index) const {
    const std::size_t t = track_of(index);
    return index < tracks_[t].chain ? state_[index].base : tracks_[t].chain_end;
}

Status<DownloadError> PieceSink::open_joining(std::size_t t) {
    TrackState& track = tracks_[t];
    if (track.out)
        return {};
    auto opened = files_.open(track.joining, O_WRONLY | O_CREAT, 0644);
    if (!opened)
        return fail(open_refusal(track.joining, opened.error()));
    track.out = std::move(*opened);
    return {};
}

// Writes the held chunks of `slot` at `offset` on, in order, and gives them
// back.
Status<DownloadError> PieceSink::release_held(Slot& slot, int fd, WritebackPacer& pacer,
                                              std::uint64_t offset) {
    slot.writer.emplace(files_, pacer);
    slot.writer->start(fd, offset);
    for (Held& h : slot.held) {
        if (auto w = slot.writer->take({h.data.get(), h.size}); !w)
            return fail(io_error(w.error()));
        give_back(h);
    }
    slot.held.clear();
    return {};
}

// Writes what the slot's writer holds back: every byte put is then in the
// file. On a failure those bytes are given up.
Status<DownloadError> PieceSink::flush_slot(Slot& slot) {
    if (!slot.writer)
        return {};
    if (auto flushed = slot.writer->flush(); !flushed) {
        slot.written -= slot.writer->drop();
        return fail(io_error(flushed.error()));
    }
    return {};
}

// The piece goes on in track t's joining file from `base` on, starting with
// what it held.
Status<DownloadError> PieceSink::to_joining(std::size_t t, Slot& slot, std::uint64_t base) {
    if (auto opened = open_joining(t); !opened)
        return opened;
    auto written = slot.where == Where::spill
                       ? unspill(slot, tracks_[t].out.get(), *tracks_[t].pacer, base)
                       : release_held(slot, tracks_[t].out.get(), *tracks_[t].pacer, base);
    if (!written)
        return written;
    slot.where = Where::direct;
    slot.base = base;
    return {};
}

// The piece goes on in its own ".tmp" file, starting with what it held.
Status<DownloadError> PieceSink::to_file(std::size_t index, Slot& slot) {
    auto opened = make_empty_file(files_, piece_tmp_path(pieces_[index].path));
    if (!opened)
        return fail(io_error(opened.error()));
    slot.file = std::move(*opened);
    slot.where = Where::file;
    return release_held(slot, slot.file.get(), file_pacer_, 0);
}

Status<DownloadError> PieceSink::open(std::size_t index, std::optional<std::uint64_t> size,
                                      bool go_on) {
    drop(index);
    if (!go_on)
        give_up_kept(index);
    const std::uint64_t from = state_[index].kept;
    Slot& slot = slots_[index];
    const std::size_t t = append_ ? track_of(index) : 0;
    if (append_ && size) {
        if (state_[index].size && *state_[index].size != *size && index < tracks_[t].chain) {
            // Later pieces were placed after the length it had.
            slots_.erase(index);
            return fail(changed_between_attempts(*size, *state_[index].size));
        }
        state_[index].size = size;
        if (auto placed = place(t); !placed)
            return placed;
    }
    if (from > 0 && !state_[index].kept_in_joining) {
        // Goes on in its own file after what it kept.
        auto opened = files_.open(piece_tmp_path(pieces_[index].path), O_WRONLY);
        if (!opened)
            return fail(io_error(opened.error()));
        slot.file = std::move(*opened);
        slot.where = Where::file;
        slot.written = from;
        slot.writer.emplace(files_, file_pacer_);
        slot.writer->start(slot.file.get(), from);
        return {};
    }
    if (!append_)
        return to_file(index, slot);
    if (index <= tracks_[t].chain) {
        const std::uint64_t base =
            index < tracks_[t].chain ? state_[index].base : tracks_[t].chain_end;
        auto may = may_start_at(t, base);
        if (!may)
            return fail(std::move(may.error()));
        if (!*may)
            return {};  // waits in memory for the pieces before it
        if (auto placed = to_joining(t, slot, base); !placed)
            return placed;
        slot.written = from;
        slot.writer->start(tracks_[t].out.get(), slot.base + from);
    }
    return {};
}

// Whether a piece may start writing at `base` in track t's joining file now.
// Past the file's end it may where the file system lets a file grow there
// (asked once per run, the first time a piece lies past the end). Where it
// does not (FAT through FUSE refuses a growing length and many writes that
// start past the end) the pieces go in in order, each from the file's end:
// one whose place lies further waits.
Result<bool, DownloadError> PieceSink::may_start_at(std::size_t t, std::uint64_t base) {
    if (grows_only_at_end_ == false)
        return true;
    if (auto opened = open_joining(t); !opened)
        return fail(std::move(opened.error()));
    const auto size = files_.size_of(tracks_[t].out.get());
    if (!size)
        return fail(io_error(size.error()));
    if (base <= *size)
        return true;
    return !spills();
}

// Whether the joining files' folder grows files only at their end: there
// waiting pieces go to the spill file.
bool PieceSink::spills() {
    if (!append_ || tracks_.empty())
        return false;
    if (!grows_only_at_end_)
        grows_only_at_end_ = files_.grows_only_at_end(tracks_.front().joining.parent_path());
    return *grows_only_at_end_;
}

// A piece that waits goes on outside memory: to the spill file where files
// grow only at their end, else to its own ".tmp" file.
Status<DownloadError> PieceSink::set_aside(std::size_t index, Slot& slot) {
    return spills() ? to_spill(slot) : to_file(index, slot);
}

// The piece goes on in the spill file, starting with what it held.
Status<DownloadError> PieceSink::to_spill(Slot& slot) {
    slot.where = Where::spill;
    for (Held& h : slot.held) {
        if (auto spilled = spill(slot, {h.data.get(), h.size}); !spilled)
            return spilled;
        give_back(h);
    }
    slot.held.clear();
    return {};
}

// The run's spill file.
std::filesystem::path PieceSink::spill_path() const {
    return pieces_.front().path.parent_path() / kSpillFileName;
}

// Appends `bytes` of the slot's piece to the spill file, made by this run
// and written through its one handle.
Status<DownloadError> PieceSink::spill(Slot& slot, std::span<const char> bytes) {
    if (!spill_) {
        auto made = make_empty_file(files_, spill_path());
        if (!made)
            return fail(io_error(made.error()));
        spill_ = std::move(*made);
        spill_end_ = 0;
    }
    // Where no piece has bytes there any more, the file is written over from
    // its start, so that it holds at most what waits at once (a FAT file
    // takes at most 4 GiB). It is never cut: fusefat refuses writes into a
    // file cut back to nothing.
    if (slot.spilled.empty() &&
        std::ranges::all_of(slots_, [](const auto& s) { return s.second.spilled.empty(); })) {
        spill_end_ = 0;
    }
    if (auto written = write_all_at(files_, spill_.get(), bytes, spill_end_); !written)
        return fail(io_error(written.error()));
    if (!slot.spilled.empty() &&
        slot.spilled.back().offset + slot.spilled.back().size == spill_end_) {
        slot.spilled.back().size += bytes.size();
    } else {
        slot.spilled.push_back({spill_end_, bytes.size()});
    }
    spill_end_ += bytes.size();
    return {};
}

// Copies what the slot's piece has in the spill file to `out` from `base`
// on; the piece goes on there after them.
Status<DownloadError> PieceSink::unspill(Slot& slot, int out, WritebackPacer& pacer,
                                         std::uint64_t base) {
    // Read through a handle opened now, after every byte it reads was
    // written: fusefat serves a handle the file as it was when the handle
    // was opened (a short read past that length, EPERM on a file then
    // empty), and the writing handle at times other bytes than it wrote.
    auto in = files_.open(spill_path(), O_RDONLY);
    if (!in)
        return fail(download_error_from_read(in.error()));
    Chunk buffer = take_chunk();
    std::uint64_t at = base;
    for (const Extent& e : slot.spilled) {
        for (std::uint64_t done = 0; done < e.size;) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(kPieceChunkBytes, e.size - done));
            auto read = files_.read_at(in->get(), {buffer.get(), want}, e.offset + done);
            if (!read && read.error() == std::errc::interrupted)
                continue;
            if (!read || *read == 0) {
                give_chunk(std::move(buffer));
                return fail(download_error_from_read(
                    read ? std::make_error_code(std::errc::io_error) : read.error()));
            }
            if (auto written = write_all_at(files_, out, {buffer.get(), *read}, at); !written) {
                give_chunk(std::move(buffer));
                return fail(io_error(written.error()));
            }
            done += *read;
            at += *read;
        }
    }
    give_chunk(std::move(buffer));
    pacer.wrote(out, at - base);
    slot.spilled.clear();
    slot.writer.emplace(files_, pacer);
    slot.writer->start(out, at);
    return {};
}

// Extends the run of placed pieces of track t over every piece whose size is
// known; a piece that waits in memory and now has its place goes there.
Status<DownloadError> PieceSink::place(std::size_t t) {
    TrackState& track = tracks_[t];
    while (track.chain < track.end && state_[track.chain].size) {
        const std::size_t i = track.chain;
        state_[i].base = track.chain_end;
        track.chain_end += *state_[i].size;
        ++track.chain;
        if (track.chain == track.end)
            break;
        auto it = slots_.find(track.chain);
        if (it == slots_.end() ||
            (it->second.where != Where::memory && it->second.where != Where::spill)) {
            continue;
        }
        auto may = may_start_at(t, track.chain_end);
        if (!may)
            return fail(std::move(may.error()));
        if (!*may)
            continue;
        if (auto placed = to_joining(t, it->second, track.chain_end); !placed)
            return placed;
    }
    return {};
}

Result<Chunk, DownloadError> PieceSink::put(std::size_t index, Chunk chunk, std::size_t size) {
    Slot& slot = slots_.at(index);
    if (size == 0)
        return chunk;
    if (slot.where == Where::memory) {
        if (held_bytes_ + kPieceChunkBytes <= held_limit_) {
            slot.held.push_back({std::move(chunk), size});
            held_bytes_ += kPieceChunkBytes;
            slot.written += size;
            return take_chunk();
        }
        if (auto moved = set_aside(index, slot); !moved)
            return fail(std::move(moved.error()));
    }
    if (slot.where == Where::spill) {
        if (auto spilled = spill(slot, {chunk.get(), size}); !spilled)
            return fail(std::move(spilled.error()));
        slot.written += size;
        return chunk;
    }
    if (auto w = slot.writer->take({chunk.get(), size}); !w)
        return fail(io_error(w.error()));
    slot.written += size;
    return chunk;
}

// A complete piece in its piece file: moved there from its ".tmp" file and
// recorded once the file and then the folder are synced.
Status<DownloadError> PieceSink::move_in(std::size_t index, Slot& slot) {
    if (auto flushed = flush_slot(slot); !flushed)
        return flushed;
    const std::filesystem::path& path = pieces_[index].path;
    if (auto moved = files_.rename_replace(piece_tmp_path(path), path); !moved)
        return fail(io_error(moved.error()));
    state_[index].stale = false;
    if (record_) {
        ledger_.written(std::move(slot.file));
        ledger_.moved();
        ledger_.record({index, slot.written, true, state_[index].generation});
        if (state_[index].kept > 0 || state_[index].recorded > 0) {
            notes_.clear(index);
            ledger_.remove_after(legacy_note_path(path));
        }
    } else if (auto closed = close_checked(slot.file); !closed) {
        return closed;
    }
    state_[index].kept = 0;
    state_[index].recorded = 0;
    return {};
}

Status<DownloadError> PieceSink::complete(std::size_t index) {
    auto it = slots_.find(index);
    if (it == slots_.end())
        return {};
    Slot& slot = it->second;
    if (auto flushed = flush_slot(slot); !flushed) {
        slots_.erase(it);
        return flushed;
    }
    if (!append_) {
        Slot done = std::move(slot);
        slots_.erase(it);
        return move_in(index, done);
    }
    const std::size_t t = track_of(index);
    if (state_[index].size && *state_[index].size != slot.written) {
        slots_.erase(it);
        return fail(changed_between_attempts(slot.written, *state_[index].size));
    }
    state_[index].size = slot.written;
    if (slot.where == Where::file) {
        Slot done = std::move(slot);
        slots_.erase(it);
        if (auto moved = move_in(index, done); !moved)
            return moved;
        state_[index].ready = true;
    } else {
        slot.complete = true;  // joined when every piece before it is
    }
    return advance(t);
}

Status<DownloadError> PieceSink::advance(std::size_t t) {
    if (auto placed = place(t); !placed)
        return placed;
    return append_ready(t);
}

// Moves track t's valid end over every piece that is complete in order.
Status<DownloadError> PieceSink::append_ready(std::size_t t) {
    TrackState& track = tracks_[t];
    while (track.next < track.end) {
        const std::size_t i = track.next;
        if (state_[i].ready) {
            if (auto opened = open_joining(t); !opened)
                return opened;
            const std::filesystem::path& path = pieces_[i].path;
            auto in = files_.open(path, O_RDONLY);
            if (!in)
                return fail(io_error(in.error()));
            const std::uint64_t from = track.offset;
            if (auto copied = copy_in(files_, in->get(), 0, track.out.get(), track.offset); !copied)
                return copied;
            track.pacer->wrote(track.out.get(), track.offset - from);
            in->reset();
            // The bytes are lasting before the piece goes: a piece whose file
            // is gone is one the joining file holds.
            ledger_.joining_written(t);
            ledger_.remove_after(path);
            state_[i].ready = false;
            ++track.next;
            continue;
        }
        auto it = slots_.find(i);
        if (it == slots_.end() || it->second.where == Where::file)
            return {};
        Slot& slot = it->second;
        if (slot.where == Where::memory || slot.where == Where::spill) {
            if (auto placed = to_joining(t, slot, track.offset); !placed)
                return placed;
        }
        if (!slot.complete)
            return {};  // still arriving, straight into place
        // A piece that waited in memory was written from there just now.
        if (auto flushed = flush_slot(slot); !flushed)
            return flushed;
        track.offset = slot.base + slot.written;
        ++track.next;
        const std::uint64_t size = slot.written;
        slots_.erase(it);
        if (auto recorded = joined(i, size); !recorded)
            return recorded;
    }
    return {};
}

// What a piece wrote into the joining file goes to its own ".tmp" file.
Status<DownloadError> PieceSink::copy_partial(std::size_t index, Slot& slot) {
    if (auto flushed = flush_slot(slot); !flushed)
        return flushed;
    auto in = files_.open(tracks_[track_of(index)].joining, O_RDONLY);
    if (!in)
        return fail(io_error(in.error()));
    auto opened = make_empty_file(files_, piece_tmp_path(pieces_[index].path));
    if (!opened)
        return fail(io_error(opened.error()));
    slot.file = std::move(*opened);
    slot.where = Where::file;
    slot.writer.emplace(files_, file_pacer_);
    slot.writer->start(slot.file.get(), slot.written);
    std::uint64_t end = 0;
    return copy_in(files_, in->get(), slot.base, slot.file.get(), end, slot.written);
}

// A complete piece that waits in the joining file for an earlier one goes
// to its own piece file as well.
Status<DownloadError> PieceSink::copy_out(std::size_t index, Slot& slot) {
    if (auto copied = copy_partial(index, slot); !copied)
        return copied;
    return move_in(index, slot);
}

void PieceSink::drop(std::size_t index, std::span<const char> tail, bool remove_file) {
    auto it = slots_.find(index);
    if (it == slots_.end())
        return;
    Slot& slot = it->second;
    for (Held& h : slot.held)
        give_back(h);
    if (slot.file) {
        if (!remove_file && flush_slot(slot) && !tail.empty() &&
            write_all_at(files_, slot.file.get(), tail, slot.written)) {
            slot.written += tail.size();
        }
        // An empty file stands for nothing.
        if (remove_file || slot.written == 0) {
            slot.file.reset();
            (void)files_.remove(piece_tmp_path(pieces_[index].path));
        }
    }
    // The next attempt goes on after what was last recorded as kept.
    if (state_[index].recorded > state_[index].kept && !remove_file) {
        state_[index].kept = state_[index].recorded;
        state_[index].kept_in_joining = slot.where == Where::direct;
    }
    if (remove_file)
        give_up_kept(index);
    slots_.erase(it);
}

void PieceSink::keep(std::size_t index) {
    auto it = slots_.find(index);
    if (it != slots_.end())
        it->second.stopped = true;
}

// Notes what the pieces in flight keep, to be recorded after the next sync:
// on the beat, the pieces whose bytes are on disk (in their own file, or in
// place in the joining file), where a run after a crash finds them; at the
// end of a stopped run, every piece that was stopped, the pieces in the
// joining file but the one right after its whole pieces moved to their own
// files first.
Status<DownloadError> PieceSink::note_partials(bool stopping) {
    Status<DownloadError> result;
    // Where waiting pieces go to the spill file, nothing of one is kept for
    // the next run: it waits in memory up to the bound.
    if (!stopping && !spills()) {
        // Complete pieces that wait in memory for an earlier piece go to
        // their piece files.
        std::vector<std::size_t> waiting;
        for (auto& [index, slot] : slots_) {
            if (slot.complete && slot.where == Where::memory)
                waiting.push_back(index);
        }
        for (const std::size_t index : waiting) {
            Slot slot = std::move(slots_.at(index));
            slots_.erase(index);
            if (auto moved = to_file(index, slot); !moved)
                return moved;
            if (auto moved = move_in(index, slot); !moved)
                return moved;
            state_[index].ready = true;
        }
    }
    for (auto& [index, slot] : slots_) {
        if (!stopping && slot.complete && slot.where == Where::direct)
            note_whole(index, slot);
        if (slot.complete || (stopping && !slot.stopped) || slot.written == 0)
            continue;
        if (slot.where == Where::spill || (slot.where == Where::memory && spills()))
            continue;
        const std::size_t t = append_ ? track_of(index) : 0;
        const bool front = append_ && slot.where == Where::direct && index == tracks_[t].next;
        Status<DownloadError> noted;
        if (slot.where == Where::memory) {
            noted = to_file(index, slot);
        } else if (stopping && slot.where == Where::direct && !front &&
                   continuable(state_[index].version)) {
            noted = copy_partial(index, slot);
        }
        if (noted)
            noted = note_partial(index, slot);
        if (!noted && state_[index].kept == 0 && state_[index].recorded == 0 && slot.file) {
            // Nothing of it is kept: no file stands for it either.
            slot.file.reset();
            (void)files_.remove(piece_tmp_path(pieces_[index].path));
        }
        if (!noted && result)
            result = std::move(noted);
    }
    return result;
}

Status<DownloadError> PieceSink::note_partial(std::size_t index, Slot& slot) {
    // An init piece is searched for marks of protection as a whole; bytes
    // that no If-Range can ask to go on would only start over.
    if (pieces_[index].is_init || !record_ || !continuable(state_[index].version))
        return {};
    if (auto flushed = flush_slot(slot); !flushed)
        return flushed;
    std::uint64_t claim = slot.written;
    // A piece that is all there but has not ended still asks for a byte.
    if (state_[index].size && *state_[index].size > 0 && claim >= *state_[index].size)
        claim = *state_[index].size - 1;
    const bool in_joining = slot.where == Where::direct;
    const KeptPlace where{in_joining, in_joining ? slot.base : 0};
    // Noted anew for a piece that kept nothing yet (a piece that started
    // over may be of another version now) and when its bytes have moved.
    const bool describe = (state_[index].recorded == 0 && state_[index].kept == 0) ||
                          where != state_[index].noted_where;
    if (claim <= state_[index].recorded && !describe)
        return {};
    if (describe) {
        // Where the kept bytes are and what made them, in the track's record
        // file that the next round writes and syncs.
        notes_.set(index, {in_joining, in_joining ? std::optional(slot.base) : std::nullopt,
                           state_[index].version});
        state_[index].noted_where = where;
    }
    if (claim <= state_[index].recorded)
        return {};
    if (in_joining) {
        ledger_.joining_written(track_of(index));
    } else {
        auto copy = second_handle(slot.file.get());
        if (!copy)
            return fail(std::move(copy.error()));
        ledger_.written(std::move(*copy));
    }
    ledger_.record({index, claim, false, state_[index].generation});
    state_[index].recorded = claim;
    return {};
}

// A complete piece in place in the joining file, waiting for an earlier
// one: recorded with all its bytes once the round has synced the joining
// file, and noted with its place, so that a crash keeps it. (Its writes were
// flushed when it completed.)
void PieceSink::note_whole(std::size_t index, const Slot& slot) {
    if (!record_ || state_[index].whole_noted)
        return;
    notes_.set(index, {true, slot.base, state_[index].version, slot.written});
    ledger_.joining_written(track_of(index));
    ledger_.record({index, slot.written, false, state_[index].generation});
    state_[index].recorded = slot.written;
    state_[index].whole_noted = true;
}

bool PieceSink::round_due(Clock::Instant now) {
    (void)syncer_.collect();
    return record_ && last_sync_ && now - *last_sync_ >= kPieceSyncBeat && !syncer_.busy();
}

Status<DownloadError> PieceSink::beat(Clock::Instant now) {
    if (!record_)
        return {};
    (void)syncer_.collect();
    if (sync_error_)
        return fail(*sync_error_);
    if (!last_sync_) {
        last_sync_ = now;
        return {};
    }
    // One sync at a time: the next round waits for the beat after it.
    if (now - *last_sync_ < kPieceSyncBeat || syncer_.busy())
        return {};
    last_sync_ = now;
    if (auto noted = note_partials(false); !noted)
        return noted;
    if (ledger_.idle())
        return {};
    auto round = take_round();
    if (!round)
        return fail(std::move(round.error()));
    // The transfers go on while the round's syncs run; its records are
    // stored once they returned.
    FileOps& files = files_;
    platform::FanOut& fan_out = syncer_.fan_out();
    syncer_.start([&files, &fan_out, round = *round] { return round->sync(files, fan_out); },
                  [this, round = *round](Status<std::error_code> synced) {
                      auto committed = synced
                                           ? commit_round(*round)
                                           : Status<DownloadError>(fail(io_error(synced.error())));
                      if (!committed && !sync_error_)
                          sync_error_ = std::move(committed.error());
                  });
    if (notes_error_) {
        DownloadError error = std::move(*notes_error_);
        notes_error_.reset();
        return fail(std::move(error));
    }
    return {};
}

// Takes what the waiting records need made lasting: the piece files and the
// files beside them, the joining files written since the last round (a
// second handle of each, which the round holds) and the folder.
Result<std::shared_ptr<SyncLedger::Round>, DownloadError> PieceSink::take_round() {
    if (auto records = notes_.write_changed(); records) {
        for (platform::UniqueFd& fd : *records) {
            ledger_.written(std::move(fd));
            ledger_.moved();
        }
    } else {
        // The notes could not be written (a full disk): the beginnings they
        // name are not recorded this round, the whole pieces still are.
        for (std::size_t i = 0; i < state_.size(); ++i) {
            if (state_[i].recorded > 0)
                ledger_.forget_kept(i);
        }
        notes_error_ = std::move(records.error());
    }
    auto round =
        ledger_.take([this](std::size_t t) { return tracks_[t].out ? tracks_[t].out.get() : -1; });
    if (!round)
        return fail(io_error(round.error()));
    return std::move(*round);
}

// A round's syncs returned: its records are stored (but those of beginnings
// given up since), and the piece files that the joining files now hold go.
Status<DownloadError> PieceSink::commit_round(const SyncLedger::Round& round) {
    auto committed = SyncLedger::commit(files_, round, [this](const SyncLedger::Record& r) {
        if (record_ && (r.done || r.generation == state_[r.index].generation))
            record_(r.index, r.size, r.done);
    });
    if (!committed)
        return fail(io_error(committed.error()));
    return {};
}

Status<DownloadError> PieceSink::finish(bool complete_run) {
    // Complete pieces that still wait in memory keep their place on disk,
    // so that the next run does not fetch them again.
    std::vector<std::size_t> waiting;
    for (const auto& [index, slot] : slots_) {
        if (slot.complete)
            waiting.push_back(index);
    }
    for (const std::size_t index : waiting) {
        Slot& slot = slots_.at(index);
        if (slot.where != Where::direct && spills())
            continue;  // the next run starts the joining file over there
        const bool kept = slot.where == Where::direct
                              ? copy_out(index, slot).has_value()
                              : to_file(index, slot) && move_in(index, slot);
        if (kept) {
            state_[index].ready = true;
        } else {
            slot.file.reset();
            (void)files_.remove(piece_tmp_path(pieces_[index].path));
        }
    }
    // Pieces stopped half-way keep what they have; one that cannot (the
    // disk is full) keeps no empty file either.
    if (!complete_run)
        (void)note_partials(true);
    for (auto& [index, slot] : slots_) {
        for (Held& h : slot.held)
            give_back(h);
        if (slot.file && slot.written == 0) {
            slot.file.reset();
            (void)files_.remove(piece_tmp_path(pieces_[index].path));
        }
    }
    slots_.clear();
    held_bytes_ = 0;

    // One more round for all the rest, here, beside the round in flight (a
    // slow disk may hold that one for seconds); the records of that one are
    // stored first.
    auto round = take_round();
    Status<std::error_code> synced;
    if (round)
        synced = (*round)->sync(files_, syncer_.fan_out());
    syncer_.finish();
    Status<DownloadError> result;
    if (!round) {
        result = fail(std::move(round.error()));
    } else if (sync_error_) {
        result = fail(*sync_error_);
    } else if (!synced) {
        result = fail(io_error(synced.error()));
    } else {
        result = commit_round(**round);
    }
    for (std::size_t t = 0; t < tracks_.size(); ++t) {
        // A failed attempt may have written past the last whole piece.
        if (complete_run && result && tracks_[t].out &&
            files_.size_of(tracks_[t].out.get()).value_or(tracks_[t].offset) != tracks_[t].offset) {
            if (auto cut = files_.set_length(tracks_[t].out.get(), tracks_[t].offset); !cut)
                result = fail(io_error(cut.error()));
        }
        if (auto closed = close_checked(tracks_[t].out); !closed && result)
            result = std::move(closed);
    }
    if (spill_) {
        spill_.reset();
        (void)files_.remove(spill_path());
    }
    if (complete_run && result)
        result = prove_joined();
    return result;
}

// Every joining file of a complete run reads back as it was written, where
// the work folder keeps what was written (files that grow only at their
// end). A file the disk holds otherwise fails the run; the pieces it holds
// are fetched again by the next, which starts it over.
Status<DownloadError> PieceSink::prove_joined() {
    for (const TrackState& track : tracks_) {
        if (auto proved = check_read_back(files_, track.joining); !proved)
            return proved;
    }
    return {};
}

}  // namespace rurov::download::detail
