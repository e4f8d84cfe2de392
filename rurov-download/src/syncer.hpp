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
// Threads: `start`, `busy`, `collect`, `finish` and `start_writeback` are
// called from one thread, the owner's (the job's thread), and every commit
// runs there, inside `collect` or `finish`. The work runs on the Syncer's own
// thread, one at a time: never more than one sync is in flight. The thread is
// made at the first `start` or `start_writeback` and ends in the destructor,
// which waits for a sync in flight (a sync cannot be cut short) and drops its
// commit.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "rurov/base/result.hpp"
#include "rurov/download/runner_io.hpp"

namespace rurov::download {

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

    // A sync was started and its commit has not run yet.
    [[nodiscard]] bool busy() const { return commit_.has_value(); }

    // Runs the commit of a sync that has returned; true when one ran. Never
    // waits.
    bool collect();

    // Waits for the sync in flight, if any, and runs its commit. Not cut
    // short by the job's stop: what that sync covers is what the records
    // may then count.
    void finish();

    // Has the Syncer's thread start the writeback of the data of `fd` (through
    // `files`, which outlives the Syncer; `fd` stays open until the Syncer is
    // gone) soon: at once when it is idle, else once its sync or writeback in
    // flight returned. Asks made meanwhile are one. Never waits.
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
        int fd;
    };

    void serve(std::stop_token stop);
    // Makes the thread at the first ask, else wakes it.
    void wake();

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<Work> work_;                        // given, not yet taken by the thread
    std::optional<Writeback> writeback_;              // asked for, not yet taken
    std::optional<Status<std::error_code>> outcome_;  // the returned work's
    std::optional<Commit> commit_;                    // owner's thread only
    std::jthread thread_;                             // last: joined first
};

}  // namespace rurov::download
