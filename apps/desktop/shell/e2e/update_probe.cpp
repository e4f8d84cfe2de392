// The update road of rurov-desktop without its window, for the updater's
// test of a whole update: installs the update that the manifest at
// <endpoint> offers over this program's own install and restarts by exec,
// as the program does after `install_app_update`.
//
//     rurov-update-probe <endpoint> <public key> <CA file> <running version>
//
// Exits 2 with the error text on the error output when the install fails.

#include <cstdio>
#include <filesystem>

#include "updater.hpp"

int main(int argc, char** argv) {
    namespace update = rurov::shell::update;
    if (argc != 5) {
        std::fputs("usage: rurov-update-probe <endpoint> <public key> <CA file> <version>\n",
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
