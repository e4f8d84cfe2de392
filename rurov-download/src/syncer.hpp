#pragma once

// Syncs beside the transfers. A sync (fdatasync) waits for the disk, often
// for seconds on a slow or busy one; run on the job's thread it would hold
// every connection of the job. A Syncer runs each sync on a thread of its
// own while the transfers go on, and hands its outcome back to the job's
// thread, which then stores the records that the sync covers.
//
// The covering rule is the caller's: before `start`, it notes what has been
// written so far (only that is covered, since later writes may miss the
// sync); its commit, run after the sync returned, stores records up to that
// note and no further.
//
// The writeback of a file's written bytes is started on the same thread
// (`start_writeback`): the kernel holds whoever submits writeback while the
// disk's queue is full, for a quarter of a second at times, and on the job's
// thread that would hold every transfer of the job.
//
// A sync of several files (`sync_together`) runs them at once, on the
// Syncer's fan-out: on a slow disk, where each may take seconds, the round
// then costs about one sync rather than one per file. Its workers are made as
// a round first needs them and kept for the Syncer's life, so a round every
// beat starts no thread.
//
// Threads: `start`, `busy`, `collect`, `finish` and `start_writeback` are
// called from one thread, the owner's (the job's thread), and every commit
// runs there, inside `collect` or `finish`. The work runs on the Syncer's own
// thread, one at a time: never more than one sync is in flight. The thread is
// made at the first `start` or `start_writeback` and ends in the destructor,
// which waits for a sync in flight (a sync cannot be cut short) and drops its
// commit.

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/platform/fan_out.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::download {

// The most threads a round of syncs runs on besides its caller's: more gain
// nothing on one disk.
inline constexpr std::size_t kSyncWorkers = 15;

class Syncer {
  public:
    // What one sync does, on the Syncer's thread: syncs what it covers (one
    // file's data, or several files and then their folder). It must hold
    // what it uses (the descriptors stay open) until it returns.
    using Work = std::function<Status<std::error_code>()>;
    // What follows on the owner's thread once the work returned, with its
    // outcome: stores the records that the sync covers (only on success).
    using Commit = std::function<void(Status<std::error_code>)>;

    Syncer() = default;
    ~Syncer();
    Syncer(const Syncer&) = delete;
    Syncer& operator=(const Syncer&) = delete;

    // Starts `work` on the Syncer's thread, `commit` to follow. Nothing is
    // started while a sync is in flight or its commit has not run: false
    // then, and the caller tries again on a later beat.
    bool start(Work work, Commit commit);

    // The workers that the syncs of one round run on at once
    // (`sync_together`): up to `kSyncWorkers` besides the caller. A round may run on them
    // from the owner's thread while another runs from the Syncer's.
    [[nodiscard]] platform::FanOut& fan_out() { return fan_out_; }

    // A sync was started and its commit has not run yet.
    [[nodiscard]] bool busy() const { return commit_.has_value(); }

    // Runs the commit of a sync that has returned; true when one ran. Never
    // waits.
    bool collect();

    // Waits for the sync in flight, if any, and runs its commit. Not cut
    // short by the job's stop: what that sync covers is what the records
    // may then count.
    void finish();

    // Has the Syncer's thread start the writeback of the data of the file
    // that `fd` is open on (through `files`, which outlives the Syncer) soon:
    // at once when it is idle, else once its sync or writeback in flight
    // returned. The Syncer works on a handle of its own, so `fd` need only
    // be open during the call. Asks for a file whose writeback has not
    // started yet are one. Never waits for the disk.
    void start_writeback(FileOps& files, int fd);

    // Starts a sync of the data of `fd` (which stays open until the commit
    // has run) through `files`: the usual work. `files` hears of it first.
    bool start_data_sync(FileOps& files, int fd, Commit commit) {
        if (busy())
            return false;
        files.sync_queued(fd);
        return start([&files, fd] { return files.sync(fd); }, std::move(commit));
    }

  private:
    struct Writeback {
        FileOps* files;
        platform::UniqueFd fd;  // the Syncer's own handle
        dev_t device;
        ino_t inode;
    };

    void serve(std::stop_token stop);
    // Makes the thread at the first ask, else wakes it.
    void wake();

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<Work> work_;                        // given, not yet taken by the thread
    std::vector<Writeback> writebacks_;               // asked for, not yet taken
    std::optional<Status<std::error_code>> outcome_;  // the returned work's
    std::optional<Commit> commit_;                    // owner's thread only
    platform::FanOut fan_out_{kSyncWorkers};
    std::jthread thread_;  // last: joined first
};

// Runs `syncs` at once on `fan_out` (the caller's thread among them), and
// returns when all have returned: the first failure among them, in their
// order, or success.
[[nodiscard]] Status<std::error_code> sync_together(platform::FanOut& fan_out,
                                                    std::span<const Syncer::Work> syncs);

}  // namespace rurov::download
