#pragma once
// A gate for the syncs of a file-operations stand-in: while it is held, each
// sync that passes it waits (as a slow disk makes it) until it is let go.

#include <condition_variable>
#include <mutex>

namespace rurov::download::testing {

class SyncGate {
  public:
    // Counts the sync and waits while the gate is held.
    void pass() {
        std::unique_lock lock(mutex_);
        ++begun_;
        let_go_.wait(lock, [this] { return !held_; });
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void let_go() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        let_go_.notify_all();
    }
    // Syncs that reached the gate so far (held or not).
    int begun() {
        std::lock_guard lock(mutex_);
        return begun_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable let_go_;
    bool held_ = false;
    int begun_ = 0;
};

}  // namespace rurov::download::testing
