// The task and queue commands, and opening a task's file or folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command_bodies.hpp"
#include "rurov/app/downloads.hpp"
#include "rurov/base/text.hpp"
#include "rurov/core/file_errors.hpp"
#include "rurov/core/link.hpp"
#include "rurov/core/settings.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/progress.hpp"
#include "rurov/platform/files.hpp"
#include "rurov/platform/os_error.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::app {
namespace {

constexpr std::string_view kTaskNotFound = "Задача не найдена";
constexpr std::string_view kFileNotFound = "Файл не найден - возможно, его переместили или удалили";
constexpr std::string_view kFolderNotFound =
    "Папка загрузки не найдена - возможно, её переместили или удалили";
constexpr std::string_view kQueueDamaged = "Файл очереди повреждён или от другой программы: ";
constexpr std::string_view kQueueNotAFile = "Файл очереди должен быть обычным файлом";
constexpr std::string_view kQueueTooLarge = "Файл очереди слишком большой: больше 16 МиБ";
constexpr std::string_view kQueueNotUtf8 =
    "Файл очереди повреждён или от другой программы: его текст не в кодировке UTF-8";
constexpr std::string_view kQueueUnreadable = "Не удалось прочитать файл очереди: ";
constexpr std::string_view kQueueUnwritable = "Не удалось записать файл очереди: ";

// Bounds of a queue import: what the program holds of one file, and what a
// task takes from an entry.
constexpr std::size_t kQueueFileBytes = 16 * 1024 * 1024;
constexpr std::size_t kQueueEntries = 10'000;
constexpr std::size_t kLinkBytes = 4096;
// The tasks one `remove_tasks` call may name.
constexpr std::size_t kIdsPerCall = 10'000;
// The characters of a title that its file name keeps.
constexpr std::size_t kTitleChars = 140;

// A queue file: a regular file (never a device or a pipe, which could feed
// the reader for ever) of at most kQueueFileBytes.
Result<std::string, std::string> read_queue_text(const std::string& path) {
    auto text = platform::read_file_bounded(path, kQueueFileBytes);
    if (text)
        return std::move(*text);
    switch (text.error().kind) {
        case platform::ReadFileError::Kind::not_regular:
            return fail(std::string(kQueueNotAFile));
        case platform::ReadFileError::Kind::too_large:
            return fail(std::string(kQueueTooLarge));
        case platform::ReadFileError::Kind::os:
            break;
    }
    return fail(std::string(kQueueUnreadable) + core::file_error_text(text.error().os.code));
}

// The first `count` characters of well-formed UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n)
        at += text::decode_utf8(text.substr(at)).length;
    return std::string(text.substr(0, at));
}

// An entry's texts fit for a task, or none when the entry is refused: its
// link must pass the link rules and no text may be longer than a link may
// be. A page link that does not pass is left out; a long title is cut.
std::optional<ExportItem> import_entry(ExportItem item, bool allow_local) {
    const auto fits = [](const std::string& s) { return s.size() <= kLinkBytes; };
    if (!fits(item.source_url) || !core::parse_input(item.source_url, allow_local))
        return std::nullopt;
    if (!fits(item.provider) || !fits(item.selection.variant_id) ||
        (item.selection.audio_track_id && !fits(*item.selection.audio_track_id))) {
        return std::nullopt;
    }
    if (item.page_url && (!fits(*item.page_url) || !core::parse_input(*item.page_url, allow_local)))
        item.page_url.reset();
    if (item.title)
        item.title = first_chars(*item.title, kTitleChars);
    return item;
}

Status<platform::OsError> write_whole_file(const std::string& path, std::string_view bytes) {
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd)
        return fail(platform::last_os_error());
    if (auto written = platform::write_all(fd.get(), bytes); !written)
        return written;
    if (::close(fd.release()) != 0)
        return fail(platform::last_os_error());
    return {};
}

