#include "rurov/platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rurov/testing/temp_dir.hpp"
#include "rurov/testing/wait_for.hpp"

namespace rurov::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::wait_for;

// When this test binary is started with RUROV_PROCESS_TEST_ORPHAN set, it
// spawns a long sleep, prints the sleep's pid and exits at once, before any
// test runs: the sleep must then die with it. A sleep that cannot be started
// makes it exit with code 3.
[[maybe_unused]] const bool kOrphanHelper = [] {
    if (std::getenv("RUROV_PROCESS_TEST_ORPHAN") == nullptr)
        return false;
    auto child = spawn_in_job(hidden_command("/bin/sleep").arg("1000"));
    if (!child)
        std::_Exit(3);
    std::printf("%d\n", child->pid());
    std::fflush(stdout);
    std::_Exit(0);  // no destructors: the child handle is not released
}();

Command sh(std::string script) {
    return hidden_command("/bin/sh").arg("-c").arg(std::move(script));
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A tool that leaves three long sleeps behind, each in its own way: one in
// its process group, one in a session of its own as its child, and one in a
// session of its own whose parent has exited already (a double fork). It
// writes their pids to the file "pids" in `dir`, then hangs or, with `exit`
// set, exits.
std::string escaping_tool(const std::filesystem::path& dir, bool exit) {
    return "cd '" + dir.string() +
           "' || exit 1\n"
           "sleep 1000 </dev/null >/dev/null 2>&1 &\n"
           "echo $! > group\n"
           "setsid sh -c 'echo $$ > session.tmp; mv session.tmp session; exec sleep 1000' "
           "</dev/null >/dev/null 2>&1 &\n"
           "(setsid sh -c 'echo $$ > orphan.tmp; mv orphan.tmp orphan; exec sleep 1000' "
           "</dev/null >/dev/null 2>&1 &)\n"
           "while [ ! -e session ] || [ ! -e orphan ]; do sleep 0.05; done\n"
           "echo $(cat group) $(cat session) $(cat orphan) > pids.tmp; mv pids.tmp pids\n" +
           (exit ? "exit 0\n" : "exec sleep 1000\n");
}

// When this test binary is started with RUROV_PROCESS_TEST_ESCAPE set to a
// folder, it starts `escaping_tool` there, writes the tool's pid to the file
// "tool" once the tool has written its "pids", and waits to be killed.
[[maybe_unused]] const bool kEscapeHelper = [] {
    const char* dir = std::getenv("RUROV_PROCESS_TEST_ESCAPE");
    if (dir == nullptr)
        return false;
    auto child = spawn_in_job(sh(escaping_tool(dir, false)));
    if (!child)
        std::_Exit(3);
    while (!std::filesystem::exists(std::filesystem::path(dir) / "pids"))
        std::this_thread::sleep_for(10ms);
    std::ofstream(std::filesystem::path(dir) / "tool.tmp") << child->pid() << "\n";
    std::filesystem::rename(std::filesystem::path(dir) / "tool.tmp",
                            std::filesystem::path(dir) / "tool");
    for (;;)
        ::pause();
}();

// The session id in /proc/<pid>/stat, or -1.
pid_t session_of(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0, group = 0, session = -1;
    fields >> state >> parent >> group >> session;
    return session;
}

// Whether `pid` exists as a process or a zombie.
bool exists(pid_t pid) {
    return std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Makes this test process the reaper of orphaned descendants, so that killed
// grandchildren can be reaped here and none is left as a zombie.
void become_subreaper() {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

// True once `pid` has died: reaped here, or gone from /proc.
bool dead(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
        return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::vector<pid_t> pids_in(const std::string& text) {
    std::istringstream in(text);
    std::vector<pid_t> pids;
    for (pid_t p; in >> p;)
        pids.push_back(p);
    return pids;
}

TEST(OsError, MessageIsSystemTextWithCode) {
    EXPECT_EQ(OsError{2}.message(), "No such file or directory (os error 2)");
    EXPECT_EQ(OsError{13}.message(), "Permission denied (os error 13)");
}

TEST(Process, CollectsBothStreamsWholeWhileTheChildRuns) {
    // 5 MB on stderr would block the child on a full pipe if it were not read
    // while the child runs.
    auto out =
        run_captured(sh("head -c 5000000 /dev/zero | tr '\\0' e >&2; printf 'line1\\nline2'"), {},
                     std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->status, (ExitStatus{0, 0}));
    EXPECT_EQ(out->stdout_bytes, "line1\nline2");
    EXPECT_EQ(out->stderr_bytes, std::string(5000000, 'e'));
}

TEST(Process, ExitCodesAndSignals) {
    struct Case {
        const char* script;
        ExitStatus status;
    };
    for (const Case& c :
         {Case{"exit 0", {0, 0}}, Case{"exit 3", {3, 0}}, Case{"exit 255", {255, 0}},
          Case{"kill -TERM $$", {143, 15}}, Case{"kill -KILL $$", {137, 9}}}) {
        auto out = run_captured(sh(c.script));
        ASSERT_TRUE(out) << c.script << ": " << out.error().message();
        EXPECT_EQ(out->status, c.status) << c.script;
    }
}

TEST(Process, SpawnFailuresAreErrnoValues) {
    TempDir dir;
    std::ofstream(dir / "not-executable") << "#!/bin/sh\necho hi\n";
    struct Case {
        std::filesystem::path program;
        int code;
    };
    for (const Case& c : {Case{dir / "missing", ENOENT}, Case{dir / "not-executable", EACCES},
                          Case{dir.path(), EACCES}}) {
        auto child = spawn_in_job(hidden_command(c.program));
        ASSERT_FALSE(child) << c.program;
        EXPECT_EQ(child.error().code, c.code) << c.program;
        auto run = run_captured(hidden_command(c.program));
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().kind, RunError::Kind::os);
        EXPECT_EQ(run.error().os.code, c.code);
    }
}

TEST(Process, StandardInputIsAtItsEndAtOnce) {
    auto out = run_captured(sh("cat; echo done"), {}, std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, "done\n");
}

TEST(Process, ArgumentsPassUnchangedAndNeverThroughAShell) {
    std::vector<std::string> args = {"a b", "$HOME", "'quoted'", "", "; rm -rf /", "ё"};
    Command command = hidden_command("/usr/bin/printf");
    command.arg("[%s]");
    for (const auto& a : args)
        command.arg(a);
    auto out = run_captured(command);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, "[a b][$HOME]['quoted'][][; rm -rf /][ё]");
}

TEST(Process, EnvironmentChangesApplyOnTopOfOurs) {
    ::setenv("RUROV_TEST_KEEP", "kept", 1);
    ::setenv("RUROV_TEST_DROP", "dropped", 1);
    Command command = sh("echo \"$RUROV_TEST_KEEP|${RUROV_TEST_DROP-unset}|$RUROV_TEST_NEW\"");
    command.env = {{"RUROV_TEST_DROP", std::nullopt}, {"RUROV_TEST_NEW", "new value"}};
    auto out = run_captured(command);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, "kept|unset|new value\n");
}

// A tool that allocates for ever runs into the bound that its guard set,
// together with what it starts, and ends by itself instead of growing
// without end. Mappings that are only reserved are not counted, so a
// runtime that reserves a large address space still starts.
TEST(Process, DataBoundStopsAToolThatAllocatesForEver) {
    constexpr std::uint64_t kBound = std::uint64_t{256} << 20;
    // Each mapping is private and writable, so it counts against the bound,
    // but is never touched: the test itself costs no memory.
    const std::string grow =
        "import mmap, sys\n"
        "maps = []\n"
        "try:\n"
        "    while True:\n"
        "        maps.append(mmap.mmap(-1, 1 << 20, flags=mmap.MAP_PRIVATE))\n"
        "except (MemoryError, OSError):\n"
        "    print(len(maps))\n"
        "    sys.exit(3)\n";
    Command command = hidden_command("/usr/bin/python3").arg("-c").arg(grow);
    command.data_limit_bytes = kBound;
    auto out = run_captured(command, {}, std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->status.code, 3) << out->stderr_bytes;
    const int mebibytes = std::atoi(out->stdout_bytes.c_str());
    EXPECT_GT(mebibytes, 64);
    EXPECT_LE(mebibytes, 256);

    // A child of the tool inherits it; reserving address space is not data.
    Command nested =
        sh("grep 'Max data size' /proc/self/limits; "
           "/usr/bin/python3 -c 'import mmap; m = mmap.mmap(-1, 4 << 30, flags=mmap.MAP_PRIVATE, "
           "prot=0)' "
           "&& echo reserved; echo \"${RUROV_TOOL_DATA_LIMIT-hidden}\"");
    nested.data_limit_bytes = kBound;
    auto limits = run_captured(nested);
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->stdout_bytes,
              "Max data size             268435456            268435456            bytes     \n"
              "reserved\nhidden\n")
        << limits->stderr_bytes;

    // Without a bound the tool gets what this process has, even when this
    // process's environment names one.
    ::setenv("RUROV_TOOL_DATA_LIMIT", "1000000", 1);
    auto unbound = run_captured(sh("grep 'Max data size' /proc/self/limits"));
    ::unsetenv("RUROV_TOOL_DATA_LIMIT");
    ASSERT_TRUE(unbound);
    EXPECT_EQ(unbound->stdout_bytes.find("268435456"), std::string::npos);
    EXPECT_EQ(unbound->stdout_bytes.find("1000000"), std::string::npos) << unbound->stdout_bytes;
}

