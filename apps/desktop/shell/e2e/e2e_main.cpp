// rurov-desktop for the end-to-end tests: the same program, plus test
// hooks that the shipped program does not have. RUROV_E2E_LOG names a file
// that receives one line per answered page call ("<label>\t<cmd>\t<ok|err>\t
// <json>"); RUROV_E2E_SCRIPT is evaluated in the main page after each load;
// RUROV_E2E_MINI_SCRIPT is evaluated in the mini panel's page after each load;
// RUROV_E2E_ACTIVE_DOWNLOADS=1 makes the shell see running downloads;
// RUROV_E2E_REPAINTS names a file that receives one line per frame the main
// view draws: the rectangles it repaints ("x,y,w,h ...");
// RUROV_E2E_STALLS names a file that receives one line per time the GTK main
// loop was held 50 ms or more: when it was free again (ms since 1970), for
// how long, and how much CPU the main thread used meanwhile (the rest it
// waited for a core: "<at> <ms> <cpu ms>").

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <glib.h>

#include "start.hpp"

namespace {

gint64 thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<gint64>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

// Wakes the main loop every 5 ms at high priority, so that it runs between
// any two of the loop's dispatches; a wake much later than due is a stall.
void watch_stalls(const char* path) {
    struct Watch {
        std::ofstream out;
        gint64 last = g_get_monotonic_time();
        gint64 last_cpu = thread_cpu_us();
    };
    auto* watch = new Watch{std::ofstream(path, std::ios::app)};  // for the process's life
    g_timeout_add_full(
        G_PRIORITY_HIGH, 5,
        +[](gpointer data) -> gboolean {
            auto* w = static_cast<Watch*>(data);
            const gint64 now = g_get_monotonic_time();
            const gint64 cpu = thread_cpu_us();
            if (now - w->last >= 50'000)
                w->out << g_get_real_time() / 1000 << ' ' << (now - w->last) / 1000 << ' '
                       << (cpu - w->last_cpu) / 1000 << std::endl;
            w->last = now;
            w->last_cpu = cpu;
            return G_SOURCE_CONTINUE;
        },
        watch, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    rurov::shell::TestHooks hooks;
    if (const char* log = std::getenv("RUROV_E2E_LOG")) {
        hooks.observer = [path = std::string(log)](std::string_view label, std::string_view cmd,
                                                   const rurov::app::CommandReply& r) {
            static std::mutex m;
            std::lock_guard lock(m);
            std::ofstream out(path, std::ios::app);
            out << label << '\t' << cmd << '\t' << (r.ok ? "ok" : "err") << '\t' << r.json << '\n';
        };
    }
    if (const char* s = std::getenv("RUROV_E2E_SCRIPT"))
        hooks.main_script = s;
    if (const char* s = std::getenv("RUROV_E2E_MINI_SCRIPT"))
        hooks.mini_script = s;
    if (const char* a = std::getenv("RUROV_E2E_ACTIVE_DOWNLOADS");
        a != nullptr && std::string(a) == "1")
        hooks.downloads_active = [] { return true; };
    if (const char* r = std::getenv("RUROV_E2E_REPAINTS")) {
        // Opened once: the hook runs on the GTK thread for every frame, and
        // a file opened and closed per frame would weigh on the main
        // process's figures that the benchmarks measure beside it.
        auto out = std::make_shared<std::ofstream>(r, std::ios::app);
        hooks.repainted = [out](std::string_view rects) { *out << rects << std::endl; };
    }
    if (const char* stalls = std::getenv("RUROV_E2E_STALLS"))
        watch_stalls(stalls);
    return rurov::shell::start(argc, argv, std::move(hooks));
}