// The path without its last component; none for an empty path or a bare
// root. A bare file name gives the empty path.
std::optional<std::string> parent_of(const std::string& path) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    if (p.empty() || p == "/")
        return std::nullopt;
    const auto cut = p.rfind('/');
    if (cut == std::string_view::npos)
        return std::string();
    if (cut == 0)
        return std::string("/");
    return std::string(p.substr(0, cut));
}

// Looks the task up for the open commands; replies on failure.
std::optional<core::Task> find_task(Call& c) {
    auto id = c.string_arg("id");
    if (!id) {
        c.reject_message(id.error());
        return std::nullopt;
    }
    auto manager = c.state.task_manager();
    if (!manager) {
        c.reject_message(manager.error());
        return std::nullopt;
    }
    auto task = (*manager)->find(*id);
    if (!task) {
        c.reject_message(download::to_string(task.error()));
        return std::nullopt;
    }
    if (!*task) {
        c.reject_message(kTaskNotFound);
        return std::nullopt;
    }
    return std::move(**task);
}

template <class Op>
void task_operation(Call& c, Op op) {
    auto id = c.string_arg("id");
    if (!id)
        return c.reject_message(id.error());
    auto manager = c.state.task_manager();
    if (!manager)
        return c.reject_message(manager.error());
    auto done = op(**manager, *id);
    if (!done)
        return c.reject_message(download::to_string(done.error()));
    c.resolve_null();
}

}  // namespace