// The child starts in the folder it is given, whatever its name holds; a
// folder that is gone is a spawn failure.
TEST(Process, StartsInTheGivenFolder) {
    TempDir dir;
    const std::filesystem::path odd = dir / "$HOME %(title)s \xff";
    std::filesystem::create_directories(odd);
    Command command = sh("pwd -P");
    command.working_dir = odd;
    auto out = run_captured(command);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, std::filesystem::canonical(odd).string() + "\n");

    command.working_dir = dir / "gone";
    auto gone = run_captured(command);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().os.code, ENOENT);

    // By descriptor: the folder opened, even after it was renamed and its
    // old name given to another folder.
    const int fd = ::open(odd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::filesystem::rename(odd, dir / "renamed");
    std::filesystem::create_directories(odd);
    command.working_dir.clear();
    command.working_dir_fd = fd;
    auto held = run_captured(command);
    ::close(fd);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->stdout_bytes, std::filesystem::canonical(dir / "renamed").string() + "\n");
}

TEST(Process, NoDescriptorOfOursReachesTheChild) {
    // A descriptor opened without close-on-exec, as a library might do.
    int null = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(null, 0);
    int leaked = ::fcntl(null, F_DUPFD, 100);
    ::close(null);
    ASSERT_GE(leaked, 100);
    auto out = run_captured(sh("ls /proc/self/fd"));
    ::close(leaked);
    ASSERT_TRUE(out);
    // 0, 1, 2 and the descriptor that ls itself opens to list the folder.
    auto fds = pids_in(out->stdout_bytes);
    EXPECT_LE(fds.size(), 4u) << out->stdout_bytes;
    for (int fd : fds)
        EXPECT_NE(fd, leaked);
}

