#pragma once

#include <chrono>
#include <thread>

namespace rurov::testing {

// Polls `predicate` until it holds or `timeout` passes; returns its last value.
// Tests wait with this instead of sleeping a fixed time.
template <class Predicate>
bool wait_for(Predicate&& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace rurov::testing
