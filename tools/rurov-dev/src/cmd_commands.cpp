// rurov-dev commands --data <folder> [--tools-from <base-url>]
//
// Serves the page's commands headless, through the same command table and
// bodies as the desktop program, against a real data folder. Reads one JSON
// object per line on standard input:
//   {"id": n, "cmd": "list_tasks", "args": {...}, "label": "main"}
// ("args" defaults to {}, "label" to "main") and writes one line per reply,
//   {"id": n, "ok": value}   or   {"id": n, "err": value}
// with the value exactly as the page would receive it, and one line per
// event the commands emit, {"event": name, "payload": value} (a "label" key
// is added for events sent to one window only). What the desktop would show
// or open is written too: {"notification": {"title": …, "body": …}},
// {"opened": path} and {"revealed": path}. A line that cannot be read gets
// {"id": null, "err": text}. Asynchronous commands may answer out of order;
// at the end of input the tool waits for the running commands and exits 0.
//
// --tools-from replaces the tools' release addresses by the same paths under
// a local server (for tests).
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "command.hpp"
#include "data_folder.hpp"
#include "rurov/app/commands.hpp"
#include "rurov/app/state.hpp"
#include "rurov/app/testing/fake_shell.hpp"
#include "rurov/base/json.hpp"
#include "rurov/media/tools.hpp"

namespace rurov::dev {
namespace {

constexpr std::string_view kUsage =
    "usage: rurov-dev commands --data <folder> [--tools-from <base-url>]\n";

// Writes whole lines to standard output from any thread.
class LineWriter {
  public:
    void write(const std::string& line) {
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

  private:
    std::mutex mutex_;
};

// A payload that is valid JSON text goes in as it is.
std::string payload_text(std::string_view payload) {
    return json::parse(payload) ? std::string(payload) : json::quote(payload);
}

int run(std::span<char* const> args) {
    std::optional<std::filesystem::path> data;
    std::optional<std::string> tools_from;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (i + 1 >= args.size()) {
            std::fputs(kUsage.data(), stderr);
            return 2;
        }
        if (a == "--data") {
            data = std::filesystem::absolute(args[++i]);
        } else if (a == "--tools-from") {
            tools_from = args[++i];
        } else {
            std::fputs(kUsage.data(), stderr);
            return 2;
        }
    }
    if (!data) {
        std::fputs(kUsage.data(), stderr);
        return 2;
    }

    // Held until the state is gone: the desktop program keeps off meanwhile.
    auto lock = lock_data_folder(*data);
    if (!lock)
        return 1;

    auto out = std::make_shared<LineWriter>();
    auto shell = std::make_shared<app::testing::FakeShell>();
    shell->on_emit = [out](const app::testing::FakeShell::Event& e) {
        std::string line =
            "{\"event\":" + json::quote(e.name) + ",\"payload\":" + payload_text(e.payload);
        if (!e.label.empty())
            line += ",\"label\":" + json::quote(e.label);
        out->write(line + "}");
    };
    shell->on_notify = [out](const app::testing::FakeShell::Notification& n) {
        out->write("{\"notification\":{\"title\":" + json::quote(n.title) +
                   ",\"body\":" + json::quote(n.body) + "}}");
    };
    shell->on_open = [out](std::string_view what, const std::string& path) {
        out->write("{\"" + std::string(what) + "\":" + json::quote(path) + "}");
    };

    auto config = app::config_for_data_dir(*data);
    if (tools_from)
        config.tool_sources = media::ToolSources::mirrored(*tools_from);
    auto state = app::AppState::create(std::move(config), shell);

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        auto request = json::parse(line);
        const json::Value* cmd = request ? request->find("cmd") : nullptr;
        const json::Value* id = request ? request->find("id") : nullptr;
        if (!request || !request->is_object() || cmd == nullptr || !cmd->is_string()) {
            out->write("{\"id\":null,\"err\":" +
                       json::quote(request ? "a request needs \"cmd\" (a string)"
                                           : request.error().message) +
                       "}");
            continue;
        }
        const std::string id_text = id ? json::write(*id) : "null";
        json::Value call_args = json::Value::object();
        if (const auto* a = request->find("args"))
            call_args = *a;
        std::string label = "main";
        if (const auto* l = request->find("label"); l && l->is_string())
            label = *l->as_string();
        app::dispatch(*state, *shell, label, *cmd->as_string(), std::move(call_args),
                      [out, id_text](app::CommandReply reply) {
                          out->write("{\"id\":" + id_text + (reply.ok ? ",\"ok\":" : ",\"err\":") +
                                     reply.json + "}");
                      });
    }
    state->wait_idle();
    state.reset();
    return 0;
}

}  // namespace

RUROV_DEV_COMMAND(
    "commands",
    "commands --data <folder> [--tools-from <base-url>]   serve page commands as JSON lines on "
    "stdin/stdout",
    [](std::span<char* const> args) { return run(args); });

}  // namespace rurov::dev
