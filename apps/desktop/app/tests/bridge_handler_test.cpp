/*
 * Drives the bridge handler with protocol messages and checks both the replies and their effects
 * on the shell, the cache and the task list. The simple cases need only a fresh application state.
 * The analysis and download cases also generate a small stream with ffmpeg, serve it locally and
 * count playlist requests, which shows whether an answer came from the cache. The progress tests
 * check the summary on its own and then the pump that pushes it to a subscriber.
 */
#include "rurov/app/bridge_handler.hpp"
#include "rurov/base/version.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "app_fixture.hpp"
#include "rurov/testing/http_server.hpp"
#include "rurov/testing/wait_for.hpp"

namespace rurov::app::test {
namespace {

namespace msg = protocol::msg;
using rurov::testing::wait_for;

// An HLS stream that Debian's ffmpeg makes, served on 127.0.0.1; counts the
// requests for its playlist.
struct HlsSource {
    // Declared before the server, so the folder outlives the server that has it mounted.
    rurov::testing::TempDir media;
    rurov::testing::HttpServer http;
    // Atomic because the server's threads increment it while the test thread reads it.
    std::atomic<int> playlist_requests{0};

    HlsSource() {
        // Two seconds of generated picture and tone, with a target of one second a segment. The
        // path is in single quotes for the shell, and -nostdin keeps ffmpeg off the test's input.
        const std::string cmd =
            "ffmpeg -v error -nostdin -f lavfi -i testsrc=duration=2:size=160x120:rate=10 "
            "-f lavfi -i sine=duration=2 -c:v mpeg2video -c:a mp2 -f hls -hls_time 1 "
            "-hls_playlist_type vod '" +
            (media.path() / "index.m3u8").string() + "'";
        // A failed ffmpeg run does not throw; it leaves made false, so a test must check made
        // before using the stream.
        made = std::system(cmd.c_str()) == 0;
        // Installed before the server starts, so no request goes uncounted. Returning Unhandled
        // lets the mounted folder answer as usual, and segment requests are not counted.
        http.server().set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response&) {
                if (req.path == "/index.m3u8")
                    ++playlist_requests;
                return httplib::Server::HandlerResponse::Unhandled;
            });
        http.server().set_mount_point("/", media.path().string());
        http.start();
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(http.port()) + "/index.m3u8";
    }
    bool made = false;
};

// Local addresses are allowed for the engine the fixture builds.
struct AllowLocal {
    // Must be created before the AppFixture, whose constructor builds the state. The last argument
    // overwrites an existing value. The destructor removes the variable, so that a later test in
    // the same process can expect local addresses to be refused.
    AllowLocal() { ::setenv("RUROV_ALLOW_LOCAL", "1", 1); }
    ~AllowLocal() { ::unsetenv("RUROV_ALLOW_LOCAL"); }
};

