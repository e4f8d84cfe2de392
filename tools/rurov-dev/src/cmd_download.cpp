// rurov-dev download <link> --variant <id> [--audio <id>] [--output <format>]
//                    --dir <folder> [--data <folder>] [--connections <n>]
//                    [--speed-limit <KiB/s>]
//
// Analyses the link, plans the selection and runs it as a task of a real
// DownloadManager whose database lives in the data folder (a temporary one,
// removed at the end, when none is given). Prints every task event as one
// JSON line; exits 0 when the task completes, 1 when it fails or is
// canceled, 2 on bad arguments. Started again with the same data folder
// after it was killed, it resumes the unfinished task for the same link and
// selection instead of adding a new one. RUROV_ALLOW_LOCAL=1 lets the links
// reach local addresses.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command.hpp"
#include "rurov/base/json.hpp"
#include "rurov/core/engine.hpp"
#include "rurov/core/link.hpp"
#include "rurov/core/media.hpp"
#include "rurov/core/plan.hpp"
#include "rurov/db/pool.hpp"
#include "rurov/db/task_repo.hpp"
#include "rurov/download/manager.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/media/tools.hpp"
#include "rurov/providers/net.hpp"
#include "rurov/providers/dash_provider.hpp"
#include "rurov/providers/registry.hpp"
#include "rurov/providers/ytdlp.hpp"

namespace rurov::dev {
namespace {

constexpr std::string_view kUsage =
    "usage: rurov-dev download <link> --variant <id> [--audio <id>] [--output <format>] --dir <folder> "
    "[--data <folder>] [--connections <n>] [--speed-limit <KiB/s>]\n";

class DefaultSettings final : public core::SettingsRepository {
public:
    Result<core::Settings, std::string> load() override { return core::Settings{}; }
    Status<std::string> save(const core::Settings&) override { return {}; }
};

struct Options {
    std::string link;
    core::Selection selection;
    std::filesystem::path dir;
    std::optional<std::filesystem::path> data;
    std::optional<std::uint32_t> connections;
    std::optional<std::uint32_t> speed_limit;
};

std::optional<std::uint32_t> read_count(std::string_view text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    std::uint32_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return n;
}

std::optional<Options> read_options(std::span<char* const> args) {
    Options o;
    bool have_link = false;
    std::optional<std::string> variant;
    std::optional<std::string> dir;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a.starts_with("--") && !has_value) return std::nullopt;
        if (a == "--variant") {
            variant = args[++i];
        } else if (a == "--audio") {
            o.selection.audio_track_id = args[++i];
        } else if (a == "--output") {
            auto format = core::output_format_from_name(args[++i]);
            if (!format) {
                std::fprintf(stderr, "%s\n", format.error().message.c_str());
                return std::nullopt;
            }
            o.selection.output = *format;
        } else if (a == "--dir") {
            dir = args[++i];
        } else if (a == "--data") {
            o.data = std::filesystem::path(args[++i]);
        } else if (a == "--connections") {
            o.connections = read_count(args[++i]);
            if (!o.connections) return std::nullopt;
        } else if (a == "--speed-limit") {
            o.speed_limit = read_count(args[++i]);
            if (!o.speed_limit) return std::nullopt;
        } else if (!have_link && !a.starts_with("--")) {
            o.link = a;
            have_link = true;
        } else {
            return std::nullopt;
        }
    }
    if (!have_link || !variant || !dir) return std::nullopt;
    o.selection.variant_id = *variant;
    o.dir = std::filesystem::absolute(*dir);
    return o;
}

// Analyses a task's link again and plans its stored selection, as the
// desktop program does for an expired link.
class EngineReresolver final : public download::LinkReresolver {
public:
    EngineReresolver(std::shared_ptr<core::Engine> engine, bool allow_local)
        : engine_(std::move(engine)), allow_local_(allow_local) {}

