/*
 * Gives the app tests a real application state over a temporary folder, with helpers for memory
 * figures and JSON. A command sent through the fixture goes to the dispatcher, and the caller
 * blocks until the callback delivers the reply. State and dispatcher share one shell, so a test
 * can check afterwards what it recorded.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "rurov/app/commands.hpp"
#include "rurov/app/state.hpp"
#include "rurov/app/testing/fake_shell.hpp"
#include "rurov/testing/temp_dir.hpp"

namespace rurov::app::test {

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS").
inline std::uint64_t status_bytes(std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        // The colon keeps a field from matching a longer name. "VmRSS:  2048 kB" parses as 2048,
        // giving 2097152 bytes.
        if (line.starts_with(std::string(field) + ":"))
            return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

// An application state over a fresh data folder, with a recording shell.
struct AppFixture {
    // Declared first, so the folder is destroyed after the state that uses it.
    rurov::testing::TempDir dir;
    std::shared_ptr<rurov::app::testing::FakeShell> shell =
        std::make_shared<rurov::app::testing::FakeShell>();
    std::shared_ptr<AppState> state;

    AppFixture() { start(); }
    ~AppFixture() { state.reset(); }

    AppConfig config() const {
        AppConfig c = config_for_data_dir(dir.path());
        c.default_download_folder = dir.path() / "downloads";
        c.retry_base = std::chrono::milliseconds(10);
        return c;
    }
    // On a repeated call the new state is created before the old one is released, unless state was
    // reset first.
    void start() { state = AppState::create(config(), shell); }

    // Runs a command and waits for its reply.
    CommandReply call(std::string_view name, json::Value args = json::Value::object(),
                      std::string_view label = "main") {
        // Shared with the callback, so a reply arriving after the timeout still has a promise to
        // fill.
        auto promise = std::make_shared<std::promise<CommandReply>>();
        auto reply = promise->get_future();
        dispatch(*state, *shell, label, name, std::move(args),
                 [promise](CommandReply r) { promise->set_value(std::move(r)); });
        if (reply.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
            return CommandReply{false, "\"no reply\""};
        return reply.get();
    }
};

inline json::Value parse(std::string_view text) {
    // The text must be valid JSON, as the result is dereferenced unchecked.
    return *json::parse(text);
}

}  // namespace rurov::app::test
