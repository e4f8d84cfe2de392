// rurov-dev: runs pieces of the core from a shell.
//
// Each subcommand prints JSON on standard output. See usage() for the list.
#include <cstdio>
#include <span>
#include <string_view>

namespace {

int usage() {
    std::fputs(
        "usage: rurov-dev <command> [args...]\n"
        "commands:\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::span<char*> args(argv, static_cast<size_t>(argc));
    if (args.size() < 2) return usage();
    return usage();
}
