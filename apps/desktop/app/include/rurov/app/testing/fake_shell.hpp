/*
 * Stands in for the real shell by writing down what commands ask for instead of acting on the
 * desktop. One mutex guards the recorded lists, the counters and the opener error. The shared
 * state objects, the update config and the callbacks are public members read without that lock, so
 * set them before other threads run commands. Methods that have a callback record under the lock,
 * release it and only then call out. The getters return copies, so a test can examine a result
 * while commands go on recording.
 */
#pragma once

// A Shell that records what the commands asked of it, for tests and for
// rurov-dev. Thread-safe; `on_emit` lets a caller watch events as they come.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rurov/app/shell.hpp"

namespace rurov::app::testing {

class FakeShell : public Shell {
  public:
    struct Event {
        std::string label;  // empty: to every window
        std::string name;
        std::string payload;  // JSON text
    };
    struct Notification {
        std::string title;
        std::string body;
    };

    void emit_all(std::string_view event, std::string_view payload_json) override {
        // The empty label is what marks a broadcast in `events()`.
        record({"", std::string(event), std::string(payload_json)});
    }
    void emit_to(std::string_view label, std::string_view event,
                 std::string_view payload_json) override {
        record({std::string(label), std::string(event), std::string(payload_json)});
    }
    void notify(std::string_view title, std::string_view body) override {
        // The callback gets this local object rather than the stored element, since another
        // thread's push could reallocate the vector once the lock is released.
        Notification n{std::string(title), std::string(body)};
        {
            std::lock_guard lock(mutex_);
            notifications_.push_back(n);
        }
        if (on_notify)
            on_notify(n);
    }
    Status<std::string> open_path(const std::string& path) override {
        // Taken under the same lock as the recording: a callback that calls `fail_opener` changes
        // the next call's outcome, not this one's.
        std::optional<std::string> error;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the outcome is decided, so a path whose opening is made to fail
            // still appears in `opened()`.
            opened_.push_back(path);
            error = open_error_;
        }
        if (on_open)
            on_open("opened", path);
        if (error)
            return fail(*error);
        return {};
    }
    // Shares `open_error_` and `on_open` with `open_path`; the callback tells the two apart by its
    // first argument.
    Status<std::string> reveal_in_folder(const std::string& path) override {
        std::optional<std::string> error;
        {
            std::lock_guard lock(mutex_);
            revealed_.push_back(path);
            error = open_error_;
        }
        if (on_open)
            on_open("revealed", path);
        if (error)
            return fail(*error);
        return {};
    }
    void focus_main_window() override {
        std::lock_guard lock(mutex_);
        ++focus_calls_;
    }
    Status<std::string> open_mini_panel() override {
        std::lock_guard lock(mutex_);
        ++mini_opened_;
        return {};
    }
    // These getters hand out the same objects on every call, so a test sees the changes a command
    // makes through them.
    std::shared_ptr<MiniPanelState> mini_panel_state() override { return mini_; }
    std::shared_ptr<GlassFlags> glass_flags() override { return glass_; }
    std::shared_ptr<BridgeStatus> bridge_status() override { return bridge_; }
    std::shared_ptr<PendingOpen> pending_open() override { return pending_; }
    update::Config update_config() const override { return update_; }
    // Only notes the program and returns, so the test process goes on running after a command asks
    // for a restart.
    void restart_into(const std::filesystem::path& program) override {
        std::lock_guard lock(mutex_);
        restarts_.push_back(program);
    }

    // Set up by tests (before commands run).
    std::shared_ptr<MiniPanelState> mini_ = std::make_shared<MiniPanelState>();
    std::shared_ptr<GlassFlags> glass_ = std::make_shared<GlassFlags>();
    std::shared_ptr<BridgeStatus> bridge_ = std::make_shared<BridgeStatus>();
    std::shared_ptr<PendingOpen> pending_ = std::make_shared<PendingOpen>();
    update::Config update_;                     // no endpoint: a build without updates
    std::function<void(const Event&)> on_emit;  // called outside the lock
    std::function<void(const Notification&)> on_notify;
    // ("opened" or "revealed", path)
    std::function<void(std::string_view, const std::string&)> on_open;

    // The error stays in force for every later open and reveal, not just one, until another call
    // replaces it; nullopt lets them succeed again.
    void fail_opener(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        open_error_ = std::move(text);
    }

    [[nodiscard]] std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    [[nodiscard]] std::vector<Notification> notifications() const {
        std::lock_guard lock(mutex_);
        return notifications_;
    }
    [[nodiscard]] std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    [[nodiscard]] std::vector<std::string> revealed() const {
        std::lock_guard lock(mutex_);
        return revealed_;
    }
    // The program files the commands asked to restart into, in order.
    [[nodiscard]] std::vector<std::filesystem::path> restarts() const {
        std::lock_guard lock(mutex_);
        return restarts_;
    }
    [[nodiscard]] int focus_calls() const {
        std::lock_guard lock(mutex_);
        return focus_calls_;
    }

  private:
    // Both emits end here. The lock is released before `on_emit` runs because std::mutex is not
    // recursive: a callback that calls `events()` would otherwise deadlock.
    void record(Event e) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
        }
        if (on_emit)
            on_emit(e);
    }

    // Mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<Notification> notifications_;
    std::vector<std::string> opened_;
    std::vector<std::string> revealed_;
    std::optional<std::string> open_error_;
    std::vector<std::filesystem::path> restarts_;
    int focus_calls_ = 0;
    int mini_opened_ = 0;
};

}  // namespace rurov::app::testing
