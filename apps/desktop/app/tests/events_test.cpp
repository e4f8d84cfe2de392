/*
 * Covers the path of a tool installation's progress to the page: a ToolProgress step becomes JSON
 * text, and the emitter sends that text to all windows through the shell. Field order, names and
 * nulls are compared exactly, because the page reads this text.
 */
#include "rurov/app/events.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

#include "rurov/app/testing/fake_shell.hpp"

namespace rurov::app {
namespace {

using media::InstallPhase;
using media::ToolKind;
using media::ToolProgress;

TEST(ToolProgressJson, Fields) {
    EXPECT_EQ(tool_progress_json({ToolKind::ffprobe, InstallPhase::downloading, 262144, 1000000}),
              R"({"tool":"ffprobe","phase":"downloading","downloaded":262144,"total":1000000})");
    // The enumerator yt_dlp is spelled ytDlp for the page, and an unknown total is written as null
    // rather than left out.
    EXPECT_EQ(tool_progress_json({ToolKind::yt_dlp, InstallPhase::done, 0, std::nullopt}),
              R"({"tool":"ytDlp","phase":"done","downloaded":0,"total":null})");
}

TEST(ToolProgressEmitter, EmitsEveryStepToEveryWindow) {
    testing::FakeShell shell;
    auto emit = tool_progress_emitter(shell);
    emit({ToolKind::yt_dlp, InstallPhase::downloading, 0, 10});
    emit({ToolKind::yt_dlp, InstallPhase::done, 0, std::nullopt});
    const auto events = shell.events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events)
        EXPECT_EQ(e.name, "tools://progress");
    EXPECT_EQ(events.front().payload,
              R"({"tool":"ytDlp","phase":"downloading","downloaded":0,"total":10})");
    EXPECT_EQ(events.back().payload,
              R"({"tool":"ytDlp","phase":"done","downloaded":0,"total":null})");
}

// A window that cannot take the event does not stop the installation: the
// emitter runs inside the download's body callback, so nothing may escape it.
TEST(ToolProgressEmitter, DropsAFailedDelivery) {
    // Stands in for a shell whose delivery fails each time, counting the attempts before it
    // throws.
    struct RefusingShell : testing::FakeShell {
        int calls = 0;
        void emit_all(std::string_view, std::string_view) override {
            ++calls;
            throw std::runtime_error("no window");
        }
    } shell;
    auto emit = tool_progress_emitter(shell);
    EXPECT_NO_THROW(emit({ToolKind::ffmpeg, InstallPhase::verifying, 5, 5}));
    EXPECT_NO_THROW(emit({ToolKind::ffmpeg, InstallPhase::done, 0, std::nullopt}));
    // Two calls show that the emitter tries again at the next step instead of giving up after the
    // first failure.
    EXPECT_EQ(shell.calls, 2);
}

}  // namespace
}  // namespace rurov::app
