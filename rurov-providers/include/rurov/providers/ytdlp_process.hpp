#pragma once

// The tool run behind the yt-dlp analysis: one hidden process, both output
// streams collected whole, the whole run bounded by a fixed time limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "rurov/base/result.hpp"
#include "rurov/platform/process.hpp"

namespace rurov::providers {

// A run that came to an end by itself. A non-zero exit code is not an error of
// the runner: the caller judges it.
struct ToolOutput {
    // The exit code; a process ended by a signal reports 128 + the signal number.
    std::uint32_t exit_code = 0;
    std::string stdout_text;  // standard output as UTF-8, invalid sequences as U+FFFD
    std::string stderr_text;  // standard error, decoded the same way

    bool operator==(const ToolOutput&) const = default;
};

// Why a run gave no ToolOutput.
struct RunError {
    enum class Kind : std::uint8_t {
        timed_out,        // the time limit passed first
        io,               // starting, waiting or reading failed; `message` says why
        stopped,          // the caller's stop token fired; the run was abandoned
        too_much_output,  // standard output passed its bound; the run was given up
    };
    Kind kind = Kind::io;
    // For Io: our words for the system's error, as "программа или нужный ей файл не найдены".
    std::string message;

    bool operator==(const RunError&) const = default;
};

// Runs an external program with an argument list. Implementations hold no
// state; any number of runs may be in flight at once, each on its caller's
// thread.
class ProcessRunner {
  public:
    virtual ~ProcessRunner() = default;

    // Runs `program` with `args` (each one argument, no shell) and `env`
    // applied to this process's environment, and blocks until it ends, the
    // limit passes or `stop` fires. When the run gives up early the process
    // and everything it started in its group are killed and reaped before
    // this returns.
    [[nodiscard]] virtual Result<ToolOutput, RunError> run(
        const std::filesystem::path& program, std::span<const std::string> args,
        std::stop_token stop, std::span<const platform::EnvChange> env = {}) const = 0;
};

// The time limit of an analysis run, from before the start to the end of both streams.
inline constexpr std::chrono::seconds kYtdlpRunLimit{90};

// The most of standard output that an analysis run may write. yt-dlp's answer
// for one media item, formats and subtitle lists included, stays within a few
// MiB; more means a page that does not end.
inline constexpr std::size_t kYtdlpMaxStdoutBytes = std::size_t{64} << 20;
// The most of standard error that is kept; the rest is passed over.
inline constexpr std::size_t kYtdlpMaxStderrBytes = std::size_t{4} << 20;
// The bound on the data of the tool and what it starts (RLIMIT_DATA, set by
// the tool guard): yt-dlp needs about 50 MB for a plain page and a few
// hundred for the heaviest sites, while an endless page grew it by about
// 20 MB/s until the time limit.
inline constexpr std::uint64_t kYtdlpDataLimitBytes = std::uint64_t{1} << 30;

// Runs the program hidden (its own process group, standard input /dev/null,
// killed when RUROV goes away) under kYtdlpRunLimit, kYtdlpDataLimitBytes and
// kYtdlpMaxStdoutBytes.
class HiddenProcessRunner final : public ProcessRunner {
  public:
    HiddenProcessRunner() = default;
    // Test seams: the same runner with a shorter limit, a smaller output bound
    // or another data bound.
    explicit HiddenProcessRunner(std::chrono::milliseconds limit,
                                 std::size_t max_stdout = kYtdlpMaxStdoutBytes,
                                 std::uint64_t data_limit = kYtdlpDataLimitBytes)
        : limit_(limit), max_stdout_(max_stdout), data_limit_(data_limit) {}

    [[nodiscard]] Result<ToolOutput, RunError> run(
        const std::filesystem::path& program, std::span<const std::string> args,
        std::stop_token stop, std::span<const platform::EnvChange> env = {}) const override;

  private:
    std::chrono::milliseconds limit_ = kYtdlpRunLimit;
    std::size_t max_stdout_ = kYtdlpMaxStdoutBytes;
    std::uint64_t data_limit_ = kYtdlpDataLimitBytes;
};

}  // namespace rurov::providers
