#pragma once

// The one application state of the desktop program: paths, the tools state,
// the display flags and the services slot, plus the worker threads that run
// the asynchronous commands.
//
// init_services is the only place where the database, the HTTP clients, the
// providers (all five, in registry order), the engine, the download manager,
// the event forwarder and the scheduler are built and joined together. The
// desktop program, rurov-dev and the tests all go through it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>

#include "rurov/app/shell.hpp"
#include "rurov/base/locks.hpp"
#include "rurov/base/result.hpp"
#include "rurov/core/engine.hpp"
#include "rurov/core/errors.hpp"
#include "rurov/download/manager.hpp"
#include "rurov/media/tools.hpp"
#include "rurov/platform/work_queue.hpp"

namespace rurov::app {

// Flags read by the event forwarder for every event; written by
// init_services and save_settings.
struct UiFlags {
    std::atomic<bool> notifications{true};
    std::atomic<bool> open_folder_when_done{false};
};

class EventForwarder;

// The working parts that init_services joins together. Commands take a copy
// of the handle they need and let the slot go at once.
struct Services {
    std::shared_ptr<core::Engine> engine;
    std::shared_ptr<download::DownloadManager> manager;
    // Turns the manager's events into page events; none without a shell.
    // Declared last so that it is stopped first.
    std::shared_ptr<EventForwarder> forwarder;
};

// Where the state lives and what it is built with.
struct AppConfig {
    std::filesystem::path db_path;                  // "rurov.db" in the data folder
    std::filesystem::path tools_dir;                // "tools" in the data folder
    std::filesystem::path default_download_folder;  // when the settings name none
    media::ToolSources tool_sources = media::ToolSources::defaults();
    // The unit of the download jobs' retry delays; tests shorten it.
    std::chrono::nanoseconds retry_base = std::chrono::seconds(1);
};

// The paths of a data folder: "rurov.db", "tools", and the XDG Downloads
// folder joined with "RUROV" (or "downloads" in the data folder).
[[nodiscard]] AppConfig config_for_data_dir(const std::filesystem::path& data_dir);

// Builds everything from the database on (see the header comment), in this
// order: database, allow-local flag (RUROV_ALLOW_LOCAL exactly "1"),
// provider clients, providers, engine, settings (defaults when they cannot be
// loaded), tool paths, display flags, download client, re-resolve hook,
// manager, event forwarder (only with a shell), start-up recovery and the
// scheduler. The error is the text the page shows as the start-up error.
[[nodiscard]] Result<Services, std::string> init_services(const AppConfig& config,
                                                          std::shared_ptr<Shell> shell,
                                                          std::shared_ptr<media::ToolsState> tools,
                                                          std::shared_ptr<UiFlags> flags);

// The application state. Created once; shared by handle with every command.
// All members may be used from any thread.
class AppState : public std::enable_shared_from_this<AppState> {
    struct PrivateTag {};

  public:
    // Builds the tools state and the flags, runs init_services and keeps its
    // outcome in the slot. Never fails. `shell` may be null (no events then).
    [[nodiscard]] static std::shared_ptr<AppState> create(AppConfig config,
                                                          std::shared_ptr<Shell> shell);
    // The same state, but init_services runs on a thread of its own and this
    // returns at once: the desktop program opens its window and starts the
    // page while the database opens and the task table loads. Until the
    // outcome is in the slot every reader of the slot waits for it (commands
    // on their worker threads) and has_active_downloads answers false. Once
    // the services run, the task list's text is made ahead of the page's
    // first call.
    [[nodiscard]] static std::shared_ptr<AppState> start(AppConfig config,
                                                         std::shared_ptr<Shell> shell);
    AppState(PrivateTag, AppConfig config, std::shared_ptr<Shell> shell, bool build_now = true);
    // Waits for the services to be built, then for the running command
    // bodies.
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    [[nodiscard]] const AppConfig& config() const { return config_; }
    [[nodiscard]] const std::filesystem::path& db_path() const { return config_.db_path; }
    [[nodiscard]] const std::filesystem::path& default_download_folder() const {
        return config_.default_download_folder;
    }
    [[nodiscard]] const std::shared_ptr<media::ToolsState>& tools() const { return tools_; }
    [[nodiscard]] const std::shared_ptr<UiFlags>& ui_flags() const { return flags_; }
    [[nodiscard]] const std::shared_ptr<Shell>& shell() const { return shell_; }

