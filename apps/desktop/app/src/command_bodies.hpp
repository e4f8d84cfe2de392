#pragma once

// The bodies of the commands and what they are given. Private to rurov-app.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rurov/app/shell.hpp"
#include "rurov/app/state.hpp"
#include "rurov/base/json.hpp"
#include "rurov/base/quote.hpp"

namespace rurov::app {

// One command call: where it came from, its arguments and its reply.
struct Call {
    AppState& state;
    Shell& shell;
    std::string label;      // the calling window
    std::string_view name;  // the command, from the table
    json::Value args;
    ReplyFn reply_fn;

    void reply(CommandReply r) { reply_fn(std::move(r)); }
    void resolve_text(std::string json_text) {
        reply(CommandReply::resolve_text(std::move(json_text)));
    }
    void resolve_null() { reply(CommandReply::resolve_text("null")); }
    // A refusal's text may carry outside text of any length; the page gets
    // at most text::kMessageBytes of it.
    void reject_message(std::string_view message) {
        reply(CommandReply::reject_message(text::bounded(message)));
    }
    void reject(const json::Value& v) { reply(CommandReply::reject(v)); }

    // Argument readers; the error is the whole refusal text.
    [[nodiscard]] const json::Value* arg(std::string_view key) const;
    [[nodiscard]] Result<std::string, std::string> string_arg(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::string>, std::string> optional_string_arg(
        std::string_view key) const;
    [[nodiscard]] Result<bool, std::string> bool_arg(std::string_view key) const;
    [[nodiscard]] Result<std::int64_t, std::string> i64_arg(std::string_view key) const;
    // A record read by `reader` (a json reader taking a value and a context).
    template <class T, class F>
    [[nodiscard]] Result<T, std::string> record_arg(std::string_view key, F&& reader) const {
        const auto* v = arg(key);
        if (v == nullptr)
            return fail(missing(key));
        auto r = reader(*v, json::Context::of_value());
        if (!r)
            return fail(refused(key, r.error()));
        return std::move(*r);
    }

    [[nodiscard]] std::string missing(std::string_view key) const;
    [[nodiscard]] std::string refused(std::string_view key, const json::Error& e) const;
};

// A JSON integer in the signed 64-bit range.
[[nodiscard]] json::Result<std::int64_t> read_i64(const json::Value& v);

namespace cmd {
void analyze_url(Call&);
void analyze_page(Call&);
void fetch_poster(Call&);
void start_download(Call&);
void get_settings(Call&);
void save_settings(Call&);
void startup_error(Call&);
void recover_database(Call&);
void tools_status(Call&);
void install_tool(Call&);
void check_ytdlp_update(Call&);
void list_tasks(Call&);
void task_progress(Call&);
void pause_task(Call&);
void resume_task(Call&);
void cancel_task(Call&);
void remove_task(Call&);
void remove_tasks(Call&);
void set_task_priority(Call&);
void open_task_file(Call&);
void open_task_folder(Call&);
void export_queue(Call&);
void import_queue(Call&);
void check_app_update(Call&);
void install_app_update(Call&);
void bridge_status(Call&);
void take_pending_open(Call&);
void show_main_window(Call&);
void open_mini_panel(Call&);
void set_mini_pinned(Call&);
void mini_pinned(Call&);
void glass_enabled(Call&);
void updates_enabled(Call&);
void app_version(Call&);
void default_download_dir(Call&);
void open_extension_folder(Call&);
}  // namespace cmd

}  // namespace rurov::app
