// rurov-dev: runs pieces of the core from a shell, printing JSON.
#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "command.hpp"

namespace rurov::dev {
namespace {

// Built on first call, because commands register during static initialisation, whose order across
// source files is not fixed; a namespace-scope vector might not exist yet.
std::vector<Command>& table() {
    static std::vector<Command> commands;
    return commands;
}

int usage() {
    std::fputs("usage: rurov-dev <command> [args...]\ncommands:\n", stderr);
    // A copy, so sorting for display leaves the registration order alone.
    auto commands = table();
    std::ranges::sort(commands, {}, &Command::name);
    for (const auto& c : commands)
        std::fprintf(stderr, "  %.*s\n", int(c.usage.size()), c.usage.data());
    return 2;
}

}  // namespace

// The constant result gives RUROV_DEV_COMMAND a value to initialise its static bool with, which is
// what triggers the call.
bool register_command(Command command) {
    table().push_back(std::move(command));
    return true;
}

}  // namespace rurov::dev

int main(int argc, char** argv) {
    std::span<char* const> args(argv, static_cast<size_t>(argc));
    if (args.size() < 2)
        return rurov::dev::usage();
    std::string_view name = args[1];
    for (const auto& c : rurov::dev::table()) {
        if (c.name == name)
            return c.run(args.subspan(2));
    }
    return rurov::dev::usage();
}
