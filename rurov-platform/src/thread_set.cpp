/*
 * Keeps a list of threads, each with a flag raised once its body is done. `reap` joins the flagged
 * ones; `stop_and_join` makes `start` refuse and ends the rest. Both join outside the mutex, so
 * other calls are not held up.
 */
#include "rurov/platform/thread_set.hpp"

#include <system_error>
#include <utility>

namespace rurov::platform {

bool ThreadSet::start(Body body) {
    std::lock_guard lock(mutex_);
    if (stopped_)
        return false;
    Entry& entry = entries_.emplace_back();
    try {
        entry.thread = std::jthread(
            [body = std::move(body), finished = entry.finished](std::stop_token stop) mutable {
                body(std::move(stop));
                // Destroys the body's captures before the flag goes up, so none outlive the
                // thread's being counted as finished.
                body = nullptr;
                finished->store(true);
            });
    } catch (const std::system_error&) {
        entries_.pop_back();
        return false;
    }
    return true;
}

std::size_t ThreadSet::reap() {
    std::list<Entry> done;
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            // Taken before the splice, after which `it` belongs to `done`.
            const auto next = std::next(it);
            if (it->finished->load())
                done.splice(done.end(), entries_, it);
            it = next;
        }
    }
    // Joined outside the lock; their bodies have returned.
    for (Entry& entry : done)
        entry.thread.join();
    return done.size();
}

std::size_t ThreadSet::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void ThreadSet::stop_and_join() {
    std::list<Entry> all;
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock as the swap, so no thread can start in between and be missed.
        stopped_ = true;
        all.swap(entries_);
    }
    for (Entry& entry : all)
        entry.thread.request_stop();
    // A thread cannot join itself, so a body that calls this gets its own thread detached.
    const auto self = std::this_thread::get_id();
    for (Entry& entry : all) {
        if (entry.thread.get_id() == self)
            entry.thread.detach();
        else if (entry.thread.joinable())
            entry.thread.join();
    }
}

}  // namespace rurov::platform
