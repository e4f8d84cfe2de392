#include "rurov/app/state.hpp"

#include <chrono>
#include <cstdio>

#include "forwarder.hpp"
#include "rurov/app/downloads.hpp"
#include "rurov/core/file_errors.hpp"
#include "rurov/core/link.hpp"
#include "rurov/core/net.hpp"
#include "rurov/core/settings.hpp"
#include "rurov/db/pool.hpp"
#include "rurov/db/settings_repo.hpp"
#include "rurov/db/task_repo.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/platform/files.hpp"
#include "rurov/platform/folders.hpp"
#include "rurov/providers/dash_provider.hpp"
#include "rurov/providers/registry.hpp"
#include "rurov/providers/ytdlp.hpp"

namespace rurov::app {
namespace {

// The stored tool paths as the tool lookup may take them: one that the
// settings' check refuses (stored before that check existed, or by anything
// else) is left out, rather than run cut short at a NUL or looked up under
// the working folder. New downloads report it (start_download checks the
// stored settings), and saving the settings again puts it right.
core::Settings usable_tool_paths(core::Settings settings) {
    for (std::optional<std::string> core::Settings::*field :
         {&core::Settings::ytdlp_path, &core::Settings::ffmpeg_path}) {
        core::Settings alone;
        alone.*field = settings.*field;
        if (!core::check_settings_paths(alone))
            (settings.*field).reset();
    }
    return settings;
}

// The store behind both repository interfaces: one pool, so that it lives as
// long as the engine or the manager does.
class Store final : public core::SettingsRepository, public core::TaskRepository {
  public:
    explicit Store(db::DatabasePool pool) : settings_(pool), tasks_(pool) {}

    Result<core::Settings, std::string> load() override { return settings_.load(); }
    Status<std::string> save(const core::Settings& s) override { return settings_.save(s); }

    Status<std::string> insert(const core::Task& t) override { return tasks_.insert(t); }
    Result<std::optional<core::Task>, std::string> get(const std::string& id) override {
        return tasks_.get(id);
    }
    Result<std::vector<core::Task>, std::string> list() override { return tasks_.list(); }
    Result<std::vector<core::Task>, std::string> list_all() override { return tasks_.list_all(); }
    Status<std::string> update(const core::Task& t) override { return tasks_.update(t); }
    Result<bool, std::string> update_if_status(const core::Task& t,
                                               core::TaskStatus expected) override {
        return tasks_.update_if_status(t, expected);
    }
    Status<std::string> remove(const std::string& id) override { return tasks_.remove(id); }
    Result<std::vector<core::SegmentRecord>, std::string> segments(const std::string& id) override {
        return tasks_.segments(id);
    }
    Status<std::string> replace_segments(const std::string& id,
                                         const std::vector<core::SegmentRecord>& r) override {
        return tasks_.replace_segments(id, r);
    }
    Status<std::string> upsert_segment(const std::string& id,
                                       const core::SegmentRecord& r) override {
        return tasks_.upsert_segment(id, r);
    }
    Result<std::vector<std::string>, std::string> recover_interrupted() override {
        return tasks_.recover_interrupted();
    }

