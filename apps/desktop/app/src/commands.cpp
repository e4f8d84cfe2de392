/*
 * Takes a named command call from a window to the function that answers it. The dispatcher looks
 * the name up in a constant table, packs the call's data into a Call and runs the entry's body at
 * once or hands it to the state's spawn, by the entry's mode. Bodies read their arguments through
 * the readers defined here, which give either a value or the complete refusal text to pass to
 * reject_message. An unknown name is answered without running a body.
 */
#include "rurov/app/commands.hpp"

#include <sys/stat.h>
#include <array>
#include <cstdint>
#include <limits>

#include "command_bodies.hpp"

namespace rurov::app {

// ---------------------------------------------------------------------------
// Argument readers

const json::Value* Call::arg(std::string_view key) const {
    // Arguments that are not an object count as having no keys, so a required reader then reports
    // its key as missing, not as a wrong type.
    return args.is_object() ? args.find(key) : nullptr;
}

std::string Call::missing(std::string_view key) const {
    // For check_ytdlp_update called without force, the part after the colon reads "command
    // check_ytdlp_update missing required key force", and the part before it names the same key
    // and command again.
    return invalid_args_text(key, name, missing_key_text(name, key));
}

std::string Call::refused(std::string_view key, const json::Error& e) const {
    return invalid_args_text(key, name, e.message);
}

Result<std::string, std::string> Call::string_arg(std::string_view key) const {
    const auto* v = arg(key);
    if (v == nullptr)
        return fail(missing(key));
    auto r = json::read_string(*v, json::Context::of_value());
    if (!r)
        return fail(refused(key, r.error()));
    return std::move(*r);
}

Result<std::optional<std::string>, std::string> Call::optional_string_arg(
    std::string_view key) const {
    const auto* v = arg(key);
    // An absent key and an explicit null both mean no value. A value of another type is still
    // refused, so a caller's mistake is not taken for an omission.
    if (v == nullptr || v->is_null())
        return std::optional<std::string>{};
    auto r = json::read_string(*v, json::Context::of_value());
    if (!r)
        return fail(refused(key, r.error()));
    return std::optional<std::string>{std::move(*r)};
}

Result<bool, std::string> Call::bool_arg(std::string_view key) const {
    const auto* v = arg(key);
    if (v == nullptr)
        return fail(missing(key));
    auto r = json::read_bool(*v, json::Context::of_value());
    if (!r)
        return fail(refused(key, r.error()));
    return *r;
}

// Negative numbers and unsigned ones are held apart in a JSON value, so both are tried.
// 9223372036854775807 is accepted, while 9223372036854775808 is an integer of the right kind but
// out of range and gets invalid_value; what is neither gets invalid_type.
json::Result<std::int64_t> read_i64(const json::Value& v) {
    if (const auto* n = v.as_negative())
        return *n;
    if (const auto* u = v.as_u64()) {
        // The limit is cast to unsigned so that the comparison is made in one type; past it, the
        // cast back to signed keeps the value.
        if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(*u);
        return fail(json::Error{json::invalid_value(json::unexpected(v), "i64")});
    }
    return fail(json::Error{json::invalid_type(json::unexpected(v), "i64")});
}

Result<std::int64_t, std::string> Call::i64_arg(std::string_view key) const {
    const auto* v = arg(key);
    if (v == nullptr)
        return fail(missing(key));
    auto r = read_i64(*v);
    if (!r)
        return fail(refused(key, r.error()));
    return *r;
}

std::string command_not_found_text(std::string_view name) {
    std::string out = "Command ";
    out += name;
    out += " not found";
    return out;
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail) {
    std::string out = "invalid args `";
    out += key;
    out += "` for command `";
    out += command;
    out += "`: ";
    out += detail;
    return out;
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    std::string out = "command ";
    out += command;
    out += " missing required key ";
    out += key;
    return out;
}

// ---------------------------------------------------------------------------
// The table

namespace {

struct Entry {
    CommandInfo info;
    void (*body)(Call&);
};

constexpr CommandMode kA = CommandMode::async;
constexpr CommandMode kS = CommandMode::sync;

// The size must equal the number of rows: a larger one would leave entries with a null body. A new
// command needs its row here, its declaration in command_bodies.hpp and the new size in both
// arrays.
constexpr std::array<Entry, 36> kEntries = {{
    {{"analyze_url", kA}, cmd::analyze_url},
    {{"analyze_page", kA}, cmd::analyze_page},
    {{"start_download", kA}, cmd::start_download},
    {{"get_settings", kA}, cmd::get_settings},
    {{"save_settings", kA}, cmd::save_settings},
    {{"startup_error", kA}, cmd::startup_error},
    {{"recover_database", kA}, cmd::recover_database},
    {{"tools_status", kA}, cmd::tools_status},
    {{"install_tool", kA}, cmd::install_tool},
    {{"check_ytdlp_update", kA}, cmd::check_ytdlp_update},
    {{"list_tasks", kA}, cmd::list_tasks},
    {{"task_progress", kA}, cmd::task_progress},
    {{"pause_task", kA}, cmd::pause_task},
    {{"resume_task", kA}, cmd::resume_task},
    {{"cancel_task", kA}, cmd::cancel_task},
    {{"remove_task", kA}, cmd::remove_task},
    {{"remove_tasks", kA}, cmd::remove_tasks},
    {{"set_task_priority", kA}, cmd::set_task_priority},
    {{"open_task_file", kA}, cmd::open_task_file},
    {{"open_task_folder", kA}, cmd::open_task_folder},
    {{"export_queue", kA}, cmd::export_queue},
    {{"import_queue", kA}, cmd::import_queue},
    {{"check_app_update", kA}, cmd::check_app_update},
    {{"install_app_update", kA}, cmd::install_app_update},
    {{"bridge_status", kS}, cmd::bridge_status},
    {{"take_pending_open", kS}, cmd::take_pending_open},
    {{"show_main_window", kS}, cmd::show_main_window},
    {{"open_mini_panel", kS}, cmd::open_mini_panel},
    {{"set_mini_pinned", kS}, cmd::set_mini_pinned},
    {{"mini_pinned", kS}, cmd::mini_pinned},
    {{"glass_enabled", kS}, cmd::glass_enabled},
    {{"updates_enabled", kS}, cmd::updates_enabled},
    {{"app_version", kS}, cmd::app_version},
    {{"default_download_dir", kS}, cmd::default_download_dir},
    {{"open_extension_folder", kS}, cmd::open_extension_folder},
    {{"fetch_poster", kA}, cmd::fetch_poster},
}};

// Built from kEntries at compile time, so the published names and modes cannot differ from those
// that dispatch uses.
constexpr std::array<CommandInfo, 36> kInfos = [] {
    std::array<CommandInfo, 36> out{};
    for (std::size_t i = 0; i < kEntries.size(); ++i)
        out[i] = kEntries[i].info;
    return out;
}();

// The pointer leads into static storage, so it stays valid for work that runs after dispatch has
// returned.
const Entry* find_entry(std::string_view name) {
    for (const auto& e : kEntries) {
        if (e.info.name == name)
            return &e;
    }
    return nullptr;
}

}  // namespace

std::span<const CommandInfo> command_table() {
    return kInfos;
}

const CommandInfo* find_command(std::string_view name) {
    const auto* e = find_entry(name);
    return e == nullptr ? nullptr : &e->info;
}

// The result tells only whether the command exists. True does not mean that the body succeeded,
// or, for an async command, that it has run; that outcome goes through reply.
bool dispatch(AppState& state, Shell& shell, std::string_view label, std::string_view command,
              json::Value args, ReplyFn reply) {
    const Entry* entry = find_entry(command);
    if (entry == nullptr) {
        reply(CommandReply::reject_message(command_not_found_text(command)));
        return false;
    }
    if (entry->info.mode == CommandMode::sync) {
        // Call::name is a view, so it is taken from the table entry and not from the caller's
        // text, which may not live as long.
        Call call{state,           shell,           std::string(label), entry->info.name,
                  std::move(args), std::move(reply)};
        entry->body(call);
        return true;
    }
    // The job owns its label, arguments and reply because the caller's views may end first. State
    // and shell are held by reference and must outlive the job. The captures are moved out when it
    // runs, so it can run only once.
    state.spawn([&state, &shell, label = std::string(label), entry, args = std::move(args),
                 reply = std::move(reply)]() mutable {
        Call call{state,           shell,           std::move(label), entry->info.name,
                  std::move(args), std::move(reply)};
        entry->body(call);
    });
    return true;
}

}  // namespace rurov::app