// A file the program opened reaches the tool as the descriptor it was
// given as, and as that alone: the tool reads it through /dev/fd whatever
// has become of its name, and the guard keeps no copy of it.
TEST(Process, PassedDescriptorsReachTheToolAlone) {
    rurov::testing::TempDir dir;
    const auto file = dir.path() / "input.txt";
    std::ofstream(file) << "the program's file\n";
    auto opened = lift_for_tools(UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)));
    ASSERT_TRUE(opened);
    const int fd = opened->get();
    ASSERT_GE(fd, kFirstPassedFd);
    std::filesystem::rename(file, dir.path() / "moved.txt");
    std::ofstream(file) << "another file at the name\n";

    Command command =
        sh("cat " + descriptor_path(fd) + "; ls /proc/$PPID/fd; echo -; ls /proc/self/fd");
    command.passed_fds = {fd};
    auto out = run_captured(command);
    ASSERT_TRUE(out);
    const std::string text = out->stdout_bytes;
    ASSERT_TRUE(text.starts_with("the program's file\n")) << text;
    const auto bar = text.find("\n-\n");
    ASSERT_NE(bar, std::string::npos) << text;
    const auto guard_fds = pids_in(text.substr(text.find('\n') + 1, bar - text.find('\n')));
    const auto tool_fds = pids_in(text.substr(bar + 3));
    EXPECT_EQ(std::ranges::count(guard_fds, fd), 0) << "the guard kept the tool's file";
    EXPECT_EQ(std::ranges::count(tool_fds, fd), 1) << text;
    // 0, 1, 2, the passed one and the one ls lists the folder with.
    EXPECT_LE(tool_fds.size(), 5u) << text;

    // Without it in the list, the tool gets nothing of it.
    auto without = run_captured(sh("cat " + descriptor_path(fd)));
    ASSERT_TRUE(without);
    EXPECT_NE(without->status.code, 0);
    EXPECT_EQ(without->stdout_bytes, "");
}

// A descriptor among the guard's own numbers cannot be passed at its
// number: refused before anything starts.
TEST(Process, PassedDescriptorBelowTheFirstPassableIsRefused) {
    Command command = sh("true");
    command.passed_fds = {2};
    auto child = spawn_in_job(command);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().code, EBADF);
    command.passed_fds = {1000000};  // not open
    child = spawn_in_job(command);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().code, EBADF);
}

