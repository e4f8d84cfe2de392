#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "rurov/download/manager.hpp"

namespace rurov::download {

// The scheduler's wake-up: holds at most one pending signal. Shared between
// the manager and the scheduler thread, so the scheduler can wait without
// keeping the manager alive.
struct DownloadManager::WakeSignal {
    void notify() {
        {
            std::lock_guard lock(mutex);
            pending = true;
        }
        cv.notify_all();
    }

    // Waits for a signal, `timeout` or `stop`, whichever comes first, and
    // consumes the signal.
    void wait(std::chrono::milliseconds timeout, std::stop_token stop) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, stop, timeout, [&] { return pending; });
        pending = false;
    }

    std::mutex mutex;
    std::condition_variable_any cv;
    bool pending = false;
};

}  // namespace rurov::download
