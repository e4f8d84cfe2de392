#pragma once

// The services of a real download manager for tests that run real downloads
// through it: no link analysis, no speed limit, tools missing or found, and a
// wait for a task's end as the task store records it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rurov/db/pool.hpp"
#include "rurov/db/task_repo.hpp"
#include "rurov/download/manager.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/media/tools.hpp"
#include "rurov/testing/wait_for.hpp"

namespace rurov::download::testing {

class NoTools final : public media::ToolPathsProvider {
  public:
    media::ToolPaths locate_all_tools() const override { return {}; }
};

// Debian's FFmpeg without its ffprobe.
class FfmpegAlone final : public media::ToolPathsProvider {
  public:
    media::ToolPaths locate_all_tools() const override {
        return {.ffmpeg = "/usr/bin/ffmpeg", .ffprobe = std::nullopt, .ytdlp = std::nullopt};
    }
};

// Debian's ffmpeg and ffprobe; no yt-dlp.
class FoundTools final : public media::ToolPathsProvider {
  public:
    media::ToolPaths locate_all_tools() const override {
        return {.ffmpeg = "/usr/bin/ffmpeg", .ffprobe = "/usr/bin/ffprobe", .ytdlp = std::nullopt};
    }
};

class NoReresolve final : public LinkReresolver {
  public:
    Result<core::DownloadPlan, DownloadError> reresolve(const core::Task&) override {
        return fail(DownloadError::other("no analysis in this test"));
    }
};

// Services over `store` that may reach local servers, never re-resolve a link
// and set no speed limit.
inline ManagerServices manager_services(
    const http::Client& client, std::shared_ptr<core::TaskRepository> store,
    std::shared_ptr<PlanRunner> runner,
    std::shared_ptr<media::ToolPathsProvider> tools = std::make_shared<NoTools>()) {
    return ManagerServices{
        .download_client = client,
        .allow_local = true,
        .task_store = std::move(store),
        .reresolver = std::make_shared<NoReresolve>(),
        .tool_paths = std::move(tools),
        .limiter = std::make_shared<RateLimiter>(std::nullopt),
        .runner = std::move(runner),
    };
}

// A manager that runs plans for real with Debian's tools (or `tools`) and
// the system's file operations (or `files`), over
// a task store in "data/rurov.db" below `folder`, its scheduler started;
// the store tells how its tasks stand.
struct RealDownloads {
    std::shared_ptr<db::SqliteTaskRepository> store;
    std::shared_ptr<DownloadManager> manager;
};
inline Result<RealDownloads, std::string> start_real_downloads(
    const std::filesystem::path& folder,
    std::shared_ptr<media::ToolPathsProvider> tools = std::make_shared<FoundTools>(),
    std::function<void(const std::string&, std::string_view)> job_log = {},
    std::shared_ptr<FileOps> files = system_file_ops()) {
    auto pool = db::open_database(folder / "data" / "rurov.db");
    if (!pool)
        return fail(std::move(pool.error()));
    auto client = http::Client::create({});
    if (!client)
        return fail(std::string("no HTTP client"));
    RealDownloads out;
    out.store = std::make_shared<db::SqliteTaskRepository>(*pool);
    auto services = manager_services(
        *client, out.store, std::make_shared<DownloadRunner>(std::move(files)), std::move(tools));
    services.job_log = std::move(job_log);
    out.manager = DownloadManager::create(std::move(services), core::Settings{});
    out.manager->start_scheduler();
    return out;
}

// Waits until the stored task has completed or failed; `last` is the task as
// it last stood. False when the budget ran out first.
inline bool wait_until_ended(core::TaskRepository& store, const std::string& id, core::Task& last,
                             std::chrono::milliseconds budget) {
    return rurov::testing::wait_for(
        [&] {
            auto row = store.get(id);
            if (!row || !*row)
                return false;
            last = **row;
            return last.status == core::TaskStatus::failed ||
                   last.status == core::TaskStatus::completed;
        },
        budget);
}

// A task of the HLS variant "v" of `playlist_url`, found at `source_url`,
// saved as "Clip.ts" into `folder`.
inline NewTask hls_clip_task(std::string source_url, std::string playlist_url,
                             const std::filesystem::path& folder) {
    NewTask t;
    t.source_url = std::move(source_url);
    t.provider = "hls";
    t.selection.variant_id = "v";
    t.download_dir = folder.string();
    t.output_extension = "ts";
    t.title = "Clip";
    core::HlsPlan plan;
    plan.playlist_url = std::move(playlist_url);
    t.plan = std::move(plan);
    return t;
}

// Pauses every job of `manager`, lets go of it and waits until its last
// job has let go too.
inline void let_go_of(std::shared_ptr<DownloadManager>& manager) {
    using namespace std::chrono_literals;
    for (const auto& p : manager->progress_snapshot())
        (void)manager->pause(p.id);
    std::weak_ptr<DownloadManager> weak = manager;
    manager.reset();
    EXPECT_TRUE(rurov::testing::wait_for([&] { return weak.expired(); }, 30s));
}

}  // namespace rurov::download::testing
