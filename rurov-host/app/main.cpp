// rurov-host: started by the browser as the program's native-messaging host.
// Arguments (the browser passes the caller's origin) are ignored.

#include <csignal>
#include <cstdio>
#include <exception>

#include "rurov/host/host.hpp"

int main() {
    // A browser that went away is a failed write, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return rurov::host::host_main(0, 1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rurov-host: internal fault: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "rurov-host: internal fault\n");
    }
    return rurov::host::kExitFault;
}
