// A failed task keeps its error with its row, and every listing sends it
// whole: however long the failure's text, what is stored and listed stays
// within a couple of thousand bytes, cut between characters.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "manager_doubles.hpp"
#include "manager_fixture.hpp"
#include "rurov/base/text.hpp"
#include "rurov/testing/http_server.hpp"
#include "rurov/testing/outside_values.hpp"

namespace rurov::download::testing {
namespace {

using S = core::TaskStatus;

// The most bytes a stored error may take.
constexpr std::size_t kMostBytes = 2000;

// A failure of any length is stored cut, at a character's edge whatever the
// width of the characters around the bound, and the row the manager lists
// and announces is the stored one.
TEST_F(ManagerTest, AFailureOfAnyLengthIsStoredAndListedCut) {
    make_manager();
    manager_->start_scheduler();
    for (const std::string unit : {"x", "я", "\xF0\x9F\x98\x80"}) {
        std::string text;
        while (text.size() < 1'000'000)
            text += unit;
        runner_->set_script(
            [&](const JobContext&, const core::Task&,
                const core::DownloadPlan&) -> Result<std::filesystem::path, DownloadError> {
                return fail(DownloadError::other(text));
            });
        const core::Task t = add("Film " + unit);
        ASSERT_TRUE(wait_status(t.id, S::failed)) << unit;
        const auto stored = row(t.id)->error.value_or("");
        EXPECT_LE(stored.size(), kMostBytes) << unit;
        EXPECT_GT(stored.size(), kMostBytes / 2) << unit;
        EXPECT_TRUE(text::is_valid_utf8(stored)) << unit;
        EXPECT_TRUE(stored.ends_with("…")) << unit;

        auto listed = manager_->list();
        ASSERT_TRUE(listed);
        const auto it =
            std::ranges::find_if(*listed, [&](const core::Task& task) { return task.id == t.id; });
        ASSERT_NE(it, listed->end()) << unit;
        EXPECT_EQ(it->error, stored) << unit;
        for (const auto& announced : changed(drain(), t.id))
            EXPECT_LE(announced.error.value_or("").size(), kMostBytes) << unit;
    }
}

// A failure that carries a line from elsewhere whole (a tool's error line
// with a colour code and a right-to-left override from a title) is stored
// as text: the override and the colour code show as escapes, the line's
// break stays.
TEST_F(ManagerTest, AFailureWithALineFromElsewhereIsStoredAsText) {
    make_manager();
    manager_->start_scheduler();
    runner_->set_script(
        [&](const JobContext&, const core::Task&,
            const core::DownloadPlan&) -> Result<std::filesystem::path, DownloadError> {
            return fail(DownloadError::other("ERROR: \x1B[0;31m" +
                                             std::string(rurov::testing::kOverride) +
                                             "4pm.exe\x1B[0m\nsecond line"));
        });
    const core::Task t = add("Film");
    ASSERT_TRUE(wait_status(t.id, S::failed));
    const auto stored = row(t.id)->error.value_or("");
    EXPECT_NE(
        stored.find(std::string(rurov::testing::kOverrideShown) + "4pm.exe\\u{1b}[0m\nsecond line"),
        std::string::npos)
        << stored;
    EXPECT_EQ(stored.find(rurov::testing::kOverride), std::string::npos) << stored;
    EXPECT_EQ(stored.find('\x1B'), std::string::npos) << stored;
    auto listed = manager_->list();
    ASSERT_TRUE(listed);
    const auto it =
        std::ranges::find_if(*listed, [&](const core::Task& task) { return task.id == t.id; });
    ASSERT_NE(it, listed->end());
    EXPECT_EQ(it->error, stored);
}

// A DASH manifest that changed after the analysis to a presentation time
// offset of a million digits, with a right-to-left override among them: the
// task fails with a short error that shows the override as an escape.
TEST(StoredError, AManifestThatChangedToAHugeValueFailsTheTaskWithAShortError) {
    rurov::testing::TempDir dir;
    rurov::testing::HttpServer server;
    const std::string manifest = rurov::testing::manifest_with_a_huge_offset();
    server.server().Get("/a.mpd", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(manifest, "application/dash+xml");
    });
    server.start();
    auto downloads = start_real_downloads(dir.path());
    ASSERT_TRUE(downloads) << downloads.error();

    core::DashPlan plan;
    plan.mpd_url = server.url("/a.mpd");
    plan.video_id = "v";
    NewTask request;
    request.source_url = server.url("/a.mpd");
    request.provider = "dash";
    request.selection.variant_id = "v";
    request.download_dir = (dir.path() / "downloads").string();
    request.output_extension = "mp4";
    request.title = "Clip";
    request.plan = plan;
    auto task = downloads->manager->add_task(request);
    ASSERT_TRUE(task) << to_string(task.error());

    core::Task last;
    ASSERT_TRUE(wait_until_ended(*downloads->store, task->id, last, std::chrono::seconds(60)));
    ASSERT_EQ(last.status, S::failed);
    const std::string error = last.error.value_or("");
    EXPECT_LE(error.size(), 1000u) << error.substr(0, 300);
    EXPECT_NE(error.find("presentationTimeOffset"), std::string::npos) << error.substr(0, 300);
    EXPECT_NE(error.find(rurov::testing::kOverrideShown), std::string::npos)
        << error.substr(0, 300);
    EXPECT_EQ(error.find(rurov::testing::kOverride), std::string::npos) << error.substr(0, 300);
}

}  // namespace
}  // namespace rurov::download::testing
