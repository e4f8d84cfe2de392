#include "rurov/platform/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace rurov::platform {
namespace {

// ---------------------------------------------------------------------------
// The spawning thread. PR_SET_PDEATHSIG fires when the *thread* that forked the
// child ends, not the process, so every fork happens on this one thread, which
// lives until the process exits. It is never destroyed (no static destructor
// can end it early while children still run).

class SpawnThread {
  public:
    static SpawnThread& instance() {
        static SpawnThread* thread = new SpawnThread;
        return *thread;
    }

    // Runs `task` on the spawning thread and waits for it.
    void run(const std::function<void()>& task) {
        std::promise<void> done;
        auto finished = done.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back([&] {
                task();
                done.set_value();
            });
        }
        ready_.notify_one();
        finished.wait();
    }

  private:
    SpawnThread() {
        std::thread([this] { loop(); }).detach();
    }

    [[noreturn]] void loop() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
};

// Everything the forked child needs, prepared before the fork so that the
// child only makes system calls (no allocation between fork and exec).
struct Prepared {
    std::string program;
    std::string working_dir;  // empty: the parent's
    int working_dir_fd = -1;  // when not -1, used instead of `working_dir`
    std::vector<std::string> arg_storage;
    std::vector<char*> argv;
    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    bool own_env = false;
    UniqueFd stdio[3];        // what the child gets as 0, 1 and 2; invalid = inherit
    UniqueFd parent_ends[2];  // read ends of the stdout and stderr pipes
};

[[nodiscard]] Result<UniqueFd, OsError> open_null(int flags) {
    int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0)
        return fail(last_os_error());
    return UniqueFd(fd);
}

// Keeps a descriptor that the child dup2s onto 0..2 away from 0..2 itself, so
// that one dup2 cannot overwrite the source of the next.
[[nodiscard]] Status<OsError> lift_above_stdio(UniqueFd& fd) {
    if (!fd.valid() || fd.get() > 2)
        return {};
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
        return fail(last_os_error());
    fd.reset(moved);
    return {};
}

[[nodiscard]] Status<OsError> prepare_stream(StdioMode mode, UniqueFd& child_end,
                                             UniqueFd& parent_end) {
    switch (mode) {
        case StdioMode::Inherit:
            return {};
        case StdioMode::Null: {
            auto null = open_null(O_WRONLY);
            if (!null)
                return fail(null.error());
            child_end = std::move(*null);
            return {};
        }
        case StdioMode::Pipe: {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0)
                return fail(last_os_error());
            parent_end.reset(fds[0]);
            child_end.reset(fds[1]);
            return {};
        }
    }
    return {};
}

[[nodiscard]] Result<Prepared, OsError> prepare(const Command& command) {
    Prepared p;
    p.program = command.program.string();
    p.working_dir_fd = command.working_dir_fd;
    if (!command.working_dir.empty() || command.working_dir_fd != -1) {
        p.working_dir = command.working_dir.string();
        if (command.program.is_relative()) {
            std::error_code ec;
            p.program = std::filesystem::absolute(command.program, ec).string();
            if (ec)
                return fail(OsError{ec.value()});
        }
    }
    p.arg_storage.reserve(command.args.size() + 1);
    p.arg_storage.push_back(p.program);
    for (const auto& a : command.args)
        p.arg_storage.push_back(a);
    for (auto& a : p.arg_storage)
        p.argv.push_back(a.data());
    p.argv.push_back(nullptr);

    if (!command.env.empty()) {
        p.own_env = true;
        for (char** e = environ; e != nullptr && *e != nullptr; ++e)
            p.env_storage.emplace_back(*e);
        for (const auto& change : command.env) {
            const std::string prefix = change.name + "=";
            std::erase_if(p.env_storage,
                          [&](const std::string& e) { return e.starts_with(prefix); });
            if (change.value)
                p.env_storage.push_back(prefix + *change.value);
        }
        for (auto& e : p.env_storage)
            p.envp.push_back(e.data());
        p.envp.push_back(nullptr);
    }

    auto in = open_null(O_RDONLY);
    if (!in)
        return fail(in.error());
    p.stdio[0] = std::move(*in);
    if (auto s = prepare_stream(command.stdout_mode, p.stdio[1], p.parent_ends[0]); !s)
        return fail(s.error());
    if (auto s = prepare_stream(command.stderr_mode, p.stdio[2], p.parent_ends[1]); !s)
        return fail(s.error());
    for (auto& fd : p.stdio) {
        if (auto s = lift_above_stdio(fd); !s)
            return fail(s.error());
    }
    return p;
}

