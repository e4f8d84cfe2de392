/*
 * Checks how a version is read from a tool's output, how two versions compare, and how probe_tool
 * joins lookup, run and reading into one ToolStatus. The first tests work on plain strings. The
 * Probe tests run the installed tools once, then small shell scripts that answer, fail, cannot
 * start or hang. Version and problem are separate results: a tool may have both, or neither when
 * it ran well but printed nothing readable.
 */
#include "rurov/media/version_probe.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rurov/testing/processes.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "rurov/testing/wait_for.hpp"
#include "tool_fixtures.hpp"

namespace rurov::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// For ffmpeg and ffprobe the first line that is not blank must hold the tool's name, the exact
// word "version" and then the version, with any run of spaces or tabs between. A match on a later
// line does not count, as the case with "built with gcc" first shows. For yt-dlp the whole trimmed
// line is the version, and an invalid byte becomes U+FFFD.
TEST(ReadVersion, FirstNonBlankLineOnly) {
    struct Case {
        ToolKind kind;
        std::string out;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {ToolKind::ffmpeg, "ffmpeg version 7.1.1 built with gcc\nmore", "7.1.1"},
        {ToolKind::ffprobe, "ffprobe version 6.1.1-essentials built with gcc\n",
         "6.1.1-essentials"},
        {ToolKind::ffmpeg, "\n  \nffmpeg   version\t5.1.9-0+deb12u1 Copyright", "5.1.9-0+deb12u1"},
        {ToolKind::ffmpeg, "ffmpeg built with gcc\nffmpeg version 7.1", std::nullopt},
        {ToolKind::ffmpeg, "ffmpeg Version 7.1", std::nullopt},
        {ToolKind::ffmpeg, "ffmpeg version", std::nullopt},
        {ToolKind::ffmpeg, "ffmpeg versions 7.1", std::nullopt},
        {ToolKind::yt_dlp, "\r\n2024.12.23\r\n", "2024.12.23"},
        {ToolKind::yt_dlp, "  2023.03.04 extra \n", "2023.03.04 extra"},
        {ToolKind::yt_dlp,
         "\xE2\x80\x83"
         "2025.01.01\xC2\xA0\n",
         "2025.01.01"},  // Unicode spaces trimmed
        {ToolKind::yt_dlp, "v\xff\n", "v\xEF\xBF\xBD"},
        {ToolKind::yt_dlp, "", std::nullopt},
        {ToolKind::yt_dlp, " \n\t\n", std::nullopt},
    };
    for (const auto& c : cases) {
        // PrintToString escapes control characters and raw bytes, so a failing case stays
        // readable.
        EXPECT_EQ(read_version(c.kind, c.out), c.version) << ::testing::PrintToString(c.out);
    }
}

TEST(VersionParts, EveryPieceBecomesANumber) {
    using V = std::vector<std::uint64_t>;
    // There is one number more than there are dots, and a piece that is no number becomes 0
    // instead of failing the parse, so ".5." gives 0, 5, 0.
    EXPECT_EQ(parse_version_parts("2025.01.15"), (V{2025, 1, 15}));
    EXPECT_EQ(parse_version_parts(".5."), (V{0, 5, 0}));
    // Piece by piece: "+7" is 7, as one plus sign is allowed; "-1", "a1" and "1 " are 0; the
    // largest 64-bit value is kept; one more overflows and becomes 0.
    EXPECT_EQ(parse_version_parts("+7.-1.a1.1 .18446744073709551615.18446744073709551616"),
              (V{7, 0, 0, 0, 18446744073709551615ull, 0}));
    EXPECT_EQ(parse_version_parts(""), (V{0}));
    EXPECT_EQ(parse_version_parts("+"), (V{0}));
    EXPECT_EQ(parse_version_parts("++1"), (V{0}));
}

TEST(VersionParts, NewerComparesPieceByPiece) {
    struct Case {
        const char* latest;
        const char* current;
        bool newer;
    };
    // Leading zeros do not matter, and when all shared pieces are equal the longer version is
    // newer. "v2025" reads as 0, so that version is not newer than 2024. The padded "
    // 2025.01.16\n" is newer only because the ends are trimmed before the split; a piece with a
    // space in it would be 0.
    for (const auto& c :
         {Case{"2025.01.15", "2024.12.31", true}, Case{"2025.1.15", "2025.01.15", false},
          Case{"2025.01.15.1", "2025.01.15", true}, Case{"2025.01.15", "2025.01.15.1", false},
          Case{"v2025.01.15", "2024.12.31", false}, Case{" 2025.01.16\n", "2025.01.15", true},
          Case{"1.0", "1.0", false}}) {
        EXPECT_EQ(is_newer_version(c.latest, c.current), c.newer)
            << c.latest << " vs " << c.current;
    }
}

