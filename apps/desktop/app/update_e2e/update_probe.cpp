// The update road of rurov-desktop without its window, for the updater's
// tests: installs the update that the manifest at <endpoint> offers over
// this program's own install and restarts by exec, as the program does
// after `install_app_update`:
//
//     rurov-update-probe <endpoint> <public key> <CA file> <running version>
//
// or installs the package file <package> over the install of <program> and
// ends the process abruptly (exit code 3, nothing tidied up) once <n>
// program files have been renamed into place, as a crash or a power cut
// would cut the update off:
//
//     rurov-update-probe --cut-after <n> <package> <program>
//
// or starts as the desktop program starts: settles what a cut-off update
// left in its install folder and, when that replaced this program, restarts
// into the new one with all of its arguments; exits 4 when nothing was
// replaced, 5 with the refusal on its output when it refused the journal:
//
//     rurov-update-probe --start [arguments...]
//
// Exits 2 with the error text on the error output when the install fails.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rurov/app/updater.hpp"

namespace {

namespace update = rurov::app::update;

int cut_off(const std::string& count, const std::string& package, const std::string& program) {
    std::ifstream in(package, std::ios::binary);
    const std::string data(std::istreambuf_iterator<char>(in), {});
    const int limit = std::stoi(count);
    int replaced = 0;
    auto st = update::install_package(data, program, [&](update::InstallStep step) {
        if (step == update::InstallStep::replaced)
            ++replaced;
        if (step != update::InstallStep::rolling_back && replaced == limit)
            ::_exit(3);
    });
    if (!st) {
        std::fprintf(stderr, "%s\n", st.error().c_str());
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--start") {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (auto refused = update::repair_install_at_start(args)) {
            std::fputs(refused->c_str(), stdout);
            return 5;
        }
        return 4;
    }
    if (argc == 5 && std::string(argv[1]) == "--cut-after")
        return cut_off(argv[2], argv[3], argv[4]);
    if (argc != 5) {
        std::fputs(
            "usage: rurov-update-probe <endpoint> <public key> <CA file> <version>\n"
            "       rurov-update-probe --cut-after <n> <package> <program>\n",
            stderr);
        return 64;
    }
    update::Config config;
    config.endpoint = argv[1];
    config.public_key = argv[2];
    config.ca_file = argv[3];
    config.current_version = argv[4];
    config.user_agent = std::string("RUROV/") + argv[4];
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "%s\n", ec.message().c_str());
        return 2;
    }
    auto st = update::install_app_update(config, false, self, {});
    if (!st) {
        std::fprintf(stderr, "%s\n", st.error().c_str());
        return 2;
    }
    update::restart(self);
}
