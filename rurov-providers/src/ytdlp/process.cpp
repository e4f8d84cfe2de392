#include "rurov/providers/ytdlp_process.hpp"

#include <utility>

#include "rurov/platform/process.hpp"

namespace rurov::providers {

std::string detail::utf8_lossy(std::string_view bytes) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // Length of the sequence and the allowed range of its second byte,
        // which rules out overlong forms, surrogates and values past U+10FFFF.
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            if (lead == 0xF4)
                high = 0x8F;
        } else {
            out.append(kReplacement);
            ++i;
            continue;
        }
        std::size_t taken = 1;
        while (taken < length && i + taken < bytes.size()) {
            const unsigned char c = byte(i + taken);
            const bool ok = taken == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
            if (!ok)
                break;
            ++taken;
        }
        if (taken == length) {
            out.append(bytes.substr(i, length));
        } else {
            out.append(kReplacement);  // one replacement for the maximal ill-formed subpart
        }
        i += taken;
    }
    return out;
}

Result<ToolOutput, RunError> HiddenProcessRunner::run(const std::filesystem::path& program,
                                                      std::span<const std::string> args,
                                                      std::stop_token stop) const {
    platform::Command command = platform::hidden_command(program);
    command.args.assign(args.begin(), args.end());
    // Fixed before the start, so the limit covers starting, running and
    // reading both streams to their end.
    const platform::Deadline deadline = std::chrono::steady_clock::now() + limit_;
    // run_captured kills the process group and reaps the child before it
    // returns on a time-out or a stop.
    auto captured = platform::run_captured(std::move(command), std::move(stop), deadline);
    if (!captured) {
        const auto& e = captured.error();
        switch (e.kind) {
            case platform::RunError::Kind::TimedOut:
                return fail(RunError{RunError::Kind::TimedOut, {}});
            case platform::RunError::Kind::Stopped:
                return fail(RunError{RunError::Kind::Stopped, {}});
            case platform::RunError::Kind::Os:
                break;
        }
        return fail(RunError{RunError::Kind::Io, e.os.message()});
    }
    ToolOutput output;
    output.exit_code = static_cast<std::uint32_t>(captured->status.code);
    output.stdout_text = detail::utf8_lossy(captured->stdout_bytes);
    std::string().swap(captured->stdout_bytes);
    output.stderr_text = detail::utf8_lossy(captured->stderr_bytes);
    return output;
}

}  // namespace rurov::providers
