// The local-address guard across the whole engine: the real providers in
// their real order, a guard refusal ending the resolution instead of handing
// the refused target to the next provider (yt-dlp above all).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "rurov/core/engine.hpp"
#include "rurov/providers/dash_provider.hpp"
#include "rurov/providers/registry.hpp"
#include "rurov/providers/ytdlp.hpp"
#include "rurov/testing/http_server.hpp"
#include "rurov/testing/temp_dir.hpp"

namespace rurov::providers {
namespace {

using namespace std::chrono_literals;

// Gives the provider a fixed path instead of searching for an installed tool, so the program that
// runs is the shell script written by SetUp().
class ScriptLocator final : public media::ToolLocator {
  public:
    explicit ScriptLocator(std::filesystem::path path) : path_(std::move(path)) {}
    std::optional<std::filesystem::path> locate_ytdlp() const override { return path_; }

  private:
    std::filesystem::path path_;
};

// One loopback server plays both the public site and the internal host, told apart by the host in
// the link alone. Two traces show what the engine did: secret_hits_ counts requests that reached
// an internal target, and the file at marker_ exists once the script has run. SetUp() runs anew
// for each test, so neither trace carries over.
class GuardEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string secret = "http://127.0.0.1:" + std::to_string(srv_.port());
        auto& s = srv_.server();
        s.Get("/secret.mp4", [this](const httplib::Request&, httplib::Response& res) {
            ++secret_hits_;
            res.set_content("inside", "video/mp4");
        });
        s.Get("/secret.m3u8", [this](const httplib::Request&, httplib::Response& res) {
            ++secret_hits_;
            res.set_content("#EXTM3U\n#EXT-X-ENDLIST\n", "application/vnd.apple.mpegurl");
        });
        // `secret` is captured by value because the handler runs during the test, after SetUp()
        // and its locals are gone.
        s.Get("/redirect.mp4", [secret](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", secret + "/secret.mp4");
        });
        s.Get("/master.m3u8", [secret](const httplib::Request&, httplib::Response& res) {
            res.set_content(
                "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\n" + secret + "/secret.m3u8\n",
                "application/vnd.apple.mpegurl");
        });
        s.Get("/page", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html><video src=\"/x\"></video></html>", "text/html");
        });
        srv_.start();

        // yt-dlp stand-in: records that it ran, then reports a format on the
        // internal host (a public page whose <video> points inside).
        script_ = dir_ / "yt-dlp";
        marker_ = dir_ / "ran";
        // The unnamed stream is closed at the end of this statement, so the script is complete on
        // disk before it can be started. Its `>>` creates the marker on the first run.
        std::ofstream(script_)
            << "#!/bin/sh\necho ran >> '" << marker_.string() << "'\n"
            << "echo '{\"id\":\"x\",\"title\":\"t\",\"webpage_url\":\"http://public.test/page\","
               "\"formats\":[{\"format_id\":\"18\",\"ext\":\"mp4\",\"vcodec\":\"avc1\","
               "\"acodec\":\"mp4a\",\"url\":\""
            << secret << "/secret.mp4\"}]}'\n";
        // A file made by ofstream has no execute permission, and without it the script could not
        // be started as yt-dlp.
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);

        const std::string port = std::to_string(srv_.port());
        core::NetConfig c;
        c.timeout = 30s;
        c.total_timeout = 20s;
        // public.test plays a public host (127.0.0.1 is trusted for it);
        // internal.test has internal addresses only.
        c.resolve_overrides = {"public.test:" + port + ":127.0.0.1",
                               "internal.test:" + port + ":10.255.255.1"};
        c.public_test_addresses = {"127.0.0.1"};
        // Both clients take the same configuration, so the pinned names and the address allowed
        // for public.test hold whichever one a provider uses.
        ProviderClients clients{ProviderHttp{core::build_http_client(c), false},
                                ProviderHttp{core::build_http_client(c), false}};
        OptionalProviders more;
        more.dash = std::make_shared<DashProvider>(clients.shared);
        more.dash_handover = dash_handover();
        more.ytdlp =
            std::make_shared<YtDlpProvider>(std::make_shared<HiddenProcessRunner>(),
                                            std::make_shared<ScriptLocator>(script_), false);
        engine_ = std::make_unique<core::Engine>(make_provider_registry(clients, std::move(more)),
                                                 std::string(http::kUserAgent), nullptr, false);
    }

    // The port must be the server's own, since the overrides pin host and port together; on
    // another port these names would not be pinned.
    std::string link(std::string_view host, std::string_view path) const {
        return "http://" + std::string(host) + ":" + std::to_string(srv_.port()) +
               std::string(path);
    }

    // Members are destroyed in reverse order, so the engine goes first, while the server and the
    // directory with the script still exist.
    testing::TempDir dir_;
    testing::HttpServer srv_;
    std::atomic<int> secret_hits_{0};
    std::filesystem::path script_;
    std::filesystem::path marker_;
    std::unique_ptr<core::Engine> engine_;
};

