// A headless stand-in for the desktop program in the browser bridge's
// two-process test: the real application state, a recording shell and the
// real bridge start-up, all configured from the environment as the program
// is (XDG folders, USER, RUROV_ALLOW_LOCAL). Writes its process id to
// "stand-in.pid" in the data folder and runs until SIGTERM or SIGINT.

#include <signal.h>
#include <unistd.h>
#include <csignal>

#include <cstdio>
#include <fstream>

#include "rurov/app/bridge_setup.hpp"
#include "rurov/app/testing/fake_shell.hpp"
#include "rurov/platform/folders.hpp"

int main() {
    using namespace rurov;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts
    std::signal(SIGPIPE, SIG_IGN);

    const auto data_dir = platform::app_data_dir();
    if (!data_dir)
        return 2;
    auto shell = std::make_shared<app::testing::FakeShell>();
    auto state = app::AppState::create(app::config_for_data_dir(*data_dir), shell);
    auto bridge = app::bridge_setup(state, shell);
    const auto status = shell->bridge_status()->get();
    if (!status.running) {
        std::fprintf(stderr, "bridge not running: %s\n", status.error.value_or("").c_str());
        return 3;
    }
    std::ofstream(*data_dir / "stand-in.pid") << ::getpid();
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}
