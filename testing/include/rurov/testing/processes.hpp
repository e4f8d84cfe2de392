#pragma once

// Checks that tests leave no process behind.

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace rurov::testing {

// Makes the test process the reaper of its orphaned descendants: a tool's
// killed grandchildren then become children of the test, where
// `live_children` sees them and `reap_children` collects them.
inline bool become_subreaper() {
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

// Whether `pid` is running (exists and is no zombie).
inline bool is_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line))
        return false;
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Reaps every child of this process that has ended.
inline void reap_children() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// The children of this process (of any of its threads) that are still running.
inline std::vector<pid_t> live_children() {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream children(task.path() / "children");
        for (pid_t pid; children >> pid;) {
            if (is_running(pid))
                out.push_back(pid);
        }
    }
    return out;
}

}  // namespace rurov::testing