// Covers three points at which an internal target turns up: in a redirect, in name resolution and
// inside a playlist. Every case must end with the guard's own text, with the script left
// unstarted.
TEST_F(GuardEngineTest, RefusalsEndTheResolutionWithTheirOwnReason) {
    struct Case {
        const char* name;
        std::string link;
        std::string reason;
    };
    const Case cases[] = {
        {"redirect to a local address", link("public.test", "/redirect.mp4"),
         "Источник перенаправляет на локальный адрес - переход заблокирован"},
        {"name with internal addresses only", link("internal.test", "/clip.mp4"),
         "Адрес сервера указывает на локальную или внутреннюю сеть - подключение заблокировано"},
        {"local link inside a playlist", link("public.test", "/master.m3u8"),
         "Ссылка ведёт на локальный или внутренний адрес - запрос заблокирован"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = core::build_request(c.link, std::nullopt, false);
        ASSERT_TRUE(request);
        auto info = engine_->analyze(*request);
        ASSERT_FALSE(info) << "analysed by " << info->provider;
        EXPECT_EQ(info.error().kind, core::ProviderErrorKind::unsupported);
        // The kind also fits other reasons for declining, so the flag and the exact reason are
        // what identify a guard refusal.
        EXPECT_TRUE(info.error().guard_refusal);
        EXPECT_EQ(info.error().reason(), c.reason);
        EXPECT_FALSE(info.error().diagnostics.steps.empty());
        EXPECT_FALSE(std::filesystem::exists(marker_)) << "yt-dlp was asked";
    }
    // Checked after the loop, so it covers the redirect target and the playlist variant together:
    // neither was requested.
    EXPECT_EQ(secret_hits_.load(), 0);
}

TEST_F(GuardEngineTest, LinksYtdlpReportsAreGuardedToo) {
    // The page is no media file: the http provider declines and yt-dlp, the
    // last one, answers with a format on the internal host.
    auto request = core::build_request(link("public.test", "/page"), std::nullopt, false);
    ASSERT_TRUE(request);
    auto info = engine_->analyze(*request);
    ASSERT_FALSE(info) << "analysed by " << info->provider;
    // Unlike in the test above, the script must have run: this shows that the refusal concerns its
    // answer and not the page link.
    EXPECT_TRUE(std::filesystem::exists(marker_));
    EXPECT_TRUE(info.error().guard_refusal);
    EXPECT_EQ(info.error().reason(),
              "yt-dlp нашёл ссылку на локальный или внутренний адрес - загрузка заблокирована");
    ASSERT_FALSE(info.error().diagnostics.steps.empty());
    EXPECT_EQ(info.error().diagnostics.steps.back(),
              "Заблокировано: http://127.0.0.1:" + std::to_string(srv_.port()) + "/secret.mp4");
    EXPECT_EQ(secret_hits_.load(), 0);
}

TEST(RefusedYtdlpLink, WhereTheAnswerNamesLinks) {
    // The function gets the raw JSON answer and returns the refused link as written, or nothing.
    // The second case has a public link first, so the search must go past it. 64:ff9b::7f00:1 is
    // an IPv6 form that embeds an IPv4 address: 7f00:0001 is 127.0.0.1. Text that is no link and
    // an answer that is no object yield nothing rather than an error.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"formats":[{"url":"https://cdn.example/a.mp4"}]})", std::nullopt},
        {R"({"formats":[{"url":"https://cdn.example/a.mp4"},{"url":"http://10.0.0.5/b"}]})",
         "http://10.0.0.5/b"},
        {R"({"requested_formats":[{"manifest_url":"http://[::1]/m.mpd"}]})", "http://[::1]/m.mpd"},
        {R"({"formats":[{"fragment_base_url":"http://localhost/f/"}]})", "http://localhost/f/"},
        {R"({"webpage_url":"http://192.168.1.1/admin"})", "http://192.168.1.1/admin"},
        {R"({"url":"http://[64:ff9b::7f00:1]/x"})", "http://[64:ff9b::7f00:1]/x"},
        {R"({"thumbnail":"http://127.0.0.1/t.jpg"})",
         std::nullopt},  // never fetched for a download
        {R"({"url":"not a link"})", std::nullopt},
        {R"([1,2])", std::nullopt},
        // Half of a surrogate pair elsewhere in the answer does not hide a link.
        {R"({"description":"cut \ud83d","formats":[{"url":"http://10.0.0.5/b"}]})",
         "http://10.0.0.5/b"},
    };
    for (const auto& [answer, expected] : cases) {
        SCOPED_TRACE(answer);
        EXPECT_EQ(refused_ytdlp_link(answer), expected);
    }
}

}  // namespace
}  // namespace rurov::providers
