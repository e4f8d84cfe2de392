#include "stream_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace rurov::download::detail {
namespace {

DownloadError io_error(const std::error_code& ec) {
    return download_error_from_io(ec);
}

std::filesystem::path tmp_path(const std::filesystem::path& piece) {
    std::filesystem::path tmp = piece;
    tmp.replace_extension("tmp");
    return tmp;
}

// A piece whose length differs from the one an earlier attempt had.
DownloadError changed_between_attempts(std::uint64_t now, std::uint64_t before) {
    return DownloadError::incomplete("часть изменилась на сервере между попытками (" +
                                     std::to_string(now) + " байт вместо " +
                                     std::to_string(before) + ")");
}

// Copies `in` from where it stands to `out` at `offset` on, in steps, moving
// `offset` past the bytes copied: `length` bytes (fewer fail), or all to its
// end without one.
Status<DownloadError> copy_in(FileOps& files, int in, int out, std::uint64_t& offset,
                              std::optional<std::uint64_t> length = std::nullopt) {
    std::uint64_t left = length.value_or(std::numeric_limits<std::uint64_t>::max());
    while (left > 0) {
        auto n = files.copy_at(in, out, offset,
                               static_cast<std::size_t>(std::min(left, std::uint64_t{4} << 20)));
        if (!n)
            return fail(io_error(n.error()));
        if (*n == 0) {
            if (length)
                return fail(io_error(std::make_error_code(std::errc::io_error)));
            return {};
        }
        offset += *n;
        left -= *n;
    }
    return {};
}

Status<DownloadError> close_checked(platform::UniqueFd& fd) {
    if (fd && ::close(fd.release()) != 0 && errno != EINTR)
        return fail(io_error({errno, std::system_category()}));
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
      ready_(pieces.size(), false),
      stale_(pieces.size(), false),
      sizes_(pieces.size()),
      bases_(pieces.size(), 0) {}

PieceSink::~PieceSink() = default;

void PieceSink::add_track(std::size_t end, std::filesystem::path joining) {
    ends_.push_back(end);
    joining_.push_back(std::move(joining));
    out_.emplace_back();
    next_.push_back(ends_.size() > 1 ? ends_[ends_.size() - 2] : 0);
    offset_.push_back(0);
    flushed_.push_back(0);
    chain_.push_back(next_.back());
    chain_end_.push_back(0);
}

void PieceSink::set_track(std::size_t t, std::size_t first_missing, std::uint64_t bytes) {
    next_[t] = first_missing;
    offset_[t] = bytes;
    flushed_[t] = bytes;
    chain_[t] = first_missing;
    chain_end_[t] = bytes;
}

void PieceSink::mark_ready(std::size_t index, std::uint64_t size) {
    ready_[index] = true;
    sizes_[index] = size;
}

void PieceSink::mark_stale(std::size_t index) {
    stale_[index] = true;
}

// Piece `index` is in the joining file: recorded, once an older file of it
// is gone.
Status<DownloadError> PieceSink::joined(std::size_t index, std::uint64_t size) {
    if (stale_[index]) {
        if (auto removed = files_.remove(pieces_[index].path);
            !removed && removed.error() != std::errc::no_such_file_or_directory) {
            return fail(io_error(removed.error()));
        }
        stale_[index] = false;
    }
    if (record_)
        record_(index, size);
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

std::size_t PieceSink::track_of(std::size_t index) const {
    std::size_t t = 0;
    while (index >= ends_[t])
        ++t;
    return t;
}

Status<DownloadError> PieceSink::open_joining(std::size_t t) {
    if (out_[t])
        return {};
    auto opened = files_.open(joining_[t], O_WRONLY | O_CREAT, 0644);
    if (!opened)
        return fail(io_error(opened.error()));
    out_[t] = std::move(*opened);
    return {};
}

// Writes the held chunks of `slot` at `offset` on, in order, and gives them
// back.
Status<DownloadError> PieceSink::release_held(Slot& slot, int fd, std::uint64_t offset) {
    for (Held& h : slot.held) {
        if (auto w = write_all_at(files_, fd, {h.data.get(), h.size}, offset); !w)
            return fail(io_error(w.error()));
        offset += h.size;
        give_chunk(std::move(h.data));
        held_bytes_ -= kPieceChunkBytes;
    }
    slot.held.clear();
    return {};
}

// The piece goes on in track t's joining file from `base` on, starting with
// what it held.
Status<DownloadError> PieceSink::to_joining(std::size_t t, Slot& slot, std::uint64_t base) {
    if (auto opened = open_joining(t); !opened)
        return opened;
    if (auto written = release_held(slot, out_[t].get(), base); !written)
        return written;
    slot.where = Where::direct;
    slot.base = base;
    return {};
}

// The piece goes on in its own ".tmp" file, starting with what it held.
Status<DownloadError> PieceSink::to_file(std::size_t index, Slot& slot) {
    auto opened = files_.open(tmp_path(pieces_[index].path), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!opened)
        return fail(io_error(opened.error()));
    slot.file = std::move(*opened);
    slot.where = Where::file;
    return release_held(slot, slot.file.get(), 0);
}

Status<DownloadError> PieceSink::open(std::size_t index, std::optional<std::uint64_t> size) {
    drop(index);
    Slot& slot = slots_[index];
    if (!append_)
        return to_file(index, slot);
    const std::size_t t = track_of(index);
    if (size) {
        if (sizes_[index] && *sizes_[index] != *size && index < chain_[t]) {
            // Later pieces were placed after the length it had.
            slots_.erase(index);
            return fail(changed_between_attempts(*size, *sizes_[index]));
        }
        sizes_[index] = size;
        if (auto placed = place(t); !placed)
            return placed;
    }
    if (index <= chain_[t])
        return to_joining(t, slot, index < chain_[t] ? bases_[index] : chain_end_[t]);
    return {};
}

// Extends the run of placed pieces of track t over every piece whose size is
// known; a piece that waits in memory and now has its place goes there.
Status<DownloadError> PieceSink::place(std::size_t t) {
    while (chain_[t] < ends_[t] && sizes_[chain_[t]]) {
        const std::size_t i = chain_[t];
        bases_[i] = chain_end_[t];
        chain_end_[t] += *sizes_[i];
        ++chain_[t];
        if (chain_[t] == ends_[t])
            break;
        auto it = slots_.find(chain_[t]);
        if (it == slots_.end() || it->second.where != Where::memory)
            continue;
        if (auto placed = to_joining(t, it->second, chain_end_[t]); !placed)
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
        if (auto moved = to_file(index, slot); !moved)
            return fail(std::move(moved.error()));
    }
    const bool direct = slot.where == Where::direct;
    const int fd = direct ? out_[track_of(index)].get() : slot.file.get();
    const std::uint64_t at = (direct ? slot.base : 0) + slot.written;
    if (auto w = write_all_at(files_, fd, {chunk.get(), size}, at); !w)
        return fail(io_error(w.error()));
    slot.written += size;
    return chunk;
}

// A complete piece in its piece file: moved there from its ".tmp" file and
// recorded.
Status<DownloadError> PieceSink::move_in(std::size_t index, Slot& slot) {
    if (auto closed = close_checked(slot.file); !closed)
        return closed;
    const std::filesystem::path& path = pieces_[index].path;
    if (auto moved = files_.rename_replace(tmp_path(path), path); !moved)
        return fail(io_error(moved.error()));
    stale_[index] = false;
    if (record_)
        record_(index, slot.written);
    return {};
}

Status<DownloadError> PieceSink::complete(std::size_t index) {
    auto it = slots_.find(index);
    if (it == slots_.end())
        return {};
    Slot& slot = it->second;
    if (!append_) {
        Slot done = std::move(slot);
        slots_.erase(it);
        return move_in(index, done);
    }
    const std::size_t t = track_of(index);
    if (sizes_[index] && *sizes_[index] != slot.written) {
        slots_.erase(it);
        return fail(changed_between_attempts(slot.written, *sizes_[index]));
    }
    sizes_[index] = slot.written;
    if (slot.where == Where::file) {
        Slot done = std::move(slot);
        slots_.erase(it);
        if (auto moved = move_in(index, done); !moved)
            return moved;
        ready_[index] = true;
    } else {
        slot.complete = true;  // joined when every piece before it is
    }
    return advance(t);
}

Status<DownloadError> PieceSink::advance(std::size_t t) {
    if (auto placed = place(t); !placed)
        return placed;
    auto appended = append_ready(t);
    if (out_[t] && offset_[t] - flushed_[t] >= kWritebackStep) {
        files_.start_writeback(out_[t].get(), flushed_[t], offset_[t] - flushed_[t]);
        flushed_[t] = offset_[t];
    }
    return appended;
}

// Moves track t's valid end over every piece that is complete in order.
Status<DownloadError> PieceSink::append_ready(std::size_t t) {
    while (next_[t] < ends_[t]) {
        const std::size_t i = next_[t];
        if (ready_[i]) {
            if (auto opened = open_joining(t); !opened)
                return opened;
            const std::filesystem::path& path = pieces_[i].path;
            auto in = files_.open(path, O_RDONLY);
            if (!in)
                return fail(io_error(in.error()));
            if (auto copied = copy_in(files_, in->get(), out_[t].get(), offset_[t]); !copied)
                return copied;
            in->reset();
            // The bytes are in before the piece goes: a piece whose file is
            // gone is one the joining file holds.
            if (auto removed = files_.remove(path); !removed)
                return fail(io_error(removed.error()));
            ready_[i] = false;
            ++next_[t];
            continue;
        }
        auto it = slots_.find(i);
        if (it == slots_.end() || it->second.where == Where::file)
            return {};
        Slot& slot = it->second;
        if (slot.where == Where::memory) {
            if (auto placed = to_joining(t, slot, offset_[t]); !placed)
                return placed;
        }
        if (!slot.complete)
            return {};  // still arriving, straight into place
        offset_[t] = slot.base + slot.written;
        ++next_[t];
        const std::uint64_t size = slot.written;
        slots_.erase(it);
        if (auto recorded = joined(i, size); !recorded)
            return recorded;
    }
    return {};
}

// A complete piece that waits in the joining file for an earlier one goes
// to its own piece file as well.
Status<DownloadError> PieceSink::copy_out(std::size_t index, Slot& slot) {
    auto in = files_.open(joining_[track_of(index)], O_RDONLY);
    if (!in)
        return fail(io_error(in.error()));
    if (::lseek(in->get(), static_cast<off_t>(slot.base), SEEK_SET) < 0)
        return fail(io_error({errno, std::system_category()}));
    auto opened = files_.open(tmp_path(pieces_[index].path), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!opened)
        return fail(io_error(opened.error()));
    slot.file = std::move(*opened);
    std::uint64_t end = 0;
    if (auto copied = copy_in(files_, in->get(), slot.file.get(), end, slot.written); !copied)
        return copied;
    return move_in(index, slot);
}

void PieceSink::drop(std::size_t index, std::span<const char> tail, bool remove_file) {
    auto it = slots_.find(index);
    if (it == slots_.end())
        return;
    Slot& slot = it->second;
    for (Held& h : slot.held) {
        give_chunk(std::move(h.data));
        held_bytes_ -= kPieceChunkBytes;
    }
    if (slot.file) {
        if (remove_file) {
            slot.file.reset();
            (void)files_.remove(tmp_path(pieces_[index].path));
        } else if (!tail.empty()) {
            (void)write_all_at(files_, slot.file.get(), tail, slot.written);
        }
    }
    slots_.erase(it);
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
        const bool kept = slot.where == Where::direct
                              ? copy_out(index, slot).has_value()
                              : to_file(index, slot) && move_in(index, slot);
        if (kept)
            ready_[index] = true;
    }
    for (auto& [index, slot] : slots_) {
        for (Held& h : slot.held)
            give_chunk(std::move(h.data));
    }
    slots_.clear();
    held_bytes_ = 0;

    Status<DownloadError> result;
    for (std::size_t t = 0; t < out_.size(); ++t) {
        // A failed attempt may have written past the last whole piece.
        struct stat st {};
        if (complete_run && result && out_[t] && ::fstat(out_[t].get(), &st) == 0 &&
            static_cast<std::uint64_t>(st.st_size) != offset_[t]) {
            if (auto cut = files_.set_length(out_[t].get(), offset_[t]); !cut)
                result = fail(io_error(cut.error()));
        }
        if (auto closed = close_checked(out_[t]); !closed && result)
            result = std::move(closed);
    }
    return result;
}

}  // namespace rurov::download::detail
