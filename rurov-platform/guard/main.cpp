// rurov-tool-guard: the process between RUROV and one tool run. It keeps the
// promise that nothing a tool starts outlives the run or RUROV itself, which
// the parent-death signal alone cannot keep: that signal reaches only the
// direct child, while a tool's own children (ffmpeg started by yt-dlp) would
// be left running.
//
// The guard is the child subreaper of everything below it, so a process whose
// parent dies is re-parented here instead of to init, even when it left the
// tool's process group or session. When the control pipe ends (see
// src/process_guard.hpp) it kills the tool's group and then every child it
// has, again and again, until it has no child left, and exits: by then every
// descendant is dead and reaped.
//
// Started only by the process runner; it is no tool for people.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "process_guard.hpp"

namespace {

namespace guard = rurov::platform::guard;

pid_t tool = -1;
bool tool_reaped = false;
// The bound on the tool's data that the runner asked for; 0: none.
rlim_t data_limit = 0;
volatile sig_atomic_t told_to_end = 0;

// The handlers only end the wait in ppoll; the loop does the work.
void on_child(int) {}
void on_end(int) {
    told_to_end = 1;
}

void send(guard::EventKind kind, int value) {
    const guard::Event event{kind, value};
    // A runner that has gone away no longer reads: EPIPE (SIGPIPE is ignored).
    while (::write(guard::kEventsFd, &event, sizeof event) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void fail_start(int error) {
    guard::report_start_failure(guard::kReportFd, error);
}

void note_reaped(pid_t pid, int status) {
    if (pid != tool)
        return;  // an orphan that ended
    tool_reaped = true;
    if (WIFEXITED(status))
        send(guard::EventKind::exited, WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        send(guard::EventKind::killed, WTERMSIG(status));
}

void reap_ended() {
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0)
        note_reaped(pid, status);
}

// The parent pid in /proc/<pid>/stat, or -1. The name field may hold any
// byte, so the fields are counted from its closing parenthesis.
pid_t parent_of(const char* pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[512];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    const char* close = std::strrchr(text, ')');
    int parent = -1;
    char state = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %d", &state, &parent) != 2)
        return -1;
    return parent;
}

// Sends SIGKILL to every child of the guard, zombies included. Returns how
// many it found, or -1 when /proc cannot be read.
int kill_children() {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return -1;
    const pid_t self = ::getpid();
    int found = 0;
    while (const dirent* entry = ::readdir(proc)) {
        const char* name = entry->d_name;
        if (name[0] < '1' || name[0] > '9')
            continue;
        if (parent_of(name) == self) {
            ::kill(static_cast<pid_t>(std::atol(name)), SIGKILL);
            ++found;
        }
    }
    ::closedir(proc);
    return found;
}

// Kills the tool with its group and every process below the guard, reaps
// them all and exits. A killed process's children are re-parented here, so
// each round kills what the last one uncovered, until no child is left.
[[noreturn]] void end_everything() {
    // Until the tool is reaped its pid cannot be reused, so its group id
    // still names its group and nothing else.
    if (!tool_reaped && tool > 0) {
        ::kill(-tool, SIGKILL);
        ::kill(tool, SIGKILL);
    }
    for (;;) {
        const int found = kill_children();
        if (found <= 0) {
            // Nothing is left below the guard; or, without /proc, only the
            // tool can be waited for safely. A child that /proc does not
            // show (one that changed its user under hidepid) is not waited
            // for, so it cannot hold the guard for ever.
            int status = 0;
            if (found < 0 && !tool_reaped && tool > 0 && ::waitpid(tool, &status, 0) == tool)
                note_reaped(tool, status);
            reap_ended();
            break;
        }
        // At least one child was killed, so this wait ends. Whatever else
        // has died by then is reaped too, before /proc is read again.
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, 0);
        if (pid > 0)
            note_reaped(pid, status);
        else if (errno != EINTR)
            break;  // ECHILD: nothing is left below the guard
        reap_ended();
    }
    ::_exit(0);
}

// Takes the data bound that the runner asked for out of the environment, so
// that the tool sees none of it. A value that does not read is refused: the
// runner writes only plain decimal numbers.
bool take_data_limit() {
    const char* text = ::getenv(guard::kDataLimitVariable);
    if (text == nullptr)
        return true;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    const bool read = text[0] >= '0' && text[0] <= '9' && *end == '\0' && errno == 0;
    ::unsetenv(guard::kDataLimitVariable);
    if (!read)
        return false;
    data_limit = static_cast<rlim_t>(value);
    return true;
}

// Closes every descriptor from `first` up. close_range needs Linux 5.9;
// older kernels get a loop over the descriptor limit.
void close_from(int first) {
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0)
        return;
    rlimit limit{};
    rlim_t top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        top = limit.rlim_cur < (1 << 20) ? limit.rlim_cur : (1 << 20);
    for (int fd = first; fd < static_cast<int>(top); ++fd)
        ::close(fd);
}

// Runs in the forked tool process; never returns.
[[noreturn]] void start_tool(const char* program, char** argv, pid_t guard_pid) {
    ::setpgid(0, 0);
    // Should the guard itself be killed, the tool goes with it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        fail_start(errno);
    if (::getppid() != guard_pid)
        ::_exit(127);  // the guard died before the signal was armed
    // The signal set-up the runner gave the guard: default actions, nothing
    // blocked. Caught signals return to their defaults on exec by themselves.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (data_limit > 0) {
        const rlimit bound{data_limit, data_limit};
        if (::setrlimit(RLIMIT_DATA, &bound) != 0)
            fail_start(errno);
    }
    ::execv(program, argv);
    fail_start(errno);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 127;
    for (int fd : {guard::kControlFd, guard::kEventsFd, guard::kReportFd}) {
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
            return 127;  // not started by the runner
    }
    ::signal(SIGPIPE, SIG_IGN);

    // The signals that the loop waits for stay blocked outside ppoll, so none
    // can slip in between a check and the wait.
    sigset_t waited;
    ::sigemptyset(&waited);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        ::sigaddset(&waited, sig);
    sigset_t open;
    ::sigprocmask(SIG_BLOCK, &waited, &open);
    struct sigaction action {};
    ::sigemptyset(&action.sa_mask);
    action.sa_handler = on_child;
    ::sigaction(SIGCHLD, &action, nullptr);
    action.sa_handler = on_end;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        ::sigaction(sig, &action, nullptr);

    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        fail_start(errno);
    if (!take_data_limit())
        fail_start(EINVAL);

    const pid_t self = ::getpid();
    tool = ::fork();
    if (tool < 0)
        fail_start(errno);
    if (tool == 0)
        start_tool(argv[1], argv + 2, self);
    ::setpgid(tool, tool);  // also from this side, whichever runs first
    send(guard::EventKind::started, tool);
    ::close(guard::kReportFd);  // the tool's exec closes its copy
    // The files the runner handed the tool stay with the tool alone.
    close_from(guard::kReportFd + 1);
    // The tool's streams stay with the tool alone, so that their readers see
    // their end when the tool's side is done.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) {
        if (null >= 0)
            ::dup2(null, fd);
        else
            ::close(fd);
    }
    if (null > 2)
        ::close(null);

    pollfd control{guard::kControlFd, POLLIN, 0};
    for (;;) {
        reap_ended();
        if (told_to_end)
            end_everything();
        if (::ppoll(&control, 1, nullptr, &open) <= 0)
            continue;  // a signal
        char bytes[64];
        const ssize_t n = ::read(guard::kControlFd, bytes, sizeof bytes);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            end_everything();
    }
}
