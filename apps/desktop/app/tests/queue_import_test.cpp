#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "app_fixture.hpp"

namespace rurov::app::test {
namespace {

// The environment of the inner run: the queue file to import and where to
// write the peak memory it took.
constexpr const char* kQueueEnv = "RUROV_TEST_QUEUE_FILE";
constexpr const char* kPeakEnv = "RUROV_TEST_QUEUE_PEAK";

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A queue file of about `bytes`: `head`, then `unit` repeated, then `tail`.
std::string made_of(std::string_view head, std::string_view unit, std::string_view tail,
                    std::size_t bytes) {
    std::string out(head);
    while (out.size() + unit.size() + tail.size() < bytes)
        out += unit;
    out += tail;
    return out;
}

// Importing a queue file takes little more memory than its text, whatever
// its shape: the entries are read one at a time, never as one tree of the
// whole file (which takes tens of times the text for short entries or long
// lists of numbers). Each file is imported by a run of this test of its
// own, which measures its peak with the quarantine of freed memory off.
TEST(QueueImport, ThePeakStaysUnderFourTimesTheFile) {
    if (const char* queue = std::getenv(kQueueEnv)) {
        AppFixture app;
        ASSERT_EQ(app.call("list_tasks"), CommandReply::resolve_text("[]"));
        json::Value args = json::Value::object();
        args.set("path", std::string(queue));
        args.set("report", true);
        // The peak so far is forgotten: from here it is this import's.
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::uint64_t before = status_bytes("VmRSS");
        const CommandReply reply = app.call("import_queue", args);
        const std::uint64_t peak = status_bytes("VmHWM");
        std::ofstream(std::getenv(kPeakEnv)) << (peak > before ? peak - before : 0) << "\n"
                                             << reply.ok << "\n"
                                             << reply.json;
        return;
    }
    rurov::testing::TempDir dir;
    constexpr std::size_t kSize = 12 * 1024 * 1024;
    constexpr std::string_view kEntry =
        R"({"sourceUrl":"ftp://a.example/f","provider":"http","selection":{"variantId":"v","output":"mp4"}},)";
    struct Case {
        std::string name;
        std::string text;
        bool ok;
        std::string answer;  // its start
    };
    const Case cases[] = {
        // Short entries, all passed over (their links are refused).
        {"entries",
         made_of(
             "[", kEntry,
             R"({"sourceUrl":"ftp://a.example/f","provider":"http","selection":{"variantId":"v","output":"mp4"}}])",
             kSize),
         true, R"({"added":0,"skipped":)"},
        // One entry with a long title (the file name keeps its start).
        {"long-title",
         made_of(
             R"([{"sourceUrl":"ftp://a.example/f","provider":"http","selection":{"variantId":"v","output":"mp4"},"title":")",
             "Кино ", "\"}]", kSize),
         true, R"({"added":0,"skipped":1})"},
        // One entry with a long list in a member of no meaning.
        {"long-entry",
         made_of(
             R"([{"sourceUrl":"ftp://a.example/f","provider":"http","selection":{"variantId":"v","output":"mp4"},"x":[)",
             "0,", "0]}]", kSize),
         true, R"({"added":0,"skipped":1})"},
        // No list at all.
        {"object", made_of(R"({"x":[)", "0,", "0]}", kSize), false,
         R"("Файл очереди повреждён или от другой программы: ожидается список, а стоит объект)"},
    };
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto queue = dir.path() / (c.name + ".json");
        const auto peak_file = dir.path() / (c.name + ".peak");
        std::ofstream(queue, std::ios::binary) << c.text;
        const std::string asan = std::getenv("ASAN_OPTIONS") != nullptr
                                     ? std::string(std::getenv("ASAN_OPTIONS")) + ":"
                                     : std::string();
        const std::string command =
            std::string(kQueueEnv) + "=" + shell_quoted(queue.string()) + " " + kPeakEnv + "=" +
            shell_quoted(peak_file.string()) + " ASAN_OPTIONS=" +
            shell_quoted(asan + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0") + " " +
            shell_quoted(self) + " --gtest_filter=QueueImport.ThePeakStaysUnderFourTimesTheFile >" +
            shell_quoted((dir.path() / (c.name + ".log")).string()) + " 2>&1";
        const int status = std::system(command.c_str());
        const std::string log = read_file(dir.path() / (c.name + ".log"));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
        std::istringstream result(read_file(peak_file));
        std::uint64_t peak = 0;
        bool ok = false;
        std::string answer;
        result >> peak >> ok;
        result.ignore(1);
        std::getline(result, answer, '\0');
        EXPECT_EQ(ok, c.ok);
        EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
        EXPECT_LT(peak, 4 * c.text.size()) << "peak " << peak << " for " << c.text.size();
    }
}

}  // namespace
}  // namespace rurov::app::test
