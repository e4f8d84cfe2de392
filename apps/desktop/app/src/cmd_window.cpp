// The synchronous window, bridge and update queries, and the application
// update commands.
#include "command_bodies.hpp"
#include "rurov/app/events.hpp"
#include "rurov/app/updater.hpp"
#include "rurov/base/version.hpp"
#include "rurov/core/link.hpp"
#include "rurov/media/tools.hpp"
#include "rurov/platform/folders.hpp"

namespace rurov::app {
namespace {

constexpr std::string_view kExtensionFolderMissing =
    "Папка расширения не найдена - переустановите RUROV";
// How long the restart after an update waits for running downloads to stop
// and store their progress.
constexpr std::chrono::seconds kRestartJobsWait{5};

// The shell's refusal for a managed value that was never registered.
std::string not_registered(std::string_view parameter, std::string_view command) {
    std::string out = "state not managed for field `";
    out += parameter;
    out += "` on command `";
    out += command;
    out += "`";
    return out;
}

}  // namespace

namespace cmd {

void bridge_status(Call& c) {
    auto status = c.shell.bridge_status();
    if (!status)
        return c.reject_message(not_registered("info", c.name));
    const auto record = status->get();
    json::Writer w;
    w.begin_object();
    w.key("running").boolean(record.running);
    w.key("hostPath").optional_string(record.host_path);
    w.key("browsers").begin_array();
    for (const auto& b : record.browsers) {
        w.begin_object();
        w.key("name").string(b.name);
        w.key("registered").boolean(b.registered);
        w.end_object();
    }
    w.end_array();
    w.key("extensionDir").optional_string(record.extension_dir);
    w.key("error").optional_string(record.error);
    w.end_object();
    c.resolve_text(std::move(w).take());
}

void take_pending_open(Call& c) {
    auto pending = c.shell.pending_open();
    if (!pending)
        return c.reject_message(not_registered("pending", c.name));
    auto taken = pending->take();
    if (!taken)
        return c.resolve_null();
    json::Writer w;
    w.begin_object();
    w.key("url").string(taken->url);
    w.key("pageUrl").optional_string(taken->page_url);
    w.key("title").optional_string(taken->title);
    w.end_object();
    c.resolve_text(std::move(w).take());
}

void show_main_window(Call& c) {
    c.shell.focus_main_window();
    c.resolve_null();
}

void open_mini_panel(Call& c) {
    if (auto opened = c.shell.open_mini_panel(); !opened)
        return c.reject_message(opened.error());
    c.resolve_null();
}

void set_mini_pinned(Call& c) {
    auto pinned = c.bool_arg("pinned");
    if (!pinned)
        return c.reject_message(pinned.error());
    apply_mini_pinned(c.shell, *pinned);
    c.resolve_null();
}

void mini_pinned(Call& c) {
    auto state = c.shell.mini_panel_state();
    c.resolve_text(state && state->pinned.load() ? "true" : "false");
}

void glass_enabled(Call& c) {
    if (!c.shell.is_window_view(c.label))
        return c.reject_message("current webview is not a WebviewWindow");
    auto flags = c.shell.glass_flags();
    bool on = false;
    if (flags && c.label == "main")
        on = flags->main.load();
    if (flags && c.label == "mini")
        on = flags->mini.load();
    c.resolve_text(on ? "true" : "false");
}

void updates_enabled(Call& c) {
    // The updater fetches https only: with an http address it would refuse
    // every check, so the build has no updates to offer.
    c.resolve_text(update::enabled(c.shell.update_config()) ? "true" : "false");
}

void app_version(Call& c) {
    c.resolve_text(json::quote(rurov::kVersion));
}

void default_download_dir(Call& c) {
    auto downloads = platform::downloads_dir();
    c.resolve_text(json::quote(downloads ? media::path_text(*downloads / "RUROV") : std::string()));
}

void open_extension_folder(Call& c) {
    auto status = c.shell.bridge_status();
    if (!status)
        return c.reject_message(not_registered("info", c.name));
    auto folder = status->get().extension_dir;
    if (!folder)
        return c.reject_message(kExtensionFolderMissing);
    if (auto opened = c.shell.open_path(*folder); !opened)
        return c.reject_message(opened.error());
    c.resolve_null();
}

// On a command worker: the network work runs right here, within the
// check's time limit, and the program's quit ends it.
void check_app_update(Call& c) {
    auto found = update::check_app_update(c.shell.update_config(), c.state.quit_token());
    if (!found)
        return c.reject_message(found.error());
    c.reply(CommandReply::resolve(*found));
}

// On a command worker. Progress goes to every window once per piece of the
// package received; a successful install is never answered: the new program
// takes this process's place. The program's quit ends the check and the
// download.
void install_app_update(Call& c) {
    Shell& shell = c.shell;
    const update::Config config = shell.update_config();
    auto installed = update::install_app_update(
        config, c.state.has_active_downloads(), config.program,
        [&shell](std::uint64_t done, std::optional<std::uint64_t> total) {
            json::Writer w;
            w.begin_object().key("done").u64(done).key("total").optional_u64(total).end_object();
            shell.emit_all(events::kUpdateProgress, std::move(w).take());
        },
        c.state.quit_token());
    if (!installed)
        return c.reject_message(installed.error());
    // The restart goes as "Выйти" goes: downloads that started while the
    // package came are stopped, stored and queued for the next start.
    c.state.hold_downloads_for_quit(kRestartJobsWait);
    shell.restart_into(*installed);
}

}  // namespace cmd
}  // namespace rurov::app
