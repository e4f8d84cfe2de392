#include "rurov/platform/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <system_error>

#include "process_guard.hpp"

extern char** environ;

namespace rurov::platform {
namespace {

// Where the guard program is: beside the running program. A program run from
// the build tree takes the one the build made; only such a program does, so
// that an installed program never runs a file from a build folder, which may
// be gone or writable by others. Empty when this program's path is unknown.
const std::string& guard_program() {
    static const std::string path = [] {
        const auto self = own_program();
        if (!self)
            return std::string();
        std::error_code ec;
        const auto build_root = std::filesystem::weakly_canonical(RUROV_BUILD_ROOT, ec);
        if (!ec && self->string().starts_with(build_root.string() + "/"))
            return std::string(RUROV_TOOL_GUARD_PATH);
        return (self->parent_path() / guard::kProgramName).string();
    }();
    return path;
}

// The descriptors that the forked child passes to the guard at fixed numbers.
constexpr int kPassedFds = 6;
static_assert(kPassedFds == kFirstPassedFd);

// Everything the forked child needs, prepared before the fork so that the
// child only makes system calls (no allocation between fork and exec).
struct Prepared {
    std::string working_dir;  // empty: the parent's
    int working_dir_fd = -1;  // when not -1, used instead of `working_dir`
    std::vector<int> passed;  // the tool's files, kept at their numbers
    // The guard's arguments: its own path, the tool's path, the tool's argv.
    std::vector<std::string> arg_storage;
    std::vector<char*> argv;
    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    bool own_env = false;
    // What the child gets as descriptors 0 to 5: the standard streams (an
    // invalid one is inherited) and the guard's three pipes.
    UniqueFd child_fds[kPassedFds];
    UniqueFd stdout_read;
    UniqueFd stderr_read;
    UniqueFd control_write;
    UniqueFd events_read;
    UniqueFd report_read;
};

[[nodiscard]] Result<UniqueFd, OsError> open_null(int flags) {
    int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0)
        return fail(last_os_error());
    return UniqueFd(fd);
}

[[nodiscard]] Status<OsError> make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(last_os_error());
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return {};
}

// Keeps a descriptor that the child dup2s onto 0..5 away from 0..5 itself, so
// that one dup2 cannot overwrite the source of the next.
[[nodiscard]] Status<OsError> lift_above_passed(UniqueFd& fd) {
    if (!fd.valid() || fd.get() >= kPassedFds)
        return {};
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, kPassedFds);
    if (moved < 0)
        return fail(last_os_error());
    fd.reset(moved);
    return {};
}

[[nodiscard]] Status<OsError> prepare_stream(StdioMode mode, UniqueFd& child_end,
                                             UniqueFd& parent_end) {
    switch (mode) {
        case StdioMode::inherit:
            return {};
        case StdioMode::null: {
            auto null = open_null(O_WRONLY);
            if (!null)
                return fail(null.error());
            child_end = std::move(*null);
            return {};
        }
        case StdioMode::pipe:
            return make_pipe(parent_end, child_end);
    }
    return {};
}