namespace cmd {

void list_tasks(Call& c) {
    auto manager = c.state.task_manager();
    if (!manager)
        return c.reject_message(manager.error());
    auto text = (*manager)->list_text();
    if (!text)
        return c.reject_message(download::to_string(text.error()));
    c.resolve_text(std::move(*text));
}

void task_progress(Call& c) {
    auto manager = c.state.task_manager();
    if (!manager)
        return c.reject_message(manager.error());
    json::Writer w;
    download::write_progress(w, (*manager)->progress_snapshot());
    c.resolve_text(std::move(w).take());
}

void pause_task(Call& c) {
    task_operation(c,
                   [](download::DownloadManager& m, const std::string& id) { return m.pause(id); });
}
void resume_task(Call& c) {
    task_operation(
        c, [](download::DownloadManager& m, const std::string& id) { return m.resume(id); });
}
void cancel_task(Call& c) {
    task_operation(
        c, [](download::DownloadManager& m, const std::string& id) { return m.cancel(id); });
}
void remove_task(Call& c) {
    task_operation(
        c, [](download::DownloadManager& m, const std::string& id) { return m.remove(id); });
}

void remove_tasks(Call& c) {
    // One call holds the store for all of its ids: a bounded list keeps the
    // other commands' waits short.
    if (const auto* given = c.arg("ids");
        given != nullptr && given->is_array() && given->as_array()->size() > kIdsPerCall) {
        return c.reject_message(c.refused(
            "ids",
            json::Error{json::invalid_length(given->as_array()->size(),
                                             "at most " + std::to_string(kIdsPerCall) + " ids")}));
    }
    auto ids = c.record_arg<std::vector<std::string>>(
        "ids", &json::Reader<std::vector<std::string>>::read);
    if (!ids)
        return c.reject_message(ids.error());
    auto manager = c.state.task_manager();
    if (!manager)
        return c.reject_message(manager.error());
    if (auto done = (*manager)->remove_many(*ids); !done)
        return c.reject_message(download::to_string(done.error()));
    c.resolve_null();
}

void set_task_priority(Call& c) {
    auto id = c.string_arg("id");
    if (!id)
        return c.reject_message(id.error());
    auto priority = c.i64_arg("priority");
    if (!priority)
        return c.reject_message(priority.error());
    auto manager = c.state.task_manager();
    if (!manager)
        return c.reject_message(manager.error());
    auto done = (*manager)->set_priority(*id, *priority);
    if (!done)
        return c.reject_message(download::to_string(done.error()));
    c.resolve_null();
}

void open_task_file(Call& c) {
    auto task = find_task(c);
    if (!task)
        return;
    if (!platform::is_non_folder(task->output_path))
        return c.reject_message(kFileNotFound);
    if (auto opened = c.shell.open_path(task->output_path); !opened)
        return c.reject_message(opened.error());
    c.resolve_null();
}

void open_task_folder(Call& c) {
    auto task = find_task(c);
    if (!task)
        return;
    Status<std::string> opened;
    if (platform::is_non_folder(task->output_path)) {
        opened = c.shell.reveal_in_folder(task->output_path);
    } else {
        auto parent = parent_of(task->output_path);
        if (!parent || !platform::is_folder(*parent))
            return c.reject_message(kFolderNotFound);
        opened = c.shell.open_path(*parent);
    }
    if (!opened)
        return c.reject_message(opened.error());
    c.resolve_null();
}

void export_queue(Call& c) {
    auto path = c.string_arg("path");
    if (!path)
        return c.reject_message(path.error());
    auto manager = c.state.task_manager();
    if (!manager)
        return c.reject_message(manager.error());
    auto tasks = (*manager)->list();
    if (!tasks)
        return c.reject_message(download::to_string(tasks.error()));
    if (auto written = write_whole_file(*path, write_queue_file(*tasks)); !written)
        return c.reject_message(std::string(kQueueUnwritable) +
                                core::file_error_text(written.error().code));
    c.resolve_null();
}

void import_queue(Call& c) {
    auto path = c.string_arg("path");
    if (!path)
        return c.reject_message(path.error());
    // With `report` the answer also tells how many entries were passed over
    // (refused, or past the bound), so the user learns of them; without it
    // the answer stays the bare count that earlier callers read.
    bool report = false;
    if (const auto* r = c.arg("report"); r != nullptr && !r->is_null()) {
        auto asked = c.bool_arg("report");
        if (!asked)
            return c.reject_message(asked.error());
        report = *asked;
    }
    auto text = read_queue_text(*path);
    if (!text)
        return c.reject_message(text.error());
    if (!text::is_valid_utf8(*text))
        return c.reject_message(kQueueNotUtf8);
    auto engine = c.state.services_engine();
    if (!engine)
        return c.reject_message(engine.error().text());
    auto settings = (*engine)->settings();
    if (!settings)
        return c.reject_message(settings.error().text());
    // As for a download's start: stored values are checked as saving checks them.
    if (auto checked = core::check_settings_paths(*settings); !checked)
        return c.reject_message(checked.error());
    const std::string folder = settings->download_dir ? *settings->download_dir
                                                      : c.state.default_download_folder().string();
    auto manager = c.state.task_manager();
    if (!manager)
        return c.reject_message(manager.error());
    auto file = read_queue_file(*text, kQueueEntries);
    if (!file)
        return c.reject_message(std::string(kQueueDamaged) + json::user_text(file.error()));
    // Refused entries are passed over; the answer counts the tasks made.
    const std::size_t entries = file->entries;
    std::size_t added_count = 0;
    for (auto& entry : file->items) {
        auto item = import_entry(std::move(entry), (*engine)->allow_local());
        if (!item)
            continue;
        download::NewTask task;
        task.source_url = std::move(item->source_url);
        task.page_url = std::move(item->page_url);
        task.provider = std::move(item->provider);
        task.title = std::move(item->title);
        task.output_extension = std::string(import_extension(item->selection.output));
        task.selection = std::move(item->selection);
        task.download_dir = folder;
        auto added = (*manager)->add_task(std::move(task));
        if (!added)
            return c.reject_message(download::to_string(added.error()));
        ++added_count;
    }
    if (!report)
        return c.resolve_text(std::to_string(added_count));
    json::Writer w;
    w.begin_object()
        .key("added")
        .u64(added_count)
        .key("skipped")
        .u64(entries - added_count)
        .end_object();
    c.resolve_text(std::move(w).take());
}

}  // namespace cmd
}  // namespace rurov::app
