#include "syncer.hpp"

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
    if (!thread_.joinable())
        thread_ = std::jthread([this](std::stop_token stop) { serve(std::move(stop)); });
    else
        changed_.notify_all();
    return true;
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
        // done first, since its commit may be waited for.
        changed_.wait(lock, stop, [this] { return work_.has_value(); });
        if (!work_)
            return;
        Work work = std::move(*work_);
        work_.reset();
        lock.unlock();
        Status<std::error_code> outcome = work();
        lock.lock();
        outcome_ = std::move(outcome);
        changed_.notify_all();
    }
}

}  // namespace rurov::download