TEST(Process, DeadlineLeavesTheChildToItsReleaseWhichKillsTheGroup) {
    become_subreaper();
    TempDir dir;
    const auto pid_file = (dir / "pids").string();
    std::vector<pid_t> pids;
    {
        // The tool starts a grandchild that holds no pipe, then hangs itself.
        auto child = spawn_in_job(sh("sleep 1000 >/dev/null 2>&1 & echo $! > " + pid_file +
                                     ".tmp; echo $$ >> " + pid_file + ".tmp; mv " + pid_file +
                                     ".tmp " + pid_file + "; exec sleep 1000"));
        ASSERT_TRUE(child);
        ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(pid_file); }, 60s));
        std::ifstream in(pid_file);
        std::stringstream text;
        text << in.rdbuf();
        pids = pids_in(text.str());
        ASSERT_EQ(pids.size(), 2u);
        auto end = drive(*child, nullptr, nullptr, {}, std::chrono::steady_clock::now() + 50ms);
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, WaitEnd::timed_out);
        for (pid_t p : pids)
            EXPECT_FALSE(dead(p)) << p;
    }
    for (pid_t p : pids)
        EXPECT_TRUE(wait_for([&] { return dead(p); })) << p;
}

TEST(Process, RunPastItsDeadlineIsKilled) {
    become_subreaper();
    auto out = run_captured(sh("exec sleep 1000"), {}, std::chrono::steady_clock::now() + 100ms);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, RunError::Kind::timed_out);
    EXPECT_TRUE(wait_for([] {
        int status;
        return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
    }));
}

TEST(Process, LeftoverProcessesEndWithTheRun) {
    become_subreaper();
    // One grandchild keeps the stdout pipe open, one does not; the run must
    // neither hang on the pipe nor leave either running.
    auto out =
        run_captured(sh("sleep 1000 & echo $!; sleep 1000 >/dev/null 2>&1 & echo $!; exit 0"), {},
                     std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->status.code, 0);
    auto pids = pids_in(out->stdout_bytes);
    ASSERT_EQ(pids.size(), 2u);
    for (pid_t p : pids)
        EXPECT_TRUE(wait_for([&] { return dead(p); })) << p;
}

TEST(Process, StopEndsARunPromptly) {
    become_subreaper();
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);  // let the child start; not a timing assertion
        stop.request_stop();
    });
    auto out = run_captured(sh("echo $$; exec sleep 1000"), stop.get_token(),
                            std::chrono::steady_clock::now() + 60s);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, RunError::Kind::stopped);
}

TEST(Process, ReleasingAChildKillsAndReapsIt) {
    become_subreaper();
    pid_t pid = -1;
    {
        auto child = spawn_in_job(hidden_command("/bin/sleep").arg("1000"));
        ASSERT_TRUE(child);
        pid = child->pid();
        auto end = child->wait({}, std::chrono::steady_clock::now() + 50ms);
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, WaitEnd::timed_out);
    }
    // Reaped by the release itself: it is no child of ours any more.
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(Process, ExplicitKillReportsTheSignal) {
    auto child = spawn_in_job(hidden_command("/bin/sleep").arg("1000"));
    ASSERT_TRUE(child);
    child->kill();
    ASSERT_TRUE(child->exit_status());
    EXPECT_EQ(*child->exit_status(), (ExitStatus{137, 9}));
    auto end = child->wait();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, WaitEnd::exited);
}

TEST(Process, ChildDiesWithTheProcessThatStartedIt) {
    become_subreaper();
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    Command helper = hidden_command(self);
    helper.env = {{"RUROV_PROCESS_TEST_ORPHAN", "1"}};
    auto out = run_captured(helper, {}, std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->status.code, 0) << out->stderr_bytes;
    auto pids = pids_in(out->stdout_bytes);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(wait_for([&] { return dead(pids[0]); }));
}