  private:
    db::SqliteSettingsRepository settings_;
    db::SqliteTaskRepository tasks_;
};

// Why the broken database could not be moved aside.
std::string moved_aside_failed(const platform::OsError& error) {
    return "не удалось отложить повреждённую базу данных: " + core::file_error_text(error.code);
}

std::int64_t unix_seconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

http::Client general_client() {
    http::ClientConfig config;  // connect 15 s, read 30 s, no total limit
    if (auto client = http::Client::create(config))
        return *client;
    auto fallback = http::Client::create({});
    return *fallback;
}

}  // namespace

AppConfig config_for_data_dir(const std::filesystem::path& data_dir) {
    AppConfig config;
    config.db_path = data_dir / "rurov.db";
    config.tools_dir = data_dir / "tools";
    config.default_download_folder = platform::default_download_folder(data_dir);
    return config;
}

Result<Services, std::string> init_services(const AppConfig& config, std::shared_ptr<Shell> shell,
                                            std::shared_ptr<media::ToolsState> tools,
                                            std::shared_ptr<UiFlags> flags) {
    auto pool = db::open_database(config.db_path);
    if (!pool)
        return fail(std::move(pool.error()));
    auto store = std::make_shared<Store>(std::move(*pool));

    // yt-dlp options files that a crashed run left behind hold referers,
    // cookies and passwords: they go at start.
    (void)providers::YtdlpOptionsFile::remove_leftovers();

    const bool allow_local = core::allow_local_from_env();
    const auto clients = providers::build_provider_clients(allow_local);
    providers::OptionalProviders more;
    more.dash = std::make_shared<providers::DashProvider>(clients.shared);
    more.dash_handover = providers::dash_handover();
    more.ytdlp = std::make_shared<providers::YtDlpProvider>(
        std::make_shared<providers::HiddenProcessRunner>(), tools, allow_local);
    auto engine =
        std::make_shared<core::Engine>(providers::make_provider_registry(clients, std::move(more)),
                                       std::string(http::kUserAgent), store, allow_local);

    core::Settings settings;
    if (auto loaded = engine->settings())
        settings = *loaded;
    tools->configure_tools(usable_tool_paths(settings));
    flags->notifications.store(settings.notifications);
    flags->open_folder_when_done.store(settings.open_folder_when_done);

    core::NetConfig net;  // read 30 s, no whole-request limit
    net.allow_local = allow_local;
    auto manager = download::DownloadManager::create(
        download::ManagerServices{
            .download_client = core::build_http_client(net),
            .allow_local = allow_local,
            .task_store = store,
            .reresolver = std::make_shared<EngineReresolver>(engine),
            .tool_paths = tools,
            .limiter = std::make_shared<download::RateLimiter>(settings.speed_limit_kbps),
            .runner = std::make_shared<download::DownloadRunner>(),
            .retry_base = config.retry_base,
            .task_text = task_json,
        },
        settings);

    Services services{engine, manager, nullptr};
    if (shell)
        services.forwarder = std::make_shared<EventForwarder>(shell, manager->subscribe(), flags);

    if (auto recovered = manager->recover_on_start(); !recovered) {
        // Stop the forwarder, then let the manager, engine and pool go before
        // the caller touches the database files again.
        std::string text = download::to_string(recovered.error());
        services = {};
        manager.reset();
        engine.reset();
        return fail(std::move(text));
    }
    manager->start_scheduler();
    manager->wake();
    return services;
}

// ---------------------------------------------------------------------------

std::shared_ptr<AppState> AppState::create(AppConfig config, std::shared_ptr<Shell> shell) {
    return std::make_shared<AppState>(PrivateTag{}, std::move(config), std::move(shell));
}

std::shared_ptr<AppState> AppState::start(AppConfig config, std::shared_ptr<Shell> shell) {
    auto state =
        std::make_shared<AppState>(PrivateTag{}, std::move(config), std::move(shell), false);
    // Held as a writer from here until the slot is filled, so that every
    // reader waits for the outcome; the builder lets it go.
    state->services_lock_.lock();
    state->builder_ = std::jthread([raw = state.get()] {
        raw->build_services();
        // Taken while the slot is still held: a recovery may replace the
        // services as soon as it is let go.
        std::shared_ptr<download::DownloadManager> manager;
        if (auto* s = std::get_if<Services>(&raw->services_))
            manager = s->manager;
        raw->built_.store(true);
        raw->services_lock_.unlock();
        // Ahead of the page's first list: every row's text, made once and
        // kept by the table. A list asked for meanwhile makes the rows it
        // meets itself; none is made twice.
        if (manager)
            manager->prepare_list_text();
    });
    return state;
}

AppState::AppState(PrivateTag, AppConfig config, std::shared_ptr<Shell> shell, bool build_now)
    : config_(std::move(config)),
      shell_(std::move(shell)),
      tools_(std::make_shared<media::ToolsState>(config_.tools_dir, config_.tool_sources,
                                                 general_client())),
      flags_(std::make_shared<UiFlags>()) {
    if (build_now) {
        build_services();
        built_.store(true);
    }
}

void AppState::build_services() {
    auto services = init_services(config_, shell_, tools_, flags_);
    if (services) {
        services_ = std::move(*services);
    } else {
        services_ = std::move(services.error());
    }
}

AppState::~AppState() {
    quit_.request_stop();
    if (builder_.joinable())
        builder_.join();
    // The worker queue then waits for the running command bodies.
}

Result<std::shared_ptr<core::Engine>, core::EngineError> AppState::services_engine() {
    std::shared_lock lock(services_lock_);
    if (auto* s = std::get_if<Services>(&services_))
        return s->engine;
    return fail(core::EngineError::store_failure(std::get<std::string>(services_)));
}

Result<std::shared_ptr<download::DownloadManager>, core::EngineError> AppState::services_manager() {
    std::shared_lock lock(services_lock_);
    if (auto* s = std::get_if<Services>(&services_))
        return s->manager;
    return fail(core::EngineError::store_failure(std::get<std::string>(services_)));
}

Result<std::shared_ptr<download::DownloadManager>, std::string> AppState::task_manager() {
    auto manager = services_manager();
    if (!manager)
        return fail(manager.error().text());
    return std::move(*manager);
}

bool AppState::has_active_downloads() {
    // Nothing runs before the services exist.
    if (!built_.load())
        return false;
    if (!services_lock_.try_lock_shared())
        return true;
    std::shared_lock lock(services_lock_, std::adopt_lock);
    if (auto* s = std::get_if<Services>(&services_))
        return !s->manager->progress_snapshot().empty();
    return false;
}

void AppState::stop_downloads_for_quit(std::chrono::milliseconds budget) {
    quit_.request_stop();
    // Before the services exist no download runs.
    if (!built_.load())
        return;
    if (auto manager = services_manager())
        (void)(*manager)->shutdown(budget);
}

void AppState::hold_downloads_for_quit(std::chrono::milliseconds budget) {
    quit_.request_stop();
    if (auto manager = services_manager())
        (void)(*manager)->hold_for_exit(budget);
}

Result<core::Settings, core::EngineError> AppState::save_settings(core::Settings settings) {
    auto engine = services_engine();
    if (!engine)
        return fail(std::move(engine.error()));
    auto saved = (*engine)->save_settings(std::move(settings));
    if (!saved)
        return fail(std::move(saved.error()));
    tools_->configure_tools(*saved);
    flags_->notifications.store(saved->notifications);
    flags_->open_folder_when_done.store(saved->open_folder_when_done);
    auto manager = services_manager();
    if (!manager)
        return fail(std::move(manager.error()));
    (*manager)->apply_settings(*saved);
    return saved;
}

std::optional<std::string> AppState::startup_error() {
    std::shared_lock lock(services_lock_);
    if (auto* text = std::get_if<std::string>(&services_))
        return *text;
    return std::nullopt;
}

Result<std::string, std::string> AppState::recover_database() {
    std::unique_lock lock(services_lock_);
    if (std::holds_alternative<Services>(services_))
        return std::string();

    std::string answer;
    const auto& db = config_.db_path;
    if (platform::name_taken(db)) {
        // A free name: an earlier moved-aside database (of this second, or
        // of a failed attempt) is never replaced.
        const std::string stamp = ".broken-" + std::to_string(unix_seconds());
        std::filesystem::path target = platform::join_os_str(db, stamp);
        for (int n = 2; platform::name_taken(target) ||
                        platform::name_taken(platform::join_os_str(target, "-wal")) ||
                        platform::name_taken(platform::join_os_str(target, "-shm"));
             ++n) {
            target = platform::join_os_str(db, stamp + "-" + std::to_string(n));
        }
        if (auto moved = platform::retry_fs_op(db, target); !moved)
            return fail(moved_aside_failed(moved.error()));
        for (const char* suffix : {"-wal", "-shm"}) {
            const auto companion = platform::join_os_str(db, suffix);
            if (!platform::name_taken(companion))
                continue;
            if (auto moved =
                    platform::retry_fs_op(companion, platform::join_os_str(target, suffix));
                !moved)
                return fail(moved_aside_failed(moved.error()));
        }
        answer = media::path_text(target);
    }

    auto services = init_services(config_, shell_, tools_, flags_);
    if (!services)
        return fail(std::move(services.error()));
    services_ = std::move(*services);
    return answer;
}

void AppState::spawn(std::function<void()> work) {
    workers_.post(std::move(work));
}

void AppState::wait_idle() {
    workers_.wait_idle();
}

}  // namespace rurov::app