// Unlike a fixture with its own PATH, this one leaves the machine's PATH in force, so a tool
// missing from the temporary folder may still be found there. Tests that expect a miss must set
// PATH themselves.
class Probe : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path tools = dir / "tools";
    void SetUp() override { fs::create_directories(tools); }
    ToolRegistry registry(std::map<ToolKind, fs::path> custom = {}) {
        return {tools, std::move(custom)};
    }
};

// "digits.digits" at the start, as every release version begins.
bool looks_like_version(const std::string& v) {
    // The position is shared by the lambda and the return line, so the checks must run left to
    // right. For "7.1" the first call moves it to 1, the dot to 2, and the second call to 3. The
    // length is tested before the dot is read.
    size_t i = 0;
    auto digits = [&] {
        size_t start = i;
        while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])))
            ++i;
        return i > start;
    };
    return digits() && i < v.size() && v[i++] == '.' && digits();
}

TEST_F(Probe, DebianToolsAreFoundOnThePathWithTheirVersions) {
    for (auto kind : {ToolKind::ffmpeg, ToolKind::ffprobe}) {
        auto status = probe_tool(registry(), kind);
        EXPECT_EQ(status.path, "/usr/bin/" + std::string(tool_file_name(kind)));
        EXPECT_EQ(status.source, ToolSource::system);
        ASSERT_TRUE(status.version) << tool_status_json(status);
        EXPECT_TRUE(looks_like_version(*status.version)) << *status.version;
        EXPECT_EQ(status.problem, std::nullopt);
    }
    // A longer limit is passed for yt-dlp, whose start may be slow.
    auto ytdlp = probe_tool(registry(), ToolKind::yt_dlp, std::chrono::seconds(60));
    EXPECT_EQ(ytdlp.source, ToolSource::system);
    ASSERT_TRUE(ytdlp.version) << tool_status_json(ytdlp);
    EXPECT_TRUE(looks_like_version(*ytdlp.version)) << *ytdlp.version;
    EXPECT_EQ(ytdlp.version->size(), 10u) << *ytdlp.version;  // yyyy.mm.dd
}

TEST_F(Probe, CustomPathWinsAndIsCalledWithTheVersionSwitch) {
    // The script answers only to "-version" with one dash and exits with 9 otherwise, so the
    // expected version also proves which switch was passed. The yt-dlp script below does the same
    // for "--version".
    auto custom = write_script(
        dir / "ff", "[ \"$1\" = -version ] && echo 'ffmpeg version 9.9.9-test x' || exit 9");
    auto status = probe_tool(registry({{ToolKind::ffmpeg, custom}}), ToolKind::ffmpeg);
    EXPECT_EQ(status, (ToolStatus{ToolKind::ffmpeg, custom.string(), ToolSource::custom,
                                  "9.9.9-test", std::nullopt}));
    auto ytdlp =
        write_script(dir / "y", "[ \"$1\" = --version ] && printf '\\r\\n2024.12.23\\r\\n'");
    EXPECT_EQ(probe_tool(registry({{ToolKind::yt_dlp, ytdlp}}), ToolKind::yt_dlp).version,
              "2024.12.23");
}

TEST_F(Probe, MissingCustomFileIsReportedEvenWhenAnotherCopyRuns) {
    // The status describes the copy that ran, while the problem speaks of the custom path that was
    // missing, so version and problem are both set.
    write_script(tools / "yt-dlp", "echo 2024.01.01");
    auto status = probe_tool(registry({{ToolKind::yt_dlp, "/nonexistent/yt"}}), ToolKind::yt_dlp);
    EXPECT_EQ(status, (ToolStatus{ToolKind::yt_dlp, (tools / "yt-dlp").string(), ToolSource::rurov,
                                  "2024.01.01", "Указанный файл не найден: /nonexistent/yt"}));
}

TEST_F(Probe, CustomFileThatCannotRunIsReportedAsSuch) {
    // A marker the tools folder's copy would create if it ran. Its absence at the end proves that
    // the custom file's failure did not lead to a silent fallback.
    const auto ran = dir / "ran";
    write_script(tools / "ffmpeg", "touch " + ran.string() + "; echo 'ffmpeg version 1.0'");
    std::ofstream(dir / "plain") << "ffmpeg";  // exists, is no folder, has no execute bit
    auto status = probe_tool(registry({{ToolKind::ffmpeg, dir / "plain"}}), ToolKind::ffmpeg);
    EXPECT_EQ(status,
              (ToolStatus{ToolKind::ffmpeg, (dir / "plain").string(), ToolSource::custom,
                          std::nullopt, "Не удалось запустить: нет прав на запуск этого файла"}));
    EXPECT_FALSE(fs::exists(ran));
}

