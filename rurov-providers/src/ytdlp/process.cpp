#include "rurov/providers/ytdlp_process.hpp"

#include <utility>

#include "rurov/base/text.hpp"
#include "rurov/platform/process.hpp"

namespace rurov::providers {

Result<ToolOutput, RunError> HiddenProcessRunner::run(
    const std::filesystem::path& program, std::span<const std::string> args, std::stop_token stop,
    std::span<const platform::EnvChange> env) const {
    platform::Command command = platform::hidden_command(program);
    command.args.assign(args.begin(), args.end());
    command.env.assign(env.begin(), env.end());
    // Fixed before the start, so the limit covers starting, running and
    // reading both streams to their end.
    const platform::Deadline deadline = std::chrono::steady_clock::now() + limit_;
    // run_captured kills the process group and reaps the child before it
    // returns on a time-out or a stop.
    auto captured = platform::run_captured(std::move(command), std::move(stop), deadline);
    if (!captured) {
        const auto& e = captured.error();
        switch (e.kind) {
            case platform::RunError::Kind::timed_out:
                return fail(RunError{RunError::Kind::timed_out, {}});
            case platform::RunError::Kind::stopped:
                return fail(RunError{RunError::Kind::stopped, {}});
            case platform::RunError::Kind::os:
                break;
        }
        return fail(RunError{RunError::Kind::io, e.os.message()});
    }
    ToolOutput output;
    output.exit_code = static_cast<std::uint32_t>(captured->status.code);
    output.stdout_text = text::repair_utf8(captured->stdout_bytes);
    std::string().swap(captured->stdout_bytes);
    output.stderr_text = text::repair_utf8(captured->stderr_bytes);
    return output;
}

}  // namespace rurov::providers
