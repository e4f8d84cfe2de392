#include "rurov/providers/ytdlp_process.hpp"

#include <algorithm>
#include <utility>

#include "rurov/base/text.hpp"
#include "rurov/core/file_errors.hpp"
#include "rurov/platform/process.hpp"

namespace rurov::providers {
namespace {

// Collects a stream up to a bound. Past it the run is given up: the answer of
// one media item never comes near it, while an endless page would otherwise
// grow this process without end.
class BoundedSink final : public platform::OutputSink {
  public:
    BoundedSink(std::string& out, std::size_t bound, std::stop_source& give_up)
        : out_(out), bound_(bound), give_up_(give_up) {}

    void write(std::string_view bytes) override {
        if (over_)
            return;
        if (bytes.size() > bound_ - out_.size()) {
            over_ = true;
            std::string().swap(out_);
            give_up_.request_stop();
            return;
        }
        out_.append(bytes);
    }
    [[nodiscard]] bool over() const { return over_; }

  private:
    std::string& out_;
    std::size_t bound_;
    std::stop_source& give_up_;
    bool over_ = false;
};

// Keeps the start of a stream up to a bound and passes over the rest: the
// error that the caller looks for stands among the last lines, yet a stream
// that never ends must not fill memory before the time limit strikes.
class CappedSink final : public platform::OutputSink {
  public:
    CappedSink(std::string& out, std::size_t bound) : out_(out), bound_(bound) {}
    void write(std::string_view bytes) override {
        const std::size_t room = bound_ - std::min(bound_, out_.size());
        out_.append(bytes.substr(0, std::min(room, bytes.size())));
    }

  private:
    std::string& out_;
    std::size_t bound_;
};

}  // namespace

Result<ToolOutput, RunError> HiddenProcessRunner::run(
    const std::filesystem::path& program, std::span<const std::string> args, std::stop_token stop,
    std::span<const platform::EnvChange> env) const {
    platform::Command command = platform::hidden_command(program);
    command.args.assign(args.begin(), args.end());
    command.env.assign(env.begin(), env.end());
    command.data_limit_bytes = data_limit_;
    // Fixed before the start, so the limit covers starting, running and
    // reading both streams to their end.
    const platform::Deadline deadline = std::chrono::steady_clock::now() + limit_;
    auto child = platform::spawn_in_job(command);
    if (!child)
        return fail(RunError{RunError::Kind::io, core::start_error_text(child.error().code)});

    // The caller's stop, or an answer past its bound, ends the reading.
    std::stop_source give_up;
    std::stop_callback forward(stop, [&] { give_up.request_stop(); });
    std::string stdout_bytes;
    std::string stderr_bytes;
    BoundedSink out(stdout_bytes, max_stdout_, give_up);
    CappedSink err(stderr_bytes, kYtdlpMaxStderrBytes);
    auto end = platform::drive(*child, &out, &err, give_up.get_token(), deadline);
    if (!end)
        return fail(RunError{RunError::Kind::io, core::start_error_text(end.error().code)});
    // An answer past its bound is refused even when the tool ended before
    // the stop reached the reading: what was kept of it is cut short.
    if (out.over())
        return fail(RunError{RunError::Kind::too_much_output, {}});
    switch (*end) {
        case platform::WaitEnd::exited:
            break;
        case platform::WaitEnd::stopped:
            // Releasing the child kills it with everything it started.
            return fail(RunError{RunError::Kind::stopped, {}});
        case platform::WaitEnd::timed_out:
            return fail(RunError{RunError::Kind::timed_out, {}});
    }
    ToolOutput output;
    output.exit_code = static_cast<std::uint32_t>(child->exit_status()->code);
    output.stdout_text = text::repair_utf8(stdout_bytes);
    std::string().swap(stdout_bytes);
    output.stderr_text = text::repair_utf8(stderr_bytes);
    return output;
}

}  // namespace rurov::providers
