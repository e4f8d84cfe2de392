#pragma once

// Hidden, killable child processes.
//
// Every tool runs below a small guard process of its own ("rurov-tool-guard",
// installed beside the program). The guard starts the tool in a process group
// of its own and is the reaper of every process below it, so a process that
// the tool started stays within its reach even after leaving the group or
// losing its parent. When the tool's `Child` is released, or when RUROV dies
// in any way, the guard kills the tool, its group and every other process
// below it, reaps them all and exits; no tool and nothing it started outlives
// its handle or RUROV. Programs are started by path with an argument vector,
// never through a shell; standard input is /dev/null; every descriptor other
// than 0, 1, 2 and those the command passes (Command::passed_fds) is closed
// on exec.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/platform/os_error.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::platform {

using Deadline = std::chrono::steady_clock::time_point;

// The lowest descriptor a tool can be handed at its own number: those below
// are the standard streams and the guard's pipes.
inline constexpr int kFirstPassedFd = 6;

// "/dev/fd/N": the name under which a process opens its descriptor `fd`
// anew (through /proc, a description of its own, of the same file whatever
// has become of the file's name). A tool handed `fd` (Command::passed_fds)
// reaches the file by it.
[[nodiscard]] std::string descriptor_path(int fd);

// `fd` at kFirstPassedFd or above, moved there (close-on-exec) when it is
// below, so that it can be handed to a tool at its number.
[[nodiscard]] Result<UniqueFd, OsError> lift_for_tools(UniqueFd fd);

// Where a child's standard output or standard error goes.
enum class StdioMode {
    pipe,     // a pipe read by this process (see `drive` and `run_captured`)
    null,     // /dev/null
    inherit,  // this process's own stream
};

// One change to the environment that the child inherits: a value sets the
// variable, no value removes it.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;

    bool operator==(const EnvChange&) const = default;
};

// A program and its arguments. `program` is executed exactly as given (no
// search of PATH); a relative path is resolved against the current folder.
// Each element of `args` reaches the program as one argument, unchanged.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::vector<EnvChange> env;  // applied in order on top of this process's environment
    // The folder the child starts in; empty keeps this process's. A relative
    // `program` is still found from this process's folder.
    std::filesystem::path working_dir;
    // When not -1, the child starts in the folder open at this descriptor
    // instead (whatever its path has become since it was opened). Borrowed:
    // it must stay open until the spawn returns.
    int working_dir_fd = -1;
    StdioMode stdout_mode = StdioMode::pipe;
    StdioMode stderr_mode = StdioMode::pipe;
    // When set, the guard bounds the data of the tool (and of everything it
    // starts) to this many bytes, as RLIMIT_DATA counts them: heap and
    // private writable mappings, not reserved address space. An allocation
    // past it fails inside the tool.
    std::optional<std::uint64_t> data_limit_bytes;
    // Descriptors of this process that the tool inherits at the same
    // numbers, so that descriptor_path names the same file in both: files
    // the program opened for the tool, which the tool then never opens by a
    // name. Each must be open and at kFirstPassedFd or above (lift_for_tools),
    // else the spawn fails with EBADF. Borrowed until the spawn returns; the
    // guard keeps none of them.
    std::vector<int> passed_fds;

    Command& arg(std::string value) {
        args.push_back(std::move(value));
        return *this;
    }
};

// The path of this process's program file, as the kernel names it (a file
// an update has replaced since the start ends in " (deleted)").
[[nodiscard]] Result<std::filesystem::path, OsError> own_program();

// The command for a tool run: `program` with no arguments, both output
// streams piped. Cannot fail.
[[nodiscard]] Command hidden_command(std::filesystem::path program);

// How a child ended. A child ended by a signal reports 128 + the signal number
// as its code, as shells do (SIGKILL gives 137).
struct ExitStatus {
    int code = 0;
    int signal = 0;  // the terminating signal, 0 when the child exited by itself

    [[nodiscard]] bool success() const { return code == 0 && signal == 0; }
    bool operator==(const ExitStatus&) const = default;
};

enum class WaitEnd {
    exited,     // the child has exited (and, for `drive`, both pipes reached their end)
    stopped,    // the stop token was triggered first
    timed_out,  // the deadline passed first
};

class OutputSink;

// A running or exited tool together with its guard. Move-only; used by one
// thread at a time. The destructor ends the tool and everything it started
// (see the file comment) and returns once all of them are dead and reaped.
class Child {
  public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

    // The read ends of the piped streams; invalid when the stream was not
    // piped or was taken already. A caller that takes a pipe must read it to
    // its end itself: a child blocked on a full pipe never exits.
    [[nodiscard]] UniqueFd take_stdout() noexcept { return std::move(stdout_); }
    [[nodiscard]] UniqueFd take_stderr() noexcept { return std::move(stderr_); }