TEST(BridgeProgress, Summary) {
    auto record = [](std::optional<double> speed) {
        download::TaskProgress p;
        p.speed = speed;
        return p;
    };
    struct Case {
        std::vector<download::TaskProgress> records;
        msg::Progress expected;
    };
    // Speeds are added before the fraction is dropped: 1500.7 + 2000.6 = 3501.3 gives 3501, where
    // cutting each first would give 3500. A record without a speed still counts as a task.
    // Negative and NaN speeds become 0, and 1e30 stops at the largest 64-bit value, as converting
    // it directly would be undefined.
    const std::vector<Case> cases = {
        {{}, {0, 0}},
        {{record(1500.7), record(2000.6), record(std::nullopt)}, {3, 3501}},
        {{record(-5.0)}, {1, 0}},
        {{record(std::nan(""))}, {1, 0}},
        {{record(1e30)}, {1, 18446744073709551615ull}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(progress_summary(c.records), c.expected);
}

TEST(BridgeProgress, PumpPushesWhileSomebodyListens) {
    AppFixture app;
    bridge::PushSender push;
    // Declared after app and push, so it is destroyed before both. The 50 ms interval is short
    // against the 30 s limit below, which leaves room for a slow machine.
    ProgressPump pump(app.state, push, std::chrono::milliseconds(50));
    auto receiver = push.subscribe();
    std::optional<protocol::Body> got;
    ASSERT_TRUE(wait_for(
        [&] {
            // An empty poll holds some other alternative, so the wait goes on. The body is copied
            // out because r ends with the lambda.
            auto r = receiver.try_recv();
            if (auto* b = std::get_if<protocol::Body>(&r))
                got = *b;
            return got.has_value();
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(*got, protocol::Body(msg::Progress{0, 0}));
}

TEST(BridgeHandler, HelloFocusAndStatus) {
    AppFixture app;
    AppBridgeHandler handler(app.state, app.shell);
    // The two strings in Hello are arbitrary here; the answer is the app's own version.
    EXPECT_EQ(handler.handle(msg::Hello{"any", "thing"}, {}),
              protocol::Body(msg::Welcome{std::string(rurov::kVersion)}));
    EXPECT_EQ(handler.handle(msg::Focus{}, {}), protocol::Body(msg::Ok{}));
    EXPECT_EQ(app.shell->focus_calls(), 1);
    EXPECT_EQ(handler.handle(msg::Status{}, {}), protocol::Body(msg::Progress{0, 0}));
}

TEST(BridgeHandler, OpenInAppHandsTheLatestLinkToThePage) {
    AppFixture app;
    AppBridgeHandler handler(app.state, app.shell);
    EXPECT_EQ(handler.handle(msg::OpenInApp{"https://a.example/1", std::nullopt, "first"}, {}),
              protocol::Body(msg::Ok{}));
    EXPECT_EQ(handler.handle(
                  msg::OpenInApp{"https://a.example/2", "https://a.example/", std::nullopt}, {}),
              protocol::Body(msg::Ok{}));
    // There is one slot, not a queue: the second request replaces the first whole, so the title
    // "first" is not carried over. Taking the request empties the slot, which the second take
    // checks.
    auto taken = app.shell->pending_open()->take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken,
              (PendingOpenRequest{"https://a.example/2", "https://a.example/", std::nullopt}));
    EXPECT_FALSE(app.shell->pending_open()->take());
    // Both requests raise an event and a focus call, although only the latest link is kept. The
    // event's payload is null, so the link has to be fetched from the pending slot.
    int opens = 0;
    for (const auto& e : app.shell->events()) {
        if (e.name == "bridge://open") {
            ++opens;
            EXPECT_EQ(e.payload, "null");
            EXPECT_EQ(e.label, "");
        }
    }
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(app.shell->focus_calls(), 2);
}

TEST(BridgeHandler, FailuresAreFailedErrors) {
    AppFixture app;
    AppBridgeHandler handler(app.state, app.shell);
    // Format names are case-sensitive, so "MP4" is unknown and is echoed back in the error.
    EXPECT_EQ(handler.handle(msg::Download{"https://a.example/", {}, {}, "v", "MP4"}, {}),
              protocol::Body(msg::Error{protocol::ErrorCode::failed, "Неизвестный формат «MP4»"}));
    // Local addresses are refused by the engine when not allowed.
    auto refused = handler.handle(msg::Analyze{"http://127.0.0.1:1/x.m3u8", {}, {}}, {});
    const auto* e = std::get_if<msg::Error>(&refused);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, protocol::ErrorCode::failed);
    EXPECT_EQ(e->message, "Локальные и внутренние адреса не поддерживаются");
}

TEST(BridgeHandler, AnalyzeIsCachedAndDownloadCompletes) {
    AllowLocal allow;
    HlsSource source;
    ASSERT_TRUE(source.made);
    AppFixture app;
    AppBridgeHandler handler(app.state, app.shell);

    auto first = handler.handle(msg::Analyze{source.url(), std::nullopt, "  Заголовок  "}, {});
    const auto* choices = std::get_if<msg::Choices>(&first);
    // The message after << is evaluated only when the assertion fails. On success first holds
    // Choices, and std::get for an Error would throw.
    ASSERT_NE(choices, nullptr) << std::get<msg::Error>(first).message;
    ASSERT_FALSE(choices->variants.empty());
    EXPECT_EQ(choices->title, "Заголовок");  // the playlist has none: the request's, trimmed
    // One analysis may fetch the playlist more than once, so later checks compare with this count
    // instead of assuming 1.
    const int analysed = source.playlist_requests.load();
    EXPECT_GE(analysed, 1);

    // Another title, same link: answered from the cache with the cached title.
    auto again = handler.handle(msg::Analyze{source.url(), std::nullopt, "другой"}, {});
    ASSERT_TRUE(std::holds_alternative<msg::Choices>(again));
    EXPECT_EQ(std::get<msg::Choices>(again).title, "Заголовок");
    EXPECT_EQ(source.playlist_requests.load(), analysed);
    // A page link makes it another entry.
    auto other =
        handler.handle(msg::Analyze{source.url(), "http://127.0.0.1/page", std::nullopt}, {});
    ASSERT_TRUE(std::holds_alternative<msg::Choices>(other));
    EXPECT_GT(source.playlist_requests.load(), analysed);

    // The id comes from the analysis without a page link, and the download below repeats that same
    // link and absent page.
    const std::string variant = choices->variants.front().id;
    auto started = handler.handle(
        msg::Download{source.url(), std::nullopt, std::nullopt, variant, "original"}, {});
    const auto* s = std::get_if<msg::Started>(&started);
    ASSERT_NE(s, nullptr) << std::get<msg::Error>(started).message;
    // The name must be a bare file name, with no folder part.
    EXPECT_EQ(s->name.find('/'), std::string::npos);
    EXPECT_FALSE(s->name.empty());

    auto manager = app.state->services_manager();
    ASSERT_TRUE(manager);
    std::string status;
    ASSERT_TRUE(wait_for(
        [&] {
            auto tasks = (*manager)->list();
            // The list may fail or still be empty just after the start; both mean poll again.
            if (!tasks || tasks->empty())
                return false;
            // Status and error are kept from the last poll, so a failed download shows its reason
            // in the final comparison. With no error the text ends in a space: "completed ".
            status = std::string(core::task_status_word(tasks->front().status)) + " " +
                     tasks->front().error.value_or("");
            // A failed task ends the wait too; otherwise it would use up the whole 120 seconds.
            return tasks->front().status == core::TaskStatus::completed ||
                   tasks->front().status == core::TaskStatus::failed;
        },
        std::chrono::seconds(120)));
    EXPECT_EQ(status, "completed ");
}

TEST(BridgeHandler, ADownloadInAFormatTheVariantWasNotOfferedIsRefusedBeforeAnyTask) {
    AllowLocal allow;
    HlsSource source;
    ASSERT_TRUE(source.made);
    AppFixture app;
    AppBridgeHandler handler(app.state, app.shell);

    auto answer = handler.handle(msg::Analyze{source.url(), std::nullopt, std::nullopt}, {});
    const auto* choices = std::get_if<msg::Choices>(&answer);
    ASSERT_NE(choices, nullptr) << std::get<msg::Error>(answer).message;
    ASSERT_FALSE(choices->variants.empty());
    // Refers into answer, which must stay alive and unchanged while the loop uses it.
    const auto& choice = choices->variants.front();
    // Offers depend on the source and on ffmpeg being available, so the test asks the answer
    // itself instead of fixing a list.
    auto offered = [&](std::string_view name) {
        return std::ranges::any_of(choice.formats,
                                   [&](const protocol::FormatChoice& f) { return f.id == name; });
    };
    int refused = 0;
    for (const char* name : {"mp4", "mkv", "mov", "mp3", "m4a", "wav", "webm", "original"}) {
        // An offered format would start a real download and break the check for an empty task list
        // at the end.
        if (offered(name))
            continue;
        SCOPED_TRACE(name);
        ++refused;
        auto reply = handler.handle(
            msg::Download{source.url(), std::nullopt, std::nullopt, choice.id, name}, {});
        // These names are known formats, so the error says unavailable for this variant, unlike
        // the unknown-format error for "MP4".
        EXPECT_EQ(reply, protocol::Body(msg::Error{
                             protocol::ErrorCode::failed,
                             "Формат «" + std::string(name) + "» недоступен для этого варианта"}));
    }
    EXPECT_GE(refused, 4);  // webm, mkv, mov, m4a and wav are never offered
    auto manager = app.state->services_manager();
    ASSERT_TRUE(manager);
    // The list must be readable and empty: a refusal leaves no task behind, not even a failed one.
    auto tasks = (*manager)->list();
    ASSERT_TRUE(tasks);
    EXPECT_TRUE(tasks->empty());
}

}  // namespace
}  // namespace rurov::app::test
