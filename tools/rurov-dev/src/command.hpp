#pragma once

#include <functional>
#include <span>
#include <string_view>

namespace rurov::dev {

// One subcommand: receives the arguments after its name, returns the exit code.
using CommandFn = std::function<int(std::span<char* const> args)>;

struct Command {
    std::string_view name;
    std::string_view usage;  // one line, shown by `rurov-dev` without arguments
    CommandFn run;
};

// Adds a subcommand to the table; used through RUROV_DEV_COMMAND at namespace scope.
bool register_command(Command command);

}  // namespace rurov::dev

#define RUROV_DEV_CONCAT2(a, b) a##b
#define RUROV_DEV_CONCAT(a, b) RUROV_DEV_CONCAT2(a, b)
#define RUROV_DEV_COMMAND(name, usage, fn)                                       \
    [[maybe_unused]] static const bool RUROV_DEV_CONCAT(registered_, __LINE__) = \
        ::rurov::dev::register_command({name, usage, fn})
