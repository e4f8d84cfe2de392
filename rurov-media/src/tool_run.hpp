#pragma once

#include <stop_token>

#include "rurov/base/result.hpp"
#include "rurov/media/ffprobe.hpp"
#include "rurov/platform/process.hpp"

namespace rurov::media::detail {

// Runs one of the tools to its end, capturing what it writes; why it could
// not as an FfmpegError (not started, or stopped).
[[nodiscard]] Result<platform::CapturedOutput, FfmpegError> run_tool(platform::Command command,
                                                                     std::stop_token stop);

class ToolFiles;

// What ffprobe `command` wrote to its output; where it ends with an error,
// what it said of it (with the files it was handed named by their paths,
// where `files` are given).
[[nodiscard]] Result<std::string, FfmpegError> probe_output(platform::Command command,
                                                            std::stop_token stop,
                                                            const ToolFiles* files = nullptr);

}  // namespace rurov::media::detail
