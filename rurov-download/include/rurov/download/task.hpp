#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rurov/base/broadcast.hpp"
#include "rurov/core/plan.hpp"
#include "rurov/core/task.hpp"
#include "rurov/download/progress.hpp"

namespace rurov::download {

// Why a running job was stopped. The job reads it once, after its last run.
enum class StopReason : std::uint8_t {
    pause = 0,   // the task becomes paused; its segments stay for resuming
    cancel = 1,  // the work folder is removed, segments cleared, task canceled
    remove = 2,  // nothing is written; the remover deletes the row
    // The program ends: the ranges store their progress, the status stays
    // as it is for the next start's recovery (which pauses, or queues again
    // under auto-resume, what was left running).
    shutdown = 3,
};

// What the download manager broadcasts whenever tasks change.
struct TaskEvent {
    // A task as it was written to the store.
    struct Changed {
        core::Task task;
    };
    // A task row went away (also sent when there was no row for the id).
    struct Removed {
        std::string id;
    };
    // Several task rows went away together (a removal of many at once).
    struct RemovedMany {
        std::vector<std::string> ids;
    };
    // Live progress, one record per running job.
    struct Progress {
        std::vector<TaskProgress> items;
    };

    std::variant<Changed, Removed, RemovedMany, Progress> event;
};

inline constexpr std::size_t kTaskEventCapacity = 256;

using TaskEventSender = sync::BroadcastSender<TaskEvent>;
using TaskEventReceiver = sync::BroadcastReceiver<TaskEvent>;

// The argument of DownloadManager::add_task.
struct NewTask {
    std::string source_url;
    std::string provider;
    core::Selection selection;
    std::string download_dir;      // the folder for the finished file
    std::string output_extension;  // without a dot, e.g. "mp4"
    std::optional<std::string> page_url;
    std::optional<std::string> title;
    std::optional<core::DownloadPlan> plan;  // absent for a queue import
};

}  // namespace rurov::download