TEST_F(Probe, ToolFoundNowhere) {
    // Points PATH at a folder without tools, or the ffprobe installed on the machine would be
    // found.
    ScopedEnv path("PATH", dir.path().string());
    EXPECT_EQ(
        probe_tool(registry(), ToolKind::ffprobe),
        (ToolStatus{ToolKind::ffprobe, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(probe_tool(registry({{ToolKind::ffprobe, dir / "gone"}}), ToolKind::ffprobe),
              (ToolStatus{ToolKind::ffprobe, std::nullopt, std::nullopt, std::nullopt,
                          "Указанный файл не найден: " + (dir / "gone").string()}));
}

TEST_F(Probe, RunProblems) {
    struct Case {
        std::string body;
        std::optional<std::string> version;
        std::optional<std::string> problem;
    };
    // A nonzero exit discards a version already printed. Death by a signal is reported as 128 plus
    // its number, so SIGKILL gives 137. Exit 0 without a readable version is no problem in itself,
    // and the fifth case shows that a version on stderr is not picked up.
    const Case cases[] = {
        {"exit 2", std::nullopt, "Завершился с кодом 2"},
        {"echo 'ffmpeg version 1.0'; exit 1", std::nullopt, "Завершился с кодом 1"},
        {"kill -KILL $$", std::nullopt, "Завершился с кодом 137"},
        {"echo; echo '  '", std::nullopt, std::nullopt},
        {"echo 'ffmpeg version 2.0' >&2; echo banner", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto tool = write_script(tools / "ffmpeg", c.body);
        auto status = probe_tool(registry(), ToolKind::ffmpeg);
        EXPECT_EQ(status.path, tool.string());
        EXPECT_EQ(status.version, c.version) << c.body;
        EXPECT_EQ(status.problem, c.problem) << c.body;
    }
}

TEST_F(Probe, ToolThatCannotStart) {
    // Executable, but its interpreter does not exist: exec fails with ENOENT.
    std::ofstream(tools / "ffprobe") << "#!/nonexistent/interpreter\n";
    // Without the execute bit the start would fail for lack of permission, not for the missing
    // interpreter. ENOENT does not tell which file was missing, hence a message that allows for
    // both.
    fs::permissions(tools / "ffprobe", fs::perms::owner_all);
    auto status = probe_tool(registry(), ToolKind::ffprobe);
    EXPECT_EQ(status.source, ToolSource::rurov);
    EXPECT_EQ(status.problem, "Не удалось запустить: программа или нужный ей файл не найдены");
}

TEST_F(Probe, ToolThatNeverAnswersIsKilledWithEverythingItStarted) {
    // Makes orphaned descendants children of this process instead of init's, so that the check
    // below can see and reap them.
    ASSERT_TRUE(testing::become_subreaper());
    const auto pids = dir / "pids";
    // The pids are written first, so that even a slow start leaves something to check.
    write_script(tools / "yt-dlp", "echo $$ > " + pids.string() + "; sleep 1000 & echo $! >> " +
                                       pids.string() +
                                       "; (sleep 1000 >/dev/null 2>&1 &); sleep 1000");
    // The 2s limit keeps the test short; the expected message does not follow it. By then the
    // script has one background sleep holding its output open, one orphaned sleep detached from
    // that output, and one in the foreground.
    auto status = probe_tool(registry(), ToolKind::yt_dlp, 2s);
    EXPECT_EQ(status, (ToolStatus{ToolKind::yt_dlp, (tools / "yt-dlp").string(), ToolSource::rurov,
                                  std::nullopt, "Инструмент не ответил за 15 секунд"}));
    std::ifstream in(pids);
    std::vector<pid_t> started;
    for (pid_t p; in >> p;)
        started.push_back(p);
    EXPECT_FALSE(started.empty());
    // Only the script and its first sleep wrote their pids. The other two sleeps can be caught
    // only here, by waiting until no child is left alive.
    EXPECT_TRUE(testing::wait_for([] {
        testing::reap_children();
        return testing::live_children().empty();
    }));
    for (pid_t p : started)
        EXPECT_FALSE(testing::is_running(p)) << p;
}

}  // namespace
}  // namespace rurov::media
