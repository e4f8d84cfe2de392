#pragma once

// Received bytes on their way into a file. Writes that start and end on
// multiples of kWriteAlignBytes of the file let the page cache take the data
// in large pages, which costs the kernel far less per byte than writes at
// whatever offsets the received pieces happen to end; and the writeback of
// what was written is started every kWritebackBytes, so that the disk is kept
// busy and a later sync finds little left to wait for.
//
// Both live on the thread that writes (the job's thread); neither is shared.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/download/runner_io.hpp"

namespace rurov::download {

// Writes land on multiples of this many bytes of the file (but at a run's
// own end), and what a received piece has past the last such boundary waits
// for the next piece.
inline constexpr std::size_t kWriteAlignBytes = 64 * 1024;
// After this many bytes written to a file, by any of its writers, the
// writeback of its written bytes is started.
inline constexpr std::uint64_t kWritebackBytes = 8 * 1024 * 1024;

// Starts the writeback of one file's written bytes after every
// kWritebackBytes written to it, by whichever of its writers.
class WritebackPacer {
  public:
    // What starts the writeback, given the descriptor just written through.
    using Kick = std::function<void(int fd)>;

    // Starts it on the writer's own thread, through `files`.
    explicit WritebackPacer(FileOps& files)
        : kick_([&files](int fd) { files.start_writeback(fd, 0, 0); }) {}
    // Starts it through `kick` (which may hand it to another thread).
    explicit WritebackPacer(Kick kick) : kick_(std::move(kick)) {}

    // `n` bytes were just written through `fd`, one of the file's
    // descriptors.
    void wrote(int fd, std::uint64_t n);

  private:
    Kick kick_;
    std::uint64_t unkicked_ = 0;  // written since the writeback was last started
};

// One run of bytes into a file at increasing offsets (a range of a ranged
// download, a whole file, a track's joined file): the pending tail and the
// aligned writes. `files` and `pacer` outlive it.
class AlignedWriter {
  public:
    AlignedWriter(FileOps& files, WritebackPacer& pacer) : files_(&files), pacer_(&pacer) {}

    // Writes go to `fd` (the caller's, open while it writes) from the file
    // offset `at` on; whatever was pending is dropped.
    void start(int fd, std::uint64_t at);

    // Takes `data`, which follows the pending bytes: writes them and it up to
    // the last kWriteAlignBytes boundary of the file that they reach (all of
    // it when `last`: the run ends there) and keeps the rest. Returns the
    // count written by this call (0 when all is kept). On a failed write,
    // nothing of `data` is kept and the pending bytes stay as they were.
    [[nodiscard]] Result<std::size_t, std::error_code> take(std::span<const char> data,
                                                            bool last = false);

    // Writes the pending bytes: their count.
    [[nodiscard]] Result<std::size_t, std::error_code> flush();

    // Forgets the pending bytes (never written): their count.
    std::size_t drop();

    [[nodiscard]] std::size_t pending() const { return pending_.size(); }
    // Where the next write goes: the end of what is written.
    [[nodiscard]] std::uint64_t offset() const { return at_; }

  private:
    // Writes `first` then `second` at the offset, which then moves on.
    Status<std::error_code> write(std::span<const char> first, std::span<const char> second);

    FileOps* files_;
    WritebackPacer* pacer_;
    int fd_ = -1;
    std::uint64_t at_ = 0;
    std::vector<char> pending_;  // received, not yet written; goes at at_
};

}  // namespace rurov::download
