#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rurov/providers/ytdlp_process.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "rurov/testing/wait_for.hpp"

namespace rurov::providers {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Writes an executable shell script and returns its path.
std::filesystem::path write_script(const TempDir& dir, const std::string& name,
                                   const std::string& body) {
    const auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gone means no such process, or a zombie that only waits for init to reap it.
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

pid_t read_pid(const std::filesystem::path& path) {
    pid_t pid = 0;
    std::ifstream(path) >> pid;
    return pid;
}

TEST(HiddenProcessRunner, PassesEachArgumentUnchangedAndCollectsBothStreams) {
    TempDir dir;
    const auto script = write_script(dir, "args.sh",
                                     "echo \"$#\"\n"
                                     "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n"
                                     "echo to-stderr >&2\n");
    const HiddenProcessRunner runner;

    auto none = runner.run(script, {}, {});
    ASSERT_TRUE(none.has_value()) << none.error().message;
    EXPECT_EQ(none->exit_code, 0u);
    EXPECT_EQ(none->stdout_text, "0\n");
    EXPECT_EQ(none->stderr_text, "to-stderr\n");

    const std::vector<std::string> args = {"a b", "", "'q\"", "$HOME", "--", "Cookie:x; y"};
    auto some = runner.run(script, args, {});
    ASSERT_TRUE(some.has_value()) << some.error().message;
    EXPECT_EQ(some->stdout_text, "6\n<a b>\n<>\n<'q\">\n<$HOME>\n<-->\n<Cookie:x; y>\n");
}

TEST(HiddenProcessRunner, NonZeroExitIsOutputNotError) {
    TempDir dir;
    const auto script = write_script(dir, "fail.sh", "echo 'ERROR: boom' >&2\nexit 1\n");
    auto r = HiddenProcessRunner().run(script, {}, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 1u);
    EXPECT_EQ(r->stdout_text, "");
    EXPECT_EQ(r->stderr_text, "ERROR: boom\n");
}

TEST(HiddenProcessRunner, SilentProgramGivesEmptyTexts) {
    auto r = HiddenProcessRunner().run("/bin/true", {}, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (ToolOutput{0, "", ""}));
}

TEST(HiddenProcessRunner, InvalidUtf8BecomesReplacementCharacters) {
    TempDir dir;
    const auto script = write_script(dir, "bytes.sh",
                                     "printf 'a\\377b\\303(c\\342\\202'\n"
                                     "printf '\\355\\240\\200z' >&2\n");
    auto r = HiddenProcessRunner().run(script, {}, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stdout_text, "a\uFFFDb\uFFFD(c\uFFFD");
    // An encoded surrogate is three ill-formed bytes, each replaced.
    EXPECT_EQ(r->stderr_text, "\uFFFD\uFFFD\uFFFDz");
}

TEST(HiddenProcessRunner, LargeOutputOnBothStreamsArrivesWhole) {
    TempDir dir;
    const auto script = write_script(dir, "big.sh",
                                     "head -c 3000000 /dev/zero | tr '\\0' e >&2\n"
                                     "head -c 2000000 /dev/zero | tr '\\0' o\n");
    auto r = HiddenProcessRunner().run(script, {}, {});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->exit_code, 0u);
    EXPECT_EQ(r->stderr_text, std::string(3000000, 'e'));
    EXPECT_EQ(r->stdout_text, std::string(2000000, 'o'));
}

// An answer that never ends is given up at its bound, promptly, with the
// tool and what it started killed; standard error is kept only up to its own
// bound.
TEST(HiddenProcessRunner, OutputPastItsBoundEndsTheRun) {
    TempDir dir;
    const auto endless = write_script(dir, "endless.sh", "echo $$ > \"$1/pid\"\nexec yes '{}'\n");
    const std::vector<std::string> args = {dir.path().string()};
    auto r = HiddenProcessRunner(60s).run(endless, args, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RunError::Kind::too_much_output);
    EXPECT_TRUE(process_gone(read_pid(dir / "pid")));

    // Exactly the bound still arrives whole.
    const auto exact = write_script(dir, "exact.sh", "head -c 4096 /dev/zero | tr '\\0' o\n");
    auto whole = HiddenProcessRunner(60s, 4096).run(exact, {}, {});
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    EXPECT_EQ(whole->stdout_text, std::string(4096, 'o'));
    auto over = HiddenProcessRunner(60s, 4095).run(exact, {}, {});
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, RunError::Kind::too_much_output);