void write_errno_and_exit(int report_fd, int error) {
    // Async-signal-safe only: we are in the forked child.
    ssize_t ignored = ::write(report_fd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

// Marks every descriptor from 3 up close-on-exec. close_range needs Linux 5.11;
// older kernels get a loop over the descriptor limit.
void cloexec_all_above_stdio() {
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    struct rlimit limit {};
    rlim_t top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        top = std::min<rlim_t>(limit.rlim_cur, 1 << 20);
    for (int fd = 3; fd < static_cast<int>(top); ++fd) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// Runs in the forked child; never returns.
[[noreturn]] void child_main(const Prepared& p, int report_fd, pid_t parent) {
    // The child leads a group of its own, so that the group can be killed at
    // once with everything the tool starts.
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        write_errno_and_exit(report_fd, errno);
    // The parent may have died between fork and prctl; the death signal would
    // then never come.
    if (::getppid() != parent)
        ::_exit(127);

    // Signals: an empty mask and default actions (ignored signals would
    // otherwise stay ignored across exec, SIGPIPE in particular).
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr);
    }

    // Before the descriptors 0 to 2 are replaced, which the folder's might be.
    if (p.working_dir_fd != -1) {
        if (::fchdir(p.working_dir_fd) != 0)
            write_errno_and_exit(report_fd, errno);
    } else if (!p.working_dir.empty() && ::chdir(p.working_dir.c_str()) != 0) {
        write_errno_and_exit(report_fd, errno);
    }

    for (int target = 0; target < 3; ++target) {
        int source = p.stdio[target].get();
        if (source < 0)
            continue;  // inherited
        if (::dup2(source, target) < 0)
            write_errno_and_exit(report_fd, errno);
    }
    cloexec_all_above_stdio();

    char* const* envp = p.own_env ? const_cast<char* const*>(p.envp.data()) : environ;
    ::execve(p.program.c_str(), p.argv.data(), envp);
    write_errno_and_exit(report_fd, errno);
    ::_exit(127);
}

int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

ExitStatus status_from(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED)
        return {info.si_status, 0};
    return {128 + info.si_status, info.si_status};
}

int poll_timeout_ms(std::optional<Deadline> deadline, bool have_pidfd) {
    // Without a pidfd the exit is noticed by polling.
    int cap = have_pidfd ? -1 : 10;
    if (!deadline)
        return cap;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    long long ms = std::clamp<long long>(left.count(), 0, INT_MAX);
    return cap < 0 ? static_cast<int>(ms) : std::min(cap, static_cast<int>(ms));
}

// An eventfd that becomes readable when the stop token is triggered, so that
// poll wakes up promptly.
class StopEvent {
  public:
    explicit StopEvent(const std::stop_token& stop) {
        if (!stop.stop_possible())
            return;
        fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!fd_.valid())
            return;  // fall back to checking the token between polls
        callback_.emplace(stop, Notify{fd_.get()});
    }
    [[nodiscard]] int fd() const { return fd_.get(); }

  private:
    struct Notify {
        int fd;
        void operator()() const noexcept {
            std::uint64_t one = 1;
            ssize_t ignored = ::write(fd, &one, sizeof one);
            (void)ignored;
        }
    };
    UniqueFd fd_;
    std::optional<std::stop_callback<Notify>> callback_;
};

}  // namespace

Command hidden_command(std::filesystem::path program) {
    Command command;
    command.program = std::move(program);
    return command;
}

