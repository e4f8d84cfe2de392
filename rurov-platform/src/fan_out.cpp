#include "rurov/platform/fan_out.hpp"

#include <algorithm>

namespace rurov::platform {

// One run's tasks; lives on its caller's stack until every task it began
// has returned. Guarded by the FanOut's mutex.
struct FanOut::Batch {
    const Task& task;
    std::size_t count;
    std::stop_token stop;
    std::size_t next = 0;     // the next task to begin
    std::size_t running = 0;  // tasks begun and not yet returned

    [[nodiscard]] bool open() const { return next < count && !stop.stop_requested(); }
};

FanOut::~FanOut() {
    workers_.stop_and_join();
}

bool FanOut::run(std::size_t count, const Task& task, std::stop_token stop) {
    Batch batch{task, count, std::move(stop)};
    std::unique_lock lock(mutex_);
    batches_.push_back(&batch);
    const std::size_t wanted = std::min(count > 0 ? count - 1 : 0, max_workers_);
    // A worker that cannot be started leaves its share to the others.
    while (live_ < wanted && workers_.start([this](std::stop_token s) { serve(s); }))
        ++live_;
    work_ready_.notify_all();
    while (batch.open())
        run_one(batch, lock);
    std::erase(batches_, &batch);
    done_.wait(lock, [&] { return batch.running == 0; });
    return batch.next == count;
}

FanOut::Batch* FanOut::open_batch() {
    const auto it = std::ranges::find_if(batches_, [](const Batch* b) { return b->open(); });
    return it == batches_.end() ? nullptr : *it;
}

void FanOut::run_one(Batch& batch, std::unique_lock<std::mutex>& lock) {
    const std::size_t i = batch.next++;
    ++batch.running;
    lock.unlock();
    batch.task(i);
    lock.lock();
    if (--batch.running == 0)
        done_.notify_all();
}

void FanOut::serve(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        Batch* batch = nullptr;
        if (!work_ready_.wait(lock, stop, [&] { return (batch = open_batch()) != nullptr; }))
            return;
        run_one(*batch, lock);
    }
}

}  // namespace rurov::platform