    const auto noisy =
        write_script(dir, "noisy.sh", "head -c 6000000 /dev/zero | tr '\\0' e >&2\necho '{}'\n");
    auto kept = HiddenProcessRunner().run(noisy, {}, {});
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    EXPECT_EQ(kept->stdout_text, "{}\n");
    EXPECT_EQ(kept->stderr_text, std::string(kYtdlpMaxStderrBytes, 'e'));
}

// The analysis runs under the data bound that the tool guard sets.
TEST(HiddenProcessRunner, ToolRunsUnderTheDataBound) {
    TempDir dir;
    const auto script = write_script(dir, "limits.sh", "grep 'Max data size' /proc/self/limits\n");
    auto r = HiddenProcessRunner().run(script, {}, {});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->stdout_text,
              "Max data size             1073741824           1073741824           bytes     \n");
}

TEST(HiddenProcessRunner, MissingProgramIsAnIoErrorInOurWords) {
    TempDir dir;
    auto r = HiddenProcessRunner().run(dir / "no-such-tool", {}, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RunError::Kind::io);
    EXPECT_EQ(r.error().message, "программа или нужный ей файл не найдены");
}

TEST(HiddenProcessRunner, TimeLimitKillsTheProgramAndWhatItStartedBeforeReturning) {
    TempDir dir;
    // Closes its output and keeps running, with a helper of its own.
    const auto script = write_script(dir, "hang.sh",
                                     "exec >/dev/null 2>&1\n"
                                     "sleep 300 &\n"
                                     "echo $! > \"$1/helper.pid\"\n"
                                     "echo $$ > \"$1/main.pid\"\n"
                                     "wait\n");
    const std::vector<std::string> args = {dir.path().string()};
    // The limit must strike after the script has started its helper; on a
    // loaded machine a run that ended before that is repeated with more time.
    for (auto limit = std::chrono::milliseconds(1s); limit <= 32s; limit *= 2) {
        std::filesystem::remove(dir / "main.pid");
        auto r = HiddenProcessRunner(limit).run(script, args, {});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, RunError::Kind::timed_out);
        const pid_t main_pid = read_pid(dir / "main.pid");
        if (main_pid <= 0)
            continue;
        const pid_t helper_pid = read_pid(dir / "helper.pid");
        ASSERT_GT(helper_pid, 0);
        EXPECT_TRUE(process_gone(main_pid));
        // SIGKILL reaches the helper at once but takes effect asynchronously.
        EXPECT_TRUE(testing::wait_for([&] { return process_gone(helper_pid); }));
        return;
    }
    FAIL() << "the script never started";
}

TEST(HiddenProcessRunner, StopTokenAbandonsTheRunAndKillsTheProcess) {
    TempDir dir;
    const auto script = write_script(dir, "wait.sh", "echo $$ > \"$1/main.pid\"\nexec sleep 300\n");
    const std::vector<std::string> args = {dir.path().string()};
    std::stop_source stop;
    std::jthread stopper([&] {
        if (testing::wait_for([&] { return read_pid(dir / "main.pid") > 0; }))
            stop.request_stop();
    });
    // The limit only keeps a broken stop from hanging the test.
    auto r = HiddenProcessRunner(30s).run(script, args, stop.get_token());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RunError::Kind::stopped);
    EXPECT_TRUE(process_gone(read_pid(dir / "main.pid")));
}

TEST(HiddenProcessRunner, HelperLeftHoldingAPipeDoesNotOutliveTheRun) {
    TempDir dir;
    // The program exits at once; its helper keeps standard output open.
    const auto script = write_script(dir, "leave.sh",
                                     "sleep 300 &\n"
                                     "echo $! > \"$1/helper.pid\"\n"
                                     "echo done\n");
    const std::vector<std::string> args = {dir.path().string()};
    auto r = HiddenProcessRunner(30s).run(script, args, {});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->stdout_text, "done\n");
    const pid_t helper_pid = read_pid(dir / "helper.pid");
    EXPECT_TRUE(testing::wait_for([&] { return process_gone(helper_pid); }));
}

}  // namespace
}  // namespace rurov::providers