// ---------------------------------------------------------------------------
// Child

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)),
      reaped_(std::exchange(other.reaped_, true)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        status_ = std::exchange(other.status_, std::nullopt);
        reaped_ = std::exchange(other.reaped_, true);
    }
    return *this;
}

Child::~Child() {
    release();
}

void Child::release() noexcept {
    kill();
    stdout_.reset();
    stderr_.reset();
    pidfd_.reset();
}

bool Child::poll_exit() noexcept {
    if (status_)
        return true;
    if (pid_ <= 0)
        return false;
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie: its pid, and with it the group id,
    // cannot be reused before `kill` has signalled the group and reaped it.
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r != 0 || info.si_pid != pid_)
        return false;
    status_ = status_from(info);
    return true;
}

void Child::kill() noexcept {
    if (reaped_ || pid_ <= 0)
        return;
    // The whole group, the child included even when it has exited already:
    // processes it left behind die with it.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case the child never reached setpgid
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid_ && !status_) {
        if (WIFEXITED(raw)) {
            status_ = ExitStatus{WEXITSTATUS(raw), 0};
        } else if (WIFSIGNALED(raw)) {
            status_ = ExitStatus{128 + WTERMSIG(raw), WTERMSIG(raw)};
        }
    }
    reaped_ = true;
}

Result<WaitEnd, OsError> Child::wait(std::stop_token stop, std::optional<Deadline> deadline) {
    StopEvent stop_event(stop);
    for (;;) {
        if (poll_exit())
            return WaitEnd::Exited;
        if (stop.stop_requested())
            return WaitEnd::Stopped;
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            return WaitEnd::TimedOut;
        std::array<pollfd, 2> fds{pollfd{pidfd_.get(), POLLIN, 0},
                                  pollfd{stop_event.fd(), POLLIN, 0}};
        int timeout = poll_timeout_ms(deadline, pidfd_.valid());
        if (stop_event.fd() < 0 && stop.stop_possible())
            timeout = timeout < 0 ? 10 : std::min(timeout, 10);
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            return fail(last_os_error());
        }
    }
}

// ---------------------------------------------------------------------------
// Spawning

Result<Child, OsError> spawn_in_job(const Command& command) {
    auto prepared = prepare(command);
    if (!prepared)
        return fail(prepared.error());
    Prepared& p = *prepared;

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return fail(last_os_error());
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);

    pid_t pid = -1;
    int fork_error = 0;
    const pid_t parent = ::getpid();
    SpawnThread::instance().run([&] {
        pid = ::fork();
        if (pid == 0)
            child_main(p, report_write.get(), parent);
        if (pid < 0)
            fork_error = errno;
    });
    if (pid < 0)
        return fail(OsError{fork_error});

    Child child;
    child.pid_ = pid;
    // Also from this side, so that the group exists whichever runs first.
    ::setpgid(pid, pid);

    // The child's ends belong to it now.
    report_write.reset();
    for (auto& fd : p.stdio)
        fd.reset();

    // The report pipe closes on a successful exec; an errno arrives otherwise.
    int child_error = 0;
    size_t got = 0;
    while (got < sizeof child_error) {
        ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(&child_error) + got,
                           sizeof child_error - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got == sizeof child_error) {
        child.kill();  // reaps it; nothing is left running
        return fail(OsError{child_error});
    }

    child.pidfd_.reset(pidfd_open(pid));
    if (child.pidfd_.valid())
        ::fcntl(child.pidfd_.get(), F_SETFD, FD_CLOEXEC);
    child.stdout_ = std::move(p.parent_ends[0]);
    child.stderr_ = std::move(p.parent_ends[1]);
    return child;
}

// ---------------------------------------------------------------------------
// Output

void LineSink::emit(std::string_view line) {
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    on_line_(line);
}

void LineSink::write(std::string_view bytes) {
    while (!bytes.empty()) {
        auto nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            partial_.append(bytes);
            return;
        }
        if (partial_.empty()) {
            emit(bytes.substr(0, nl));
        } else {
            partial_.append(bytes.substr(0, nl));
            std::string line = std::move(partial_);
            partial_.clear();
            emit(line);
        }
        bytes.remove_prefix(nl + 1);
    }
}

