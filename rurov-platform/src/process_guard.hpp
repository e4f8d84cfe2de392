#pragma once

// What the process runner and the tool guard ("rurov-tool-guard") say to each
// other. The runner executes the guard as
//
//     rurov-tool-guard <program> <argv[0]> <argv[1]> ...
//
// with the tool's environment, working folder and standard streams, and three
// more descriptors at fixed numbers. The guard makes itself the reaper of
// every orphaned process below it, starts the tool as its child in a process
// group of its own, and ends the tool and everything below the guard when the
// control pipe reaches its end: when the runner releases the tool or when the
// runner's process dies, whatever killed it.

#include <unistd.h>

#include <cstdint>

namespace rurov::platform::guard {

inline constexpr const char* kProgramName = "rurov-tool-guard";

// The environment variable through which the runner asks the guard for a
// bound on the tool's data (its heap and private writable mappings, as
// RLIMIT_DATA counts them), in bytes as ASCII decimal. The guard removes it
// from the tool's environment and sets the limit in the tool's process
// before the exec; the tool's own children inherit it. Passed in the
// environment, not in the arguments, so that a guard and a runner of
// different versions (in the middle of an update) still agree on the rest.
inline constexpr const char* kDataLimitVariable = "RUROV_TOOL_DATA_LIMIT";

// Read end of the control pipe. The runner never writes to it; its end (the
// runner closed it or died) makes the guard kill the tool and everything it
// started, reap them all and exit.
inline constexpr int kControlFd = 3;

// Write end of the event pipe: `Event` records, in this order: `started` once,
// then `exited` or `killed` once when the tool has ended.
inline constexpr int kEventsFd = 4;

// Write end of the start report pipe. It reaches its end once the tool has
// been executed; before that, an errno (an int) arrives when the guard or the
// tool cannot be started.
inline constexpr int kReportFd = 5;

enum class EventKind : std::int32_t {
    started = 1,  // value: the tool's pid
    exited = 2,   // value: the tool's exit code
    killed = 3,   // value: the signal that ended the tool
};

// Written in one write of less than PIPE_BUF bytes, so never split.
struct Event {
    EventKind kind;
    std::int32_t value;
};

// Sends `error` (an errno) on the start report pipe `fd` and exits with 127.
// Async-signal-safe, for the time between fork and exec.
[[noreturn]] inline void report_start_failure(int fd, int error) {
    ssize_t ignored = ::write(fd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

}  // namespace rurov::platform::guard