    Result<core::DownloadPlan, download::DownloadError> reresolve(const download::Task& task) override {
        auto request = core::build_request(task.source_url, task.page_url, allow_local_);
        if (!request) return fail(download::DownloadError::other(request.error().text()));
        auto info = engine_->analyze(*request);
        if (!info) return fail(download::download_error_from(std::move(info.error())));
        auto plan = engine_->plan(*request, *info, task.selection);
        if (!plan) return fail(download::download_error_from(std::move(plan.error())));
        return std::move(*plan);
    }

private:
    std::shared_ptr<core::Engine> engine_;
    bool allow_local_;
};

// The file extension of the finished file: the output format's, or for
// "original" the chosen variant's container ("mp4" when it is unknown).
std::string output_extension(const core::MediaInfo& info, const core::Selection& selection) {
    if (selection.output != core::OutputFormat::original) return std::string(core::json_name(selection.output));
    for (const auto& v : info.variants) {
        if (v.id == selection.variant_id && v.container != core::Container::unknown) {
            return std::string(core::json_name(v.container));
        }
    }
    return "mp4";
}

void print_task(std::string_view event, const download::Task& task) {
    json::Writer w;
    w.begin_object();
    w.key("event").string(event);
    w.key("id").string(task.id);
    w.key("status").string(db::task_status_word(task.status));
    w.key("outputPath").string(task.output_path);
    w.key("bytesDone").u64(task.bytes_done);
    w.key("bytesTotal").optional_u64(task.bytes_total);
    w.key("error").optional_string(task.error);
    w.end_object();
    std::puts(w.text().c_str());
    std::fflush(stdout);
}

void print_progress(const std::vector<download::TaskProgress>& items) {
    json::Writer w;
    w.begin_object();
    w.key("event").string("progress");
    w.key("items");
    download::write_progress(w, items);
    w.end_object();
    std::puts(w.text().c_str());
    std::fflush(stdout);
}