// A program outside the build tree runs its tools below the guard beside it,
// and without one there starts none, rather than running them unguarded or
// taking a guard from elsewhere.
TEST(Process, AnInstalledProgramTakesTheGuardBesideIt) {
    become_subreaper();
    TempDir dir;
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const auto installed = dir / self.filename();
    std::filesystem::copy_file(self, installed);
    Command helper = hidden_command(installed);
    helper.env = {{"RUROV_PROCESS_TEST_ORPHAN", "1"}};

    auto alone = run_captured(helper, {}, std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(alone) << alone.error().message();
    EXPECT_EQ(alone->status.code, 3) << alone->stdout_bytes << alone->stderr_bytes;

    std::filesystem::copy_file(self.parent_path() / "rurov-tool-guard", dir / "rurov-tool-guard");
    auto guarded = run_captured(helper, {}, std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(guarded) << guarded.error().message();
    ASSERT_EQ(guarded->status.code, 0) << guarded->stderr_bytes;
    auto pids = pids_in(guarded->stdout_bytes);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(wait_for([&] { return dead(pids[0]); }, 60s));
}

// Whether the tool still runs or has exited, releasing it ends every process
// it started, those that left its group and session included, and they are
// reaped by the time the release returns.
TEST(Process, ReleaseEndsWhatTheToolStartedOutsideItsGroup) {
    for (const bool exits : {false, true}) {
        SCOPED_TRACE(exits ? "the tool has exited" : "the tool runs");
        TempDir dir;
        pid_t tool = -1;
        std::vector<pid_t> pids;
        {
            auto child = spawn_in_job(sh(escaping_tool(dir.path(), exits)));
            ASSERT_TRUE(child);
            tool = child->pid();
            ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(dir / "pids"); }, 60s));
            pids = pids_in(read_text(dir / "pids"));
            ASSERT_EQ(pids.size(), 3u);
            const pid_t tool_session = ::getsid(tool);
            EXPECT_NE(session_of(pids[1]), tool_session);
            EXPECT_NE(session_of(pids[2]), tool_session);
            if (exits) {
                auto end = child->wait({}, std::chrono::steady_clock::now() + 60s);
                ASSERT_TRUE(end);
                ASSERT_EQ(*end, WaitEnd::exited);
                EXPECT_EQ(*child->exit_status(), (ExitStatus{0, 0}));
            }
            for (pid_t p : pids)
                EXPECT_TRUE(exists(p)) << p;
        }
        EXPECT_FALSE(exists(tool));
        for (pid_t p : pids)
            EXPECT_FALSE(exists(p)) << p;
    }
}

// A process that starts a tool and is then killed outright (SIGKILL, so no
// handle is released) takes the tool and everything it started with it.
TEST(Process, EverythingTheToolStartedEndsWhenItsStarterIsKilled) {
    TempDir dir;
    Command helper = hidden_command(std::filesystem::read_symlink("/proc/self/exe"));
    helper.env = {{"RUROV_PROCESS_TEST_ESCAPE", dir.path().string()}};
    helper.stdout_mode = StdioMode::null;
    helper.stderr_mode = StdioMode::null;
    auto child = spawn_in_job(helper);
    ASSERT_TRUE(child);
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(dir / "tool"); }, 60s));
    auto pids = pids_in(read_text(dir / "pids") + " " + read_text(dir / "tool"));
    ASSERT_EQ(pids.size(), 4u);
    for (pid_t p : pids)
        ASSERT_TRUE(exists(p)) << p;

    ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
    auto end = child->wait({}, std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, WaitEnd::exited);
    for (pid_t p : pids)
        EXPECT_TRUE(wait_for([&] { return !exists(p); }, 60s)) << p;
}

TEST(LineSink, CutsLinesAcrossChunks) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{"a\nb\n"}, {"a", "b"}},
        {{"a\r\nb\r\n"}, {"a", "b"}},
        {{"a", "b\nc"}, {"ab", "c"}},
        {{"\n\n"}, {"", ""}},
        {{"x\r", "\ny"}, {"x", "y"}},
        {{"a\rb\n"}, {"a\rb"}},
        {{""}, {}},
        {{"last\r"}, {"last"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        LineSink sink([&](std::string_view line) { got.emplace_back(line); });
        for (const auto& chunk : c.chunks) {
            if (!chunk.empty())
                sink.write(chunk);
        }
        sink.finish();
        EXPECT_EQ(got, c.lines) << ::testing::PrintToString(c.chunks);
    }
}

TEST(Process, DriveHandsLinesOfBothStreams) {
    auto child = spawn_in_job(sh("printf 'o1\\no2'; printf 'e1\\r\\ne2\\n' >&2"));
    ASSERT_TRUE(child);
    std::vector<std::string> out, err;
    LineSink out_sink([&](std::string_view l) { out.emplace_back(l); });
    LineSink err_sink([&](std::string_view l) { err.emplace_back(l); });
    auto end = drive(*child, &out_sink, &err_sink, {}, std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, WaitEnd::exited);
    EXPECT_EQ(out, (std::vector<std::string>{"o1", "o2"}));
    EXPECT_EQ(err, (std::vector<std::string>{"e1", "e2"}));
}

}  // namespace
}  // namespace rurov::platform
