/*
 * Turns a chosen variant of analysed media into a download task, and turns tasks into JSON.
 * Starting goes from address to request, plan, folder and file extension, and ends with the task
 * manager; the reresolver repeats the request, analysis and plan for a task that already exists.
 * The queue file functions write out tasks that are neither completed nor canceled and read such a
 * file back as items without progress or plan.
 */
#include "rurov/app/downloads.hpp"

#include <optional>

#include "rurov/core/link.hpp"
#include "rurov/core/media.hpp"
#include "rurov/core/settings.hpp"
#include "rurov/core/task.hpp"
#include "rurov/download/error.hpp"

namespace rurov::app {

void write_task(json::Writer& w, const core::Task& task) {
    w.begin_object();
    w.key("id").string(task.id);
    w.key("sourceUrl").string(task.source_url);
    w.key("pageUrl").optional_string(task.page_url);
    w.key("provider").string(task.provider);
    w.key("title").optional_string(task.title);
    w.key("selection");
    core::write_selection(w, task.selection);
    // The key is written even without a plan, with null as its value, as is done for the other
    // optional fields.
    w.key("plan");
    if (task.plan) {
        core::write_plan(w, *task.plan);
    } else {
        w.null();
    }
    w.key("status").string(core::task_status_word(task.status));
    w.key("outputPath").string(task.output_path);
    w.key("bytesDone").u64(task.bytes_done);
    w.key("bytesTotal").optional_u64(task.bytes_total);
    w.key("error").optional_string(task.error);
    w.key("priority").i64(task.priority);
    w.key("createdAt").i64(task.created_at);
    w.key("updatedAt").i64(task.updated_at);
    w.key("completedAt");
    if (task.completed_at) {
        w.i64(*task.completed_at);
    } else {
        w.null();
    }
    w.end_object();
}

std::string task_json(const core::Task& task) {
    json::Writer w;
    write_task(w, task);
    return std::move(w).take();
}

std::string tasks_json(const std::vector<core::Task>& tasks) {
    json::Writer w;
    w.begin_array();
    for (const auto& t : tasks)
        write_task(w, t);
    w.end_array();
    return std::move(w).take();
}

// The first rule that applies wins: an explicit output format, then the plan's merge format, then
// the variant's container. An original output with a DASH plan that has no merge_output and an
// unknown container ends as "bin".
std::string output_extension(core::OutputFormat output, const core::DownloadPlan& plan,
                             core::Container container) {
    if (output != core::OutputFormat::original)
        return std::string(core::json_name(output));
    // The plan holds one alternative at a time, so at most one of the two lookups sets this; for
    // other kinds of plan it stays empty.
    std::optional<core::OutputFormat> merge;
    if (const auto* hls = std::get_if<core::HlsPlan>(&plan))
        merge = hls->merge_output;
    if (const auto* dash = std::get_if<core::DashPlan>(&plan))
        merge = dash->merge_output;
    // A merge format of original names no file type, so it is passed over like a missing one and
    // the container decides.
    if (merge && *merge != core::OutputFormat::original)
        return std::string(core::json_name(*merge));
    if (container == core::Container::unknown)
        return "bin";
    return std::string(core::json_name(container));
}

// An id that matches no variant is not an error here: it gives unknown, which output_extension may
// turn into "bin".
core::Container chosen_container(const core::MediaInfo& info, std::string_view variant_id) {
    for (const auto& v : info.variants) {
        if (v.id == variant_id)
            return v.container;
    }
    return core::Container::unknown;
}

// Each step returns its failure as text, and add_task comes last, so a refusal before it leaves no
// task behind.
Result<core::Task, std::string> start_download_core(AppState& state, std::string_view url,
                                                    std::optional<std::string_view> page_url,
                                                    const core::MediaInfo& info,
                                                    const core::Selection& selection) {
    auto engine = state.services_engine();
    if (!engine)
        return fail(engine.error().text());
    auto request = core::build_request(url, page_url, (*engine)->allow_local());
    if (!request)
        return fail(request.error().text());
    auto plan = (*engine)->plan(*request, info, selection);
    if (!plan)
        return fail(core::EngineError::from(std::move(plan.error())).text());
    const auto container = chosen_container(info, selection.variant_id);
    auto settings = (*engine)->settings();
    if (!settings)
        return fail(settings.error().text());
    // The stored values get the check that saving gives them: one stored
    // before that check, or written by anything else, must not steer a
    // download somewhere the user did not mean.
    if (auto checked = core::check_settings_paths(*settings); !checked)
        return fail(std::move(checked.error()));
    // The default folder is asked for only when the settings hold none.
    std::string folder =
        settings->download_dir ? *settings->download_dir : state.default_download_folder().string();
    // This reads the plan, so it must stay ahead of the move of the plan into the task below.
    auto extension = output_extension(selection.output, *plan, container);
    auto manager = state.task_manager();
    if (!manager)
        return fail(std::move(manager.error()));

    download::NewTask task;
    // The stored address is the parsed request's form, not the caller's text. find_unfinished_task
    // compares addresses exactly, so it needs this same form to find the task again.
    task.source_url = request->url.href();
    if (request->page_url)
        task.page_url = request->page_url->href();
    task.provider = info.provider;
    task.title = info.title;
    task.selection = selection;
    task.download_dir = std::move(folder);
    task.output_extension = std::move(extension);
    task.plan = std::move(*plan);
    auto added = (*manager)->add_task(std::move(task));
    if (!added)
        return fail(download::to_string(added.error()));
    return std::move(*added);
}

// Returns a copy of the first match in list order, or nothing. The address and the whole selection
// must be equal, while the page address is not compared; the same video chosen in another output
// format is therefore a different task.
std::optional<core::Task> find_unfinished_task(const std::vector<core::Task>& tasks,
                                               std::string_view source_url,
                                               const core::Selection& selection) {
    for (const auto& t : tasks) {
        const bool unfinished = t.status == core::TaskStatus::paused ||
                                t.status == core::TaskStatus::queued ||
                                t.status == core::TaskStatus::failed;
        if (unfinished && t.source_url == source_url && t.selection == selection)
            return t;
    }
    return std::nullopt;
}

// Makes a fresh plan from the task's stored addresses and selection. The media is analysed again
// and the old plan is not consulted; the task itself is left unchanged, so the caller has to put
// the new plan to use.
Result<core::DownloadPlan, download::DownloadError> EngineReresolver::reresolve(
    const core::Task& task) {
    // A view of the string inside the task, which outlives this call.
    std::optional<std::string_view> page;
    if (task.page_url)
        page = *task.page_url;
    auto request = core::build_request(task.source_url, page, engine_->allow_local());
    if (!request)
        return fail(download::DownloadError::other(request.error().text()));
    auto info = engine_->analyze(*request);
    if (!info)
        return fail(download::download_error_from(std::move(info.error())));
    auto plan = engine_->plan(*request, *info, task.selection);
    if (!plan)
        return fail(download::download_error_from(std::move(plan.error())));
    return std::move(*plan);
}

// ---------------------------------------------------------------------------
// Queue file

std::string write_queue_file(const std::vector<core::Task>& tasks) {
    json::Writer w(2);
    w.begin_array();
    for (const auto& t : tasks) {
        // A task read from a row this version cannot read has nothing sure
        // to hand on.
        if (t.status == core::TaskStatus::completed || t.status == core::TaskStatus::canceled ||
            t.unreadable)
            continue;
        // Id, status, byte counts, plan and output path are left out. The keys written here are
        // the ones read_export_item and read_queue_selection look for, so both sides must change
        // together.
        w.begin_object();
        w.key("sourceUrl").string(t.source_url);
        w.key("pageUrl").optional_string(t.page_url);
        w.key("provider").string(t.provider);
        w.key("title").optional_string(t.title);
        w.key("selection");
        w.begin_object();
        w.key("variantId").string(t.selection.variant_id);
        w.key("audioTrackId").optional_string(t.selection.audio_track_id);
        w.key("output").string(core::json_name(t.selection.output));
        w.end_object();
        w.end_object();
    }
    w.end_array();
    return std::move(w).take();
}

namespace {

json::Result<core::Selection> read_queue_selection(const json::Value& v, const json::Context& cx) {
    core::Selection s;
    auto st = json::read_struct(
        v, cx, "struct Selection",
        {json::field("variantId", s.variant_id), json::field("audioTrackId", s.audio_track_id),
         json::field("output", s.output, core::read_output_format)});
    if (!st)
        return fail(std::move(st.error()));
    return s;
}

json::Result<ExportItem> read_export_item(const json::Value& v, const json::Context& cx) {
    ExportItem item;
    auto st = json::read_struct(
        v, cx, "struct ExportItem",
        {json::field("sourceUrl", item.source_url), json::field("pageUrl", item.page_url),
         json::field("provider", item.provider), json::field("title", item.title),
         json::field("selection", item.selection, read_queue_selection)});
    if (!st)
        return fail(std::move(st.error()));
    // Done at reading, so each item that reaches the caller has had its title cut.
    core::cut_title(item.title);
    return item;
}

}  // namespace

// Reads at most the first keep entries into items but counts and checks the later ones too. With
// keep at 2 and five good entries, entries is 5 and items holds 2; if the fifth is malformed, the
// whole file is refused.
json::Result<QueueFile> read_queue_file(std::string_view text, std::size_t keep) {
    const auto cx = json::Context::of_text(text);
    QueueFile file;
    // The first refused entry refuses the file, unless the text is not JSON
    // at all further on: the reader's answer is that of a whole-text read.
    std::optional<json::Error> refused;
    auto top = json::parse_elements(text, kQueueEntryValues, [&](const json::Value* entry) {
        // Counted before any early return, so null entries and those after a refusal are included.
        // The count is thus the entry's position from 1, which the comparison with keep below
        // relies on.
        ++file.entries;
        if (refused || entry == nullptr)
            return;
        auto item = read_export_item(*entry, cx);
        if (!item) {
            // The position is worked out now, from the end of this entry, because later code has
            // only the stored error.
            refused = json::fix_position(cx, std::move(item.error()), entry->end_offset());
            return;
        }
        if (file.entries <= keep)
            file.items.push_back(std::move(*item));
    });
    // A syntax error outranks a stored refusal: if entry 1 is refused and the text breaks at entry
    // 3, the syntax error is returned.
    if (!top)
        return fail(std::move(top.error()));
    if (!top->is_array())
        return fail(json::wrong_type(cx, *top, json::Expected::of(json::Expected::Kind::sequence)));
    if (refused)
        return fail(std::move(*refused));
    return file;
}

// No plan or container is given here, so original falls back to a fixed "mp4", unlike in
// output_extension.
std::string_view import_extension(core::OutputFormat output) {
    if (output == core::OutputFormat::original)
        return "mp4";
    return core::json_name(output);
}

}  // namespace rurov::app