// Removes a temporary data folder at the end.
struct TempFolder {
    std::filesystem::path path;
    ~TempFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

int run(std::span<char* const> args) {
    auto options = read_options(args);
    if (!options) {
        std::fputs(kUsage.data(), stderr);
        return 2;
    }

    TempFolder temp;
    std::filesystem::path data;
    if (options->data) {
        data = std::filesystem::absolute(*options->data);
    } else {
        std::string templ = (std::filesystem::temp_directory_path() / "rurov-dev-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) {
            std::fputs("rurov-dev download: cannot create a temporary data folder\n", stderr);
            return 1;
        }
        data = temp.path = templ;
    }

    auto pool = db::open_database(data / "rurov.db");
    if (!pool) {
        std::fprintf(stderr, "rurov-dev download: %s\n", pool.error().c_str());
        return 1;
    }
    auto store = std::make_shared<db::SqliteTaskRepository>(*pool);

    core::Settings settings;
    if (options->connections) settings.connections_per_task = *options->connections;
    settings.speed_limit_kbps = options->speed_limit;
    settings = core::normalize_settings(settings);

    const bool allow_local = core::allow_local_from_env();
    const auto clients = providers::build_provider_clients(allow_local);
    providers::NetConfig net;
    net.allow_local = allow_local;
    const http::Client client = providers::build_http_client(net);
    auto tools = std::make_shared<media::ToolsState>(data / "tools", media::ToolSources::defaults(), client);
    tools->configure_tools(settings);
    // Every provider of the desktop program, so that DASH and yt-dlp links
    // are planned (and downloaded) too.
    providers::OptionalProviders optional;
    optional.dash = std::make_shared<providers::DashProvider>(clients.shared);
    optional.dash_handover = providers::dash_handover();
    optional.ytdlp = std::make_shared<providers::YtDlpProvider>(std::make_shared<providers::HiddenProcessRunner>(), tools);
    auto engine = std::make_shared<core::Engine>(providers::make_provider_registry(clients, std::move(optional)),
                                                 std::string(core::default_user_agent),
                                                 std::make_shared<DefaultSettings>(), allow_local);
    auto manager = download::DownloadManager::create(
        download::ManagerServices{
            .download_client = client,
            .allow_local = allow_local,
            .task_store = store,
            .reresolver = std::make_shared<EngineReresolver>(engine, allow_local),
            .tool_paths = tools,
            .limiter = std::make_shared<download::RateLimiter>(settings.speed_limit_kbps),
            .runner = std::make_shared<download::DownloadRunner>(),
        },
        settings);
    auto events = manager->subscribe();

    if (auto recovered = manager->recover_on_start(); !recovered) {
        std::fprintf(stderr, "rurov-dev download: %s\n", download::to_string(recovered.error()).c_str());
        return 1;
    }

    auto request = core::build_request(options->link, std::nullopt, allow_local);
    if (!request) {
        std::puts(json::write(core::write_engine_error(request.error())).c_str());
        return 1;
    }

    // An unfinished task of an earlier run for the same link and selection
    // goes on; anything else starts a new task.
    std::optional<std::string> id;
    auto tasks = manager->list();
    if (!tasks) {
        std::fprintf(stderr, "rurov-dev download: %s\n", download::to_string(tasks.error()).c_str());
        return 1;
    }
    for (const auto& t : *tasks) {
        const bool unfinished = t.status == db::TaskStatus::paused || t.status == db::TaskStatus::queued ||
                                t.status == db::TaskStatus::failed;
        if (unfinished && t.source_url == request->url.href() && t.selection == options->selection) {
            id = t.id;
            print_task("resumed", t);
            if (t.status != db::TaskStatus::queued) {
                if (auto resumed = manager->resume(t.id); !resumed) {
                    std::fprintf(stderr, "rurov-dev download: %s\n", download::to_string(resumed.error()).c_str());
                    return 1;
                }
            }
            break;
        }
    }

    if (!id) {
        auto info = engine->analyze(*request);
        if (!info) {
            std::puts(json::write(core::write_engine_error(core::EngineError::from(std::move(info.error())))).c_str());
            return 1;
        }
        auto plan = engine->plan(*request, *info, options->selection);
        if (!plan) {
            std::puts(json::write(core::write_engine_error(core::EngineError::from(std::move(plan.error())))).c_str());
            return 1;
        }
        download::NewTask task;
        task.source_url = request->url.href();
        task.provider = info->provider;
        task.title = info->title;
        task.selection = options->selection;
        task.download_dir = options->dir.string();
        task.output_extension = output_extension(*info, options->selection);
        task.plan = std::move(*plan);
        auto added = manager->add_task(std::move(task));
        if (!added) {
            std::fprintf(stderr, "rurov-dev download: %s\n", download::to_string(added.error()).c_str());
            return 1;
        }
        id = added->id;
    }

    manager->start_scheduler();
    for (;;) {
        auto received = events.recv();
        if (std::holds_alternative<download::Closed>(received)) return 1;
        auto* event = std::get_if<download::TaskEvent>(&received);
        if (!event) continue;
        if (auto* changed = std::get_if<download::TaskEvent::Changed>(&event->event)) {
            if (changed->task.id != *id) continue;
            print_task("changed", changed->task);
            switch (changed->task.status) {
                case db::TaskStatus::completed:
                    return 0;
                case db::TaskStatus::failed:
                case db::TaskStatus::canceled:
                    return 1;
                default:
                    break;
            }
        } else if (auto* progress = std::get_if<download::TaskEvent::Progress>(&event->event)) {
            print_progress(progress->items);
        }
    }
}

}  // namespace

RUROV_DEV_COMMAND("download",
                  "download <link> --variant <id> [--audio <id>] [--output <format>] --dir <folder> [--data <folder>] "
                  "[--connections <n>] [--speed-limit <KiB/s>]   download through a real manager, events as JSON lines",
                  [](std::span<char* const> args) { return run(args); });

}  // namespace rurov::dev