    // The engine, or kind store with the start-up error text.
    [[nodiscard]] Result<std::shared_ptr<core::Engine>, core::EngineError> services_engine();
    // The manager, or kind store with the start-up error text.
    [[nodiscard]] Result<std::shared_ptr<download::DownloadManager>, core::EngineError>
    services_manager();
    // The manager, or "Ошибка хранилища: " followed by the start-up error text.
    [[nodiscard]] Result<std::shared_ptr<download::DownloadManager>, std::string> task_manager();
    // True while a job runs or the slot is being recovered; never waits.
    [[nodiscard]] bool has_active_downloads();
    // As the program quits: stops the scheduler and every running download
    // so that each stores its exact progress (their tasks are recovered at
    // the next start), waiting up to `budget`. Nothing without services.
    void stop_downloads_for_quit(std::chrono::milliseconds budget);
    // As the user quits leaving the downloads for later: no job starts from
    // now on, every running job is stopped as by a pause and its task queued
    // again for the next start, waiting up to `budget` for the jobs. Waits
    // for the services to be built; nothing without them. Blocks: never on
    // the UI thread.
    void hold_downloads_for_quit(std::chrono::milliseconds budget);
    // Stopped as the program quits (by either of the two above, or this
    // state's end): a command body that waits on the network (the update's
    // check and download) ends with it.
    [[nodiscard]] std::stop_token quit_token() const { return quit_.get_token(); }

    // Normalises and stores the settings, then applies them to the running
    // parts: tool paths and the tool update flag, the display flags, and the
    // manager's limits and rate limiter (which also wakes the scheduler).
    // The stored record, or kind store (nothing applied when storing fails).
    [[nodiscard]] Result<core::Settings, core::EngineError> save_settings(core::Settings settings);

    // The start-up error text, or none while the services run.
    [[nodiscard]] std::optional<std::string> startup_error();
    // Moves a broken database (and its "-wal", "-shm") aside under a free
    // ".broken-<unix seconds>" name and runs init_services again. The answer
    // is the moved file's path, or "" when nothing was moved or the services
    // already run; the error is the text of a failed rename or init_services.
    [[nodiscard]] Result<std::string, std::string> recover_database();

    // Runs `work` on a worker thread (the asynchronous commands): an idle
    // worker takes it, or a new worker starts when none is idle, so a long
    // body never holds up another, up to `kMaxWorkers` at once; beyond that
    // works wait in order for the next worker to become free. Finished
    // workers wait for the next work; up to `kMaxIdleWorkers` stay, the
    // others end.
    void spawn(std::function<void()> work);
    // Waits until every spawned work has ended.
    void wait_idle();

    static constexpr std::size_t kMaxWorkers = 32;
    static constexpr std::size_t kMaxIdleWorkers = 8;

  private:
    void build_services();

    AppConfig config_;
    std::shared_ptr<Shell> shell_;
    std::shared_ptr<media::ToolsState> tools_;
    std::shared_ptr<UiFlags> flags_;

    sync::FairSharedMutex services_lock_;
    std::variant<Services, std::string> services_;

    std::stop_source quit_;
    platform::WorkQueue workers_{kMaxWorkers, kMaxIdleWorkers};

    // Set once the slot holds the outcome of init_services.
    std::atomic<bool> built_{false};
    // Builds the services for start(); joined first by the destructor.
    std::jthread builder_;
};

}  // namespace rurov::app
