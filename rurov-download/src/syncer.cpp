#include "syncer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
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
    // Only a hint: a file that cannot be told apart or held is left to the
    // kernel's own writeback.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return;
    {
        std::lock_guard lock(mutex_);
        if (std::ranges::any_of(writebacks_, [&](const Writeback& w) {
                return w.device == st.st_dev && w.inode == st.st_ino;
            })) {
            return;
        }
        platform::UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!own)
            return;
        writebacks_.push_back({&files, std::move(own), st.st_dev, st.st_ino});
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
        changed_.wait(lock, stop, [this] { return work_.has_value() || !writebacks_.empty(); });
        if (work_) {
            Work work = std::move(*work_);
            work_.reset();
            lock.unlock();
            Status<std::error_code> outcome = work();
            lock.lock();
            outcome_ = std::move(outcome);
            changed_.notify_all();
        } else if (!writebacks_.empty() && !stop.stop_requested()) {
            Writeback writeback = std::move(writebacks_.front());
            writebacks_.erase(writebacks_.begin());
            lock.unlock();
            writeback.files->start_writeback(writeback.fd.get(), 0, 0);
            writeback.fd.reset();
            lock.lock();
        } else {
            return;
        }
    }
}

Status<std::error_code> sync_together(platform::FanOut& fan_out,
                                      std::span<const Syncer::Work> syncs) {
    std::vector<Status<std::error_code>> outcomes(syncs.size());
    // A sync is never cut short: no stop.
    (void)fan_out.run(syncs.size(), [&](std::size_t i) { outcomes[i] = syncs[i](); });
    for (auto& outcome : outcomes) {
        if (!outcome)
            return outcome;
    }
    return {};
}

}  // namespace rurov::download
