#pragma once

// Starting downloads, the page form of tasks, the queue file and the
// re-resolve hook: what the commands, the event forwarder and the browser
// bridge share.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/app/state.hpp"
#include "rurov/base/json.hpp"
#include "rurov/base/result.hpp"
#include "rurov/core/engine.hpp"
#include "rurov/core/media.hpp"
#include "rurov/core/plan.hpp"
#include "rurov/download/manager.hpp"

namespace rurov::app {

// One task as the page sees it: every key present, in the order id,
// sourceUrl, pageUrl, provider, title, selection, plan, status, outputPath,
// bytesDone, bytesTotal, error, priority, createdAt, updatedAt, completedAt.
void write_task(json::Writer& w, const core::Task& task);
[[nodiscard]] std::string task_json(const core::Task& task);
// A JSON array of tasks in the given order.
[[nodiscard]] std::string tasks_json(const std::vector<core::Task>& tasks);

// The extension of the finished file (no dot): the output format's name;
// for "original" the merge format of an hls or dash plan when it is one of
// the seven, else the chosen variant's container ("bin" for unknown).
[[nodiscard]] std::string output_extension(core::OutputFormat output,
                                           const core::DownloadPlan& plan,
                                           core::Container container);
// The container of the first variant with this id; unknown when none has it.
[[nodiscard]] core::Container chosen_container(const core::MediaInfo& info,
                                               std::string_view variant_id);

// Plans the selection with the provider that produced `info` and adds the
// task as queued. Shared by start_download and the browser bridge. Errors
// are the page's texts (engine errors as their display text).
[[nodiscard]] Result<core::Task, std::string> start_download_core(
    AppState& state, std::string_view url, std::optional<std::string_view> page_url,
    const core::MediaInfo& info, const core::Selection& selection);

// The first unfinished task (queued, paused or failed) for this source link
// and selection, in list order: what a repeated download of the same link
// goes on with instead of adding a new task.
[[nodiscard]] std::optional<core::Task> find_unfinished_task(const std::vector<core::Task>& tasks,
                                                             std::string_view source_url,
                                                             const core::Selection& selection);

// The manager's re-resolve hook: analyses the task's link again and plans
// its stored selection with whichever provider now serves it.
class EngineReresolver final : public download::LinkReresolver {
  public:
    explicit EngineReresolver(std::shared_ptr<core::Engine> engine) : engine_(std::move(engine)) {}
    [[nodiscard]] Result<core::DownloadPlan, download::DownloadError> reresolve(
        const core::Task& task) override;

  private:
    std::shared_ptr<core::Engine> engine_;
};

// One entry of a queue file.
struct ExportItem {
    std::string source_url;
    std::optional<std::string> page_url;
    std::string provider;
    std::optional<std::string> title;
    core::Selection selection;

    bool operator==(const ExportItem&) const = default;
};

// The queue file text of the unfinished tasks (everything but completed and
// canceled), in store order, two-space indented, no final line feed.
[[nodiscard]] std::string write_queue_file(const std::vector<core::Task>& tasks);
// A queue file as read: its first entries, and how many it holds.
struct QueueFile {
    std::vector<ExportItem> items;  // the first `keep` entries that can be taken
    std::size_t entries = 0;        // every entry of the file
};
// The JSON values an entry of a queue file may hold (its members and theirs):
// an entry has about a dozen; one of more is passed over, so that no entry
// takes many times its text in memory.
inline constexpr std::size_t kQueueEntryValues = 256;
// Reads a queue file: an array of entries as objects or five-value arrays.
// Keeps the entries among the first `keep` and counts the rest; an entry of
// more than kQueueEntryValues values is counted but not kept. One entry at a
// time is held as a tree, so a file costs little more than its text. The
// error is the JSON reader's message with its position.
[[nodiscard]] json::Result<QueueFile> read_queue_file(
    std::string_view text, std::size_t keep = std::numeric_limits<std::size_t>::max());
// The extension an imported entry's output gets ("original" gives "mp4").
[[nodiscard]] std::string_view import_extension(core::OutputFormat output);

}  // namespace rurov::app
