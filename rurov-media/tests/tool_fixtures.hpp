#pragma once

// Shared helpers of the media tests: environment and folder changes that undo
// themselves, executable scripts, media files made by Debian's ffmpeg.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "rurov/base/http.hpp"
#include "rurov/media/tools.hpp"
#include "rurov/platform/process.hpp"
#include "rurov/testing/scoped_env.hpp"

namespace rurov::media {

// Readable test failures.
inline void PrintTo(const ToolStatus& status, std::ostream* os) {
    *os << tool_status_json(status);
}

using rurov::testing::ScopedEnv;

// Changes the current folder until destroyed.
class ScopedCwd {
  public:
    explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedCwd() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

  private:
    std::filesystem::path old_;
};

// Writes an executable /bin/sh script with `body` and returns its path.
inline std::filesystem::path write_script(const std::filesystem::path& path,
                                          const std::string& body) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "#!/bin/sh\n" << body << "\n";
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
    return path;
}

inline http::Client test_client() {
    auto client = http::Client::create({});
    if (!client)
        std::abort();
    return *client;
}

// Runs Debian's ffmpeg with `args`; fails the test when it does not succeed.
inline void run_system_ffmpeg(std::vector<std::string> args) {
    auto command = platform::hidden_command("/usr/bin/ffmpeg");
    command.args = {"-hide_banner", "-nostdin", "-y", "-loglevel", "error"};
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto run = platform::run_captured(command, {},
                                      std::chrono::steady_clock::now() + std::chrono::minutes(2));
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_EQ(run->status.code, 0) << run->stderr_bytes;
}

// Two seconds of lavfi test picture and tone.
inline const std::vector<std::string> kTestVideoInput = {"-f", "lavfi", "-i",
                                                         "testsrc=duration=2:size=320x240:rate=25"};
inline const std::vector<std::string> kTestAudioInput = {"-f", "lavfi", "-i",
                                                         "sine=frequency=440:duration=2"};

inline std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace rurov::media
