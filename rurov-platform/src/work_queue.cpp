#include "rurov/platform/work_queue.hpp"

#include <utility>

namespace rurov::platform {

WorkQueue::WorkQueue(std::size_t max_workers, std::size_t max_idle)
    : max_workers_(max_workers), max_idle_(max_idle) {}

WorkQueue::~WorkQueue() {
    wait_idle();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    workers_.stop_and_join();
}

void WorkQueue::post(std::function<void()> work) {
    workers_.reap();
    std::lock_guard lock(mutex_);
    ++running_;
    work_.push_back(std::move(work));
    // Every queued work needs a waiting worker of its own; a woken worker
    // leaves the idle count only once it holds the lock again.
    if (idle_ >= work_.size()) {
        ready_.notify_one();
        return;
    }
    // At the bound, or without a thread to give, the work waits for a
    // running worker: none leaves its loop while work is queued.
    if (live_ >= max_workers_)
        return;
    if (workers_.start([this](std::stop_token) { worker_loop(); }))
        ++live_;
}

void WorkQueue::worker_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        ready_.wait(lock, [&] { return !work_.empty() || stopping_; });
        --idle_;
        if (work_.empty())
            break;
        auto work = std::move(work_.front());
        work_.pop_front();
        lock.unlock();
        work();
        work = nullptr;
        lock.lock();
        --running_;
        changed_.notify_all();
        if (work_.empty() && idle_ >= max_idle_)
            break;
    }
    --live_;
}

void WorkQueue::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_ == 0; });
    lock.unlock();
    workers_.reap();
}

}  // namespace rurov::platform
