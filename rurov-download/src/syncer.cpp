#include "syncer.hpp"

#include <utility>

namespace rurov::download {

Syncer::~Syncer() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

bool Syncer::start(Work work, Commit commit) {
    if (commit_)
        return false;
    commit_ = std::move(commit);
    {
        std::lock_guard lock(mutex_);
        work_ = std::move(work);
        outcome_.reset();
    }
    wake();
    return true;
}

void Syncer::start_writeback(FileOps& files, int fd) {
    {
        std::lock_guard lock(mutex_);
        writeback_ = Writeback{&files, fd};
    }
    wake();
}

void Syncer::wake() {
    if (!thread_.joinable())
        thread_ = std::jthread([this](std::stop_token stop) { serve(std::move(stop)); });
    else
        changed_.notify_all();
}

bool Syncer::collect() {
    if (!commit_)
        return false;
    std::optional<Status<std::error_code>> outcome;
    {
        std::lock_guard lock(mutex_);
        if (!outcome_)
            return false;
        outcome = std::move(outcome_);
        outcome_.reset();
    }
    Commit commit = std::move(*commit_);
    commit_.reset();
    commit(std::move(*outcome));
    return true;
}

void Syncer::finish() {
    if (!commit_)
        return;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return outcome_.has_value(); });
    }
    (void)collect();
}

void Syncer::serve(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // A stop ends the wait for new work at once; work already given is
        // done first, since its commit may be waited for. A writeback asked
        // for is dropped then: it only saves time.
        changed_.wait(lock, stop, [this] { return work_.has_value() || writeback_.has_value(); });
        if (work_) {
            Work work = std::move(*work_);
            work_.reset();
            lock.unlock();
            Status<std::error_code> outcome = work();
            lock.lock();
            outcome_ = std::move(outcome);
            changed_.notify_all();
        } else if (writeback_ && !stop.stop_requested()) {
            const Writeback writeback = *writeback_;
            writeback_.reset();
            lock.unlock();
            writeback.files->start_writeback(writeback.fd, 0, 0);
            lock.lock();
        } else {
            return;
        }
    }
}

}  // namespace rurov::download