[[nodiscard]] Result<Prepared, OsError> prepare(const Command& command) {
    Prepared p;
    std::string program = command.program.string();
    p.working_dir_fd = command.working_dir_fd;
    for (const int fd : command.passed_fds) {
        if (fd < kPassedFds || ::fcntl(fd, F_GETFD) < 0)
            return fail(OsError{EBADF});
    }
    p.passed = command.passed_fds;
    if (!command.working_dir.empty() || command.working_dir_fd != -1) {
        p.working_dir = command.working_dir.string();
        if (command.program.is_relative()) {
            std::error_code ec;
            program = std::filesystem::absolute(command.program, ec).string();
            if (ec)
                return fail(OsError{ec.value()});
        }
    }
    p.arg_storage.reserve(command.args.size() + 3);
    p.arg_storage.push_back(guard_program());
    p.arg_storage.push_back(program);
    p.arg_storage.push_back(program);
    for (const auto& a : command.args)
        p.arg_storage.push_back(a);
    for (auto& a : p.arg_storage)
        p.argv.push_back(a.data());
    p.argv.push_back(nullptr);

    // The guard's data bound travels in its environment; one that this
    // process inherited is never passed on.
    std::vector<EnvChange> env = command.env;
    if (command.data_limit_bytes) {
        env.push_back({guard::kDataLimitVariable, std::to_string(*command.data_limit_bytes)});
    } else if (::getenv(guard::kDataLimitVariable) != nullptr) {
        env.push_back({guard::kDataLimitVariable, std::nullopt});
    }
    if (!env.empty()) {
        p.own_env = true;
        for (char** e = environ; e != nullptr && *e != nullptr; ++e)
            p.env_storage.emplace_back(*e);
        for (const auto& change : env) {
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
    p.child_fds[0] = std::move(*in);
    if (auto s = prepare_stream(command.stdout_mode, p.child_fds[1], p.stdout_read); !s)
        return fail(s.error());
    if (auto s = prepare_stream(command.stderr_mode, p.child_fds[2], p.stderr_read); !s)
        return fail(s.error());
    if (auto s = make_pipe(p.child_fds[guard::kControlFd], p.control_write); !s)
        return fail(s.error());
    if (auto s = make_pipe(p.events_read, p.child_fds[guard::kEventsFd]); !s)
        return fail(s.error());
    if (auto s = make_pipe(p.report_read, p.child_fds[guard::kReportFd]); !s)
        return fail(s.error());
    int flags = ::fcntl(p.events_read.get(), F_GETFL);
    if (flags < 0 || ::fcntl(p.events_read.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(last_os_error());
    for (auto& fd : p.child_fds) {
        if (auto s = lift_above_passed(fd); !s)
            return fail(s.error());
    }
    return p;
}

// Marks every descriptor from `first` up close-on-exec. close_range needs
// Linux 5.11; older kernels get a loop over the descriptor limit.
void cloexec_from(int first) {
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    struct rlimit limit {};
    rlim_t top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        top = std::min<rlim_t>(limit.rlim_cur, 1 << 20);
    for (int fd = first; fd < static_cast<int>(top); ++fd) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// Runs in the forked child, which becomes the guard; never returns.
[[noreturn]] void child_main(const Prepared& p) {
    const int report = p.child_fds[guard::kReportFd].get();
    // The guard leads a process group of its own, so that a signal sent to
    // our group cannot end it before it has ended the tool.
    ::setpgid(0, 0);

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

    // Before the descriptors 0 to 5 are replaced, which the folder's might be.
    if (p.working_dir_fd != -1) {
        if (::fchdir(p.working_dir_fd) != 0)
            guard::report_start_failure(report, errno);
    } else if (!p.working_dir.empty() && ::chdir(p.working_dir.c_str()) != 0) {
        guard::report_start_failure(report, errno);
    }

    for (int target = 0; target < kPassedFds; ++target) {
        int source = p.child_fds[target].get();
        if (source < 0)
            continue;  // an inherited standard stream
        if (::dup2(source, target) < 0)
            guard::report_start_failure(report, errno);
    }
    cloexec_from(kPassedFds);
    for (const int fd : p.passed) {
        if (::fcntl(fd, F_SETFD, 0) != 0)
            guard::report_start_failure(report, errno);
    }

    char* const* envp = p.own_env ? const_cast<char* const*>(p.envp.data()) : environ;
    ::execve(p.argv[0], p.argv.data(), envp);
    guard::report_start_failure(report, errno);
}

// The poll time-out until `deadline`; -1 waits without one.
int poll_timeout_ms(std::optional<Deadline> deadline) {
    if (!deadline)
        return -1;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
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

std::string descriptor_path(int fd) {
    return "/dev/fd/" + std::to_string(fd);
}

Result<UniqueFd, OsError> lift_for_tools(UniqueFd fd) {
    if (!fd.valid())
        return fail(OsError{EBADF});
    if (fd.get() >= kFirstPassedFd)
        return fd;
    UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, kFirstPassedFd));
    if (!moved)
        return fail(last_os_error());
    return moved;
}

Command hidden_command(std::filesystem::path program) {
    Command command;
    command.program = std::move(program);
    return command;
}

// ---------------------------------------------------------------------------
// Child

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      guard_(std::exchange(other.guard_, -1)),
      control_(std::move(other.control_)),
      events_(std::move(other.events_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)),
      reaped_(std::exchange(other.reaped_, true)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        guard_ = std::exchange(other.guard_, -1);
        control_ = std::move(other.control_);
        events_ = std::move(other.events_);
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
    events_.reset();
}

void Child::read_events() noexcept {
    while (events_.valid()) {
        guard::Event event{};
        // Records are written whole and never split, so a read gets one whole.
        const ssize_t n = ::read(events_.get(), &event, sizeof event);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n != sizeof event) {
            // The guard has gone: it has reported all it will.
            events_.reset();
            return;
        }
        switch (event.kind) {
            case guard::EventKind::started:
                pid_ = event.value;
                break;
            case guard::EventKind::exited:
                status_ = ExitStatus{event.value, 0};
                break;
            case guard::EventKind::killed:
                status_ = ExitStatus{128 + event.value, event.value};
                break;
        }
    }
}

bool Child::poll_exit() noexcept {
    if (status_)
        return true;
    read_events();
    if (!status_ && !events_.valid() && guard_ > 0) {
        // The guard ended without a word about the tool, which then died of
        // the guard's death (its parent-death signal).
        status_ = ExitStatus{128 + SIGKILL, SIGKILL};
    }
    return status_.has_value();
}

void Child::kill() noexcept {
    if (reaped_ || guard_ <= 0)
        return;
    // The end of the control pipe tells the guard to kill the tool's group
    // and everything else below it; it exits once all of them are reaped, so
    // nothing is left when the wait below returns.
    control_.reset();
    pid_t r;
    do {
        r = ::waitpid(guard_, nullptr, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    poll_exit();
}

Result<WaitEnd, OsError> Child::wait(std::stop_token stop, std::optional<Deadline> deadline) {
    StopEvent stop_event(stop);
    for (;;) {
        if (poll_exit())
            return WaitEnd::exited;
        if (stop.stop_requested())
            return WaitEnd::stopped;
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            return WaitEnd::timed_out;
        std::array<pollfd, 2> fds{pollfd{events_.get(), POLLIN, 0},
                                  pollfd{stop_event.fd(), POLLIN, 0}};
        int timeout = poll_timeout_ms(deadline);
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

    const pid_t pid = ::fork();
    if (pid < 0)
        return fail(last_os_error());
    if (pid == 0)
        child_main(p);

    Child child;
    child.guard_ = pid;
    child.control_ = std::move(p.control_write);
    child.events_ = std::move(p.events_read);
    // The child's ends belong to it now.
    for (auto& fd : p.child_fds)
        fd.reset();

    // The report pipe reaches its end once the tool has been executed; an
    // errno arrives when the guard or the tool could not be.
    int child_error = 0;
    size_t got = 0;
    while (got < sizeof child_error) {
        ssize_t n = ::read(p.report_read.get(), reinterpret_cast<char*>(&child_error) + got,
                           sizeof child_error - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got == sizeof child_error) {
        child.kill();  // nothing is left running
        return fail(OsError{child_error});
    }
    // The guard names the tool before it lets the report pipe end.
    child.read_events();
    if (child.pid_ <= 0) {
        child.kill();
        return fail(OsError{ECHILD});
    }
    child.stdout_ = std::move(p.stdout_read);
    child.stderr_ = std::move(p.stderr_read);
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

    for (;;) {
        const bool exited = child.poll_exit();
        const bool open = child.stdout_.valid() || child.stderr_.valid();
        if (exited && !open)
            return WaitEnd::exited;
        if (exited) {
            // The tool is gone but something it started still holds a pipe:
            // the guard ends all of them so the pipe reaches its end.
            child.control_.reset();
        }
        if (stop.stop_requested())
            return WaitEnd::stopped;
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            return WaitEnd::timed_out;

        std::array<pollfd, 4> fds{pollfd{child.stdout_.get(), POLLIN, 0},
                                  pollfd{child.stderr_.get(), POLLIN, 0},
                                  pollfd{exited ? -1 : child.events_.get(), POLLIN, 0},
                                  pollfd{stop_event.fd(), POLLIN, 0}};
        int timeout = poll_timeout_ms(deadline);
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
        case Kind::os:
            return os.message();
        case Kind::timed_out:
            return "timed out";
        case Kind::stopped:
            return "stopped";
    }
    return {};
}

Result<CapturedOutput, RunError> run_captured(Command command, std::stop_token stop,
                                              std::optional<Deadline> deadline) {
    command.stdout_mode = StdioMode::pipe;
    command.stderr_mode = StdioMode::pipe;
    auto child = spawn_in_job(command);
    if (!child)
        return fail(RunError{RunError::Kind::os, child.error()});
    CapturedOutput output;
    StringSink out(output.stdout_bytes);
    StringSink err(output.stderr_bytes);
    auto end = drive(*child, &out, &err, std::move(stop), deadline);
    if (!end)
        return fail(RunError{RunError::Kind::os, end.error()});
    switch (*end) {
        case WaitEnd::exited:
            break;
        case WaitEnd::stopped:
            return fail(RunError{RunError::Kind::stopped, {}});
        case WaitEnd::timed_out:
            return fail(RunError{RunError::Kind::timed_out, {}});
    }
    output.status = *child->exit_status();
    return output;
}

Result<std::filesystem::path, OsError> own_program() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fail(OsError{ec.value()});
    return self;
}

}  // namespace rurov::platform