    // Blocks until the child exits, `stop` is triggered or `deadline` passes.
    // Pipes still held are not read. What the child started keeps running
    // until release (or `kill`).
    [[nodiscard]] Result<WaitEnd, OsError> wait(std::stop_token stop = {},
                                                std::optional<Deadline> deadline = {});

    // The exit status once an exit has been observed.
    [[nodiscard]] const std::optional<ExitStatus>& exit_status() const noexcept { return status_; }

    // Kills the child, its group and every other process it started with
    // SIGKILL and returns once all of them are reaped. Does nothing after the
    // first call. Pipes stay open.
    void kill() noexcept;

  private:
    friend Result<Child, OsError> spawn_in_job(const Command& command);
    friend Result<WaitEnd, OsError> drive(Child& child, OutputSink* out, OutputSink* err,
                                          std::stop_token stop, std::optional<Deadline> deadline);
    Child() = default;

    bool poll_exit() noexcept;  // true when the exit has been observed (now or before)
    void read_events() noexcept;
    void release() noexcept;

    pid_t pid_ = -1;    // the tool
    pid_t guard_ = -1;  // the guard, our own child
    UniqueFd control_;  // its end tells the guard to end everything
    UniqueFd events_;   // the guard's reports on the tool; readable at its exit
    UniqueFd stdout_;
    UniqueFd stderr_;
    std::optional<ExitStatus> status_;
    bool reaped_ = false;  // the guard has been reaped
};

// Starts `command` below a guard of its own, in a new process group (see the
// file comment). Returns as soon as the program has been executed; a program
// that cannot be executed (missing, not executable) is reported as its errno,
// e.g. ENOENT (2), with nothing left running. A guard program missing from its
// place is reported the same way.
[[nodiscard]] Result<Child, OsError> spawn_in_job(const Command& command);

// Receives what a child writes to one stream. `write` gets the bytes as they
// arrive (never empty); `finish` is called once at the end of the stream.
class OutputSink {
  public:
    virtual ~OutputSink() = default;
    virtual void write(std::string_view bytes) = 0;
    virtual void finish() {}
};

// Appends everything to a string.
class StringSink final : public OutputSink {
  public:
    explicit StringSink(std::string& out) : out_(out) {}
    void write(std::string_view bytes) override { out_.append(bytes); }

  private:
    std::string& out_;
};

// Cuts the stream into lines: the bytes up to a line feed, without the line
// feed and without a carriage return right before it. A last line without a
// line feed is delivered at the end when it is not empty. Bytes are passed on
// undecoded; the callback decides what a line that is not UTF-8 means.
class LineSink final : public OutputSink {
  public:
    explicit LineSink(std::function<void(std::string_view line)> on_line)
        : on_line_(std::move(on_line)) {}
    void write(std::string_view bytes) override;
    void finish() override;

  private:
    void emit(std::string_view line);
    std::function<void(std::string_view)> on_line_;
    std::string partial_;
};

// Reads both piped streams that `child` still holds to their end, in blocks of
// 8192 bytes, passing them to the sinks (a null sink discards), while waiting
// for the exit. Returns Exited once the child has exited and both pipes are at
// their end: when the child exits while a pipe is still held open by a process
// that it left behind, everything it left is killed so the pipe ends. Stopped
// and TimedOut leave the child running (release or `kill` ends it). A failed
// read or wait is returned as its OsError. The sinks are called on the
// calling thread.
[[nodiscard]] Result<WaitEnd, OsError> drive(Child& child, OutputSink* out, OutputSink* err,
                                             std::stop_token stop = {},
                                             std::optional<Deadline> deadline = {});

// The result of `run_captured`.
struct CapturedOutput {
    ExitStatus status;
    std::string stdout_bytes;  // everything written to standard output, undecoded
    std::string stderr_bytes;  // everything written to standard error, undecoded
};

// Why `run_captured` produced no output.
struct RunError {
    enum class Kind { os, timed_out, stopped };
    Kind kind = Kind::os;
    OsError os;  // meaningful for Kind::Os: the failed start, read or wait

    [[nodiscard]] std::string message() const;
    bool operator==(const RunError&) const = default;
};

// Starts `command` with both streams piped, collects both streams whole and
// waits for the exit, then releases the child (killing whatever it left
// running). On a stop or a passed deadline the child and its group are killed
// before returning. A non-zero exit is not an error.
[[nodiscard]] Result<CapturedOutput, RunError> run_captured(Command command,
                                                            std::stop_token stop = {},
                                                            std::optional<Deadline> deadline = {});

}  // namespace rurov::platform