void LineSink::finish() {
    if (partial_.empty())
        return;
    std::string line = std::move(partial_);
    partial_.clear();
    emit(line);
}

namespace {

// Reads what is available now. Returns false at the end of the stream.
[[nodiscard]] Result<bool, OsError> pump(int fd, OutputSink* sink) {
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (sink != nullptr)
                sink->write(std::string_view(buffer, static_cast<size_t>(n)));
            continue;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return true;
        return fail(last_os_error());
    }
}

}  // namespace

Result<WaitEnd, OsError> drive(Child& child, OutputSink* out, OutputSink* err, std::stop_token stop,
                               std::optional<Deadline> deadline) {
    StopEvent stop_event(stop);
    struct Stream {
        UniqueFd* fd;
        OutputSink* sink;
    };
    std::array<Stream, 2> streams{Stream{&child.stdout_, out}, Stream{&child.stderr_, err}};
    for (auto& s : streams) {
        if (!s.fd->valid())
            continue;
        int flags = ::fcntl(s.fd->get(), F_GETFL);
        if (flags >= 0)
            ::fcntl(s.fd->get(), F_SETFL, flags | O_NONBLOCK);
    }
    bool group_killed = false;

    for (;;) {
        const bool exited = child.poll_exit();
        const bool open = child.stdout_.valid() || child.stderr_.valid();
        if (exited && !open)
            return WaitEnd::Exited;
        if (exited && !group_killed && !child.reaped_) {
            // The child is gone but something it started still holds a pipe:
            // end that group so the pipe reaches its end.
            ::kill(-child.pid_, SIGKILL);
            group_killed = true;
        }
        if (stop.stop_requested())
            return WaitEnd::Stopped;
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            return WaitEnd::TimedOut;

        std::array<pollfd, 4> fds{pollfd{child.stdout_.get(), POLLIN, 0},
                                  pollfd{child.stderr_.get(), POLLIN, 0},
                                  pollfd{exited ? -1 : child.pidfd_.get(), POLLIN, 0},
                                  pollfd{stop_event.fd(), POLLIN, 0}};
        int timeout = poll_timeout_ms(deadline, child.pidfd_.valid() || exited);
        if (stop_event.fd() < 0 && stop.stop_possible())
            timeout = timeout < 0 ? 10 : std::min(timeout, 10);
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            return fail(last_os_error());
        }
        for (size_t i = 0; i < streams.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            auto more = pump(fds[i].fd, streams[i].sink);
            if (!more)
                return fail(more.error());
            if (!*more) {
                if (streams[i].sink != nullptr)
                    streams[i].sink->finish();
                streams[i].fd->reset();
            }
        }
    }
}

std::string RunError::message() const {
    switch (kind) {
        case Kind::Os:
            return os.message();
        case Kind::TimedOut:
            return "timed out";
        case Kind::Stopped:
            return "stopped";
    }
    return {};
}

Result<CapturedOutput, RunError> run_captured(Command command, std::stop_token stop,
                                              std::optional<Deadline> deadline) {
    command.stdout_mode = StdioMode::Pipe;
    command.stderr_mode = StdioMode::Pipe;
    auto child = spawn_in_job(command);
    if (!child)
        return fail(RunError{RunError::Kind::Os, child.error()});
    CapturedOutput output;
    StringSink out(output.stdout_bytes);
    StringSink err(output.stderr_bytes);
    auto end = drive(*child, &out, &err, std::move(stop), deadline);
    if (!end)
        return fail(RunError{RunError::Kind::Os, end.error()});
    switch (*end) {
        case WaitEnd::Exited:
            break;
        case WaitEnd::Stopped:
            return fail(RunError{RunError::Kind::Stopped, {}});
        case WaitEnd::TimedOut:
            return fail(RunError{RunError::Kind::TimedOut, {}});
    }
    output.status = *child->exit_status();
    return output;
}

}  // namespace rurov::platform
