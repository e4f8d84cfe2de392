#pragma once

// The command table of the page: its names, each synchronous (answered inside
// the dispatch call, on the UI thread) or asynchronous (run on a worker
// thread of the AppState and answered from there), with its argument readers
// and body. The GTK shell, rurov-dev and the tests call only dispatch().

#include <span>
#include <string>
#include <string_view>

#include "rurov/app/shell.hpp"
#include "rurov/app/state.hpp"
#include "rurov/base/json.hpp"

namespace rurov::app {

enum class CommandMode : std::uint8_t { sync, async };

struct CommandInfo {
    std::string_view name;
    CommandMode mode = CommandMode::async;
};

// Every command, in table order.
[[nodiscard]] std::span<const CommandInfo> command_table();
// The entry whose name equals `name` exactly (case-sensitive, no trimming).
[[nodiscard]] const CommandInfo* find_command(std::string_view name);

// "Command {name} not found".
[[nodiscard]] std::string command_not_found_text(std::string_view name);
// "invalid args `{key}` for command `{command}`: {detail}".
[[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view command,
                                            std::string_view detail);
// "command {command} missing required key {key}".
[[nodiscard]] std::string missing_key_text(std::string_view command, std::string_view key);

// Runs the command `command` called from the window `label` with the
// argument object `args`. `reply` is called exactly once: inside this call
// for a synchronous command and for a name outside the table (the
// not-found rejection), later from a worker thread for an asynchronous one.
// Returns whether the name is in the table. `shell` must outlive `state`'s
// workers.
bool dispatch(AppState& state, Shell& shell, std::string_view label, std::string_view command,
              json::Value args, ReplyFn reply);

}  // namespace rurov::app
