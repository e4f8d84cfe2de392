/*
 * Tests a provider for Kinescope links, first through its helper functions and then end to end. In
 * the fixture the client reaches a local server under the service's own host name; the server
 * hands out a player page and two playlists and notes the Referer of each request. An analysis
 * cuts the options object out of the page, reads it as JSON, picks a stream and passes it to the
 * HLS analysis.
 */
#include "kinescope.hpp"
#include "rurov/base/http.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "rurov/testing/http_server.hpp"

namespace rurov::providers {
namespace {

// A link scores 95 or nothing. The host ignores letter case but must match in full, so the www
// form gets 0. The path must be an id, alone or after /embed/, with no further segment.
TEST(KinescopeUnits, Scores) {
    KinescopeProvider p(ProviderHttp{core::build_http_client({}), false});
    struct Case {
        std::string link;
        std::uint8_t score;
    };
    const Case cases[] = {
        {"https://kinescope.io/embed/ab12-CD", 95}, {"https://kinescope.io/embed/abc", 0},
        {"https://KINESCOPE.io/abcdef123", 95},     {"https://kinescope.io/abcde/x", 0},
        {"https://kinescope.io/embed", 0},          {"https://kinescope.io/", 0},
        {"https://www.kinescope.io/abcdef", 0},     {"https://example.com/embed/abcdef", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(p.score({*url::Url::parse(c.link), {}, std::nullopt}), c.score) << c.link;
}

TEST(KinescopeUnits, FindsThePlayerOptionsObject) {
    // A mention without an assignment is passed over and the search goes on. Nested braces are
    // counted, so the inner object does not end the match.
    EXPECT_EQ(
        find_player_options("x playerOptions is great; var playerOptions = {\"a\":{\"b\":1}};"),
        "{\"a\":{\"b\":1}}");
    // Braces inside a string do not count, and an escaped quote does not end the string. Otherwise
    // the object would stop at the brace after a.
    EXPECT_EQ(find_player_options("playerOptions={\"title\":\"a } b \\\" {\",\"x\":2} tail"),
              "{\"title\":\"a } b \\\" {\",\"x\":2}");
    EXPECT_EQ(find_player_options("playerOptions = {\"a\":1"), std::nullopt);
    EXPECT_EQ(find_player_options("no options here"), std::nullopt);
}

TEST(KinescopeUnits, PlayerOptionsScanIsBoundedAndStoppable) {
    // Every unclosed object would be scanned to the end of the page: the
    // bound gives up long before the complete one at the end.
    std::string page;
    // Each opening takes 15 characters, 300,000 in all. Scanning from every one of them to the end
    // would touch about 3 billion characters.
    for (int i = 0; i < 20'000; ++i)
        page += "playerOptions={";
    page += "playerOptions={\"a\":1}";
    EXPECT_EQ(find_player_options(page), std::nullopt);
    // Few unclosed objects stay within the bound.
    const std::string few = "playerOptions={ playerOptions={ playerOptions={\"a\":1}";
    EXPECT_EQ(find_player_options(few), "{\"a\":1}");
    // A long page is left as soon as the analysis is stopped.
    const std::string long_page = "playerOptions={\"t\":\"" + std::string(300'000, 'x') + "\"}";
    // The first 14 characters are "playerOptions=" and the rest is the object. A single object of
    // this length still fits the bound.
    EXPECT_EQ(find_player_options(long_page), long_page.substr(14));
    std::stop_source stopped;
    stopped.request_stop();
    // A stopped scan gives the same empty result as a page without options, so the result alone
    // does not tell them apart.
    EXPECT_EQ(find_player_options(long_page, stopped.get_token()), std::nullopt);
}

// An absent value, null and an empty object mean no protection. A key set to null is skipped, but
// one holding an empty object counts, and widevine goes before fairplay. Values of another shape,
// even false or [], become unknown rather than unprotected.
TEST(KinescopeUnits, DrmTable) {
    auto drm = [](std::string_view text) { return kinescope_drm_system(*json::parse(text)); };
    EXPECT_EQ(kinescope_drm_system(std::nullopt), std::nullopt);
    EXPECT_EQ(drm("null"), std::nullopt);
    EXPECT_EQ(drm("{}"), std::nullopt);
    EXPECT_EQ(drm(R"({"widevine":{"licenseUrl":"x"},"fairplay":{}})"), core::DrmSystem::widevine);
    EXPECT_EQ(drm(R"({"widevine":null,"fairplay":{}})"), core::DrmSystem::fair_play);
    EXPECT_EQ(drm(R"({"eme":true})"), core::DrmSystem::fair_play);
    EXPECT_EQ(drm(R"({"playready":1})"), core::DrmSystem::play_ready);
    EXPECT_EQ(drm(R"({"other":1})"), core::DrmSystem::unknown);
    EXPECT_EQ(drm(R"("yes")"), core::DrmSystem::unknown);
    EXPECT_EQ(drm("false"), core::DrmSystem::unknown);
    EXPECT_EQ(drm("[]"), core::DrmSystem::unknown);
}

TEST(KinescopeUnits, HeadersWithoutReferer) {
    // Names are compared in full and without regard to case, so REFERER goes and the differently
    // spelled Referrer stays.
    EXPECT_EQ(headers_without_referer({{"REFERER", "a"}, {"X", "1"}, {"Referrer", "b"}}),
              (core::Headers{{"X", "1"}, {"Referrer", "b"}}));
}

TEST(KinescopeUnits, OptionsReaderRefusesBadShapes) {
    // A missing playlist reads as an empty one, and below a null title and the extra field x are
    // accepted. A title of the wrong type or a repeated key makes the whole read fail.
    EXPECT_TRUE(read_player_options("{}")->empty());
    EXPECT_FALSE(read_player_options(R"({"playlist":[{"title":1}]})"));
    EXPECT_FALSE(read_player_options(R"({"playlist":[{"title":"a","title":"b"}]})"));
    auto ok = read_player_options(
        R"({"playlist":[{"title":null,"meta":{"duration":12,"type":"vod"},"x":[1]}]})");
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)[0].meta->duration, 12.0);
}

// A player page and its stream, served as if from the service's host.
class KinescopeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        srv_.server().Get("/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            auto ref = req.headers.find("Referer");
            // The marker tells a request without the header from a path that was not requested,
            // for which referer() returns an empty string. A repeated request overwrites the
            // entry.
            referers_[req.path] = ref == req.headers.end() ? "<none>" : ref->second;
            if (req.path == "/embed/abcdef") {
                res.status = page_status_;
                res.set_content(page_, "text/html");
            } else if (req.path == "/video/master.m3u8") {
                res.set_content(
                    "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000,RESOLUTION=640x360\nlow.m3u8\n",
                    "application/vnd.apple.mpegurl");
            } else if (req.path == "/video/low.m3u8") {
                res.set_content("#EXTM3U\n#EXTINF:3,\ns.ts\n#EXT-X-ENDLIST\n",
                                "application/vnd.apple.mpegurl");
            } else {
                res.status = 404;
            }
        });
        srv_.start();
        core::NetConfig c;
        c.allow_local = true;
        // Links and Referer values keep the name kinescope.io while the connection goes to the
        // test server. The entry includes the port, so it is built after start() and must agree
        // with link().
        c.resolve_overrides = {"kinescope.io:" + std::to_string(srv_.port()) + ":127.0.0.1"};
        provider_ =
            std::make_unique<KinescopeProvider>(ProviderHttp{core::build_http_client(c), true});
    }

    std::string link() const {
        return "http://kinescope.io:" + std::to_string(srv_.port()) + "/embed/abcdef";
    }

    core::AnalysisRequest request(core::Headers headers = {},
                                  std::optional<std::string> page = std::nullopt) {
        return {*url::Url::parse(link()), std::move(headers),
                page ? std::optional<url::Url>(*url::Url::parse(*page)) : std::nullopt};
    }

    // Puts the options into the page unchanged, so the caller supplies the whole object. The
    // quoted name before the assignment is a decoy the search has to pass. The status returns to
    // 200 unless given, so an earlier refusal does not carry over.
    void set_page(std::string options, int status = 200) {
        std::lock_guard lock(mutex_);
        page_ = "<html><script>window.x = 'playerOptions'; var playerOptions = " + options +
                ";</script></html>";
        page_status_ = status;
    }

    std::string referer(const std::string& path) {
        std::lock_guard lock(mutex_);
        return referers_[path];
    }

    testing::HttpServer srv_;
    std::mutex mutex_;
    std::string page_;
    int page_status_ = 200;
    std::map<std::string, std::string> referers_;
    std::unique_ptr<KinescopeProvider> provider_;
};

TEST_F(KinescopeTest, AnalysesTheFirstVideoThroughHls) {
    // The hls source is null, so shakahls is used. Its address is resolved against the page: from
    // /embed/abcdef, ../video/master.m3u8 becomes /video/master.m3u8. The quote and brace in the
    // title try the search for the object's end.
    set_page(
        R"({"playlist":[{"title":"Lecture \"1\" }","meta":{"duration":125.5},"poster":{"src":{"src":"https://img.example/p.jpg"}},
                 "sources":{"hls":{"src":null},"shakahls":{"src":"../video/master.m3u8"}}},
                {"title":"second"}]})");
    auto info = provider_->analyze(request({{"Referer", "https://incoming.example/"}, {"X-A", "1"}},
                                           "https://site.example/course"),
                                   rurov::http::kUserAgent, {});
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->provider, "kinescope");
    EXPECT_EQ(info->source_url, link());
    EXPECT_EQ(info->title, "Lecture \"1\" }");
    // The duration in the page wins over the 3 seconds of the playlist.
    EXPECT_EQ(info->duration_secs, 125.5);
    EXPECT_EQ(info->thumbnail_url, "https://img.example/p.jpg");
    ASSERT_EQ(info->variants.size(), 1u);
    EXPECT_EQ(info->variants[0].id, "v640x360-1000");
    // The page got the request's own Referer; the stream gets the player page.
    EXPECT_EQ(referer("/embed/abcdef"), "https://incoming.example/");
    EXPECT_EQ(referer("/video/master.m3u8"), link());
    EXPECT_EQ(referer("/video/low.m3u8"), link());

    auto plan = provider_->plan(
        *info, {"v640x360-1000", std::nullopt, core::OutputFormat::original}, request(), {});
    ASSERT_TRUE(plan) << plan.error().text();
    const auto& hls = std::get<core::HlsPlan>(*plan);
    EXPECT_EQ(hls.playlist_url,
              "http://kinescope.io:" + std::to_string(srv_.port()) + "/video/low.m3u8");
    // This request() carries no headers, so the provider itself must add the player page as
    // Referer.
    EXPECT_EQ(hls.headers, (core::Headers{{"Referer", link()}}));
}

TEST_F(KinescopeTest, PageUrlBecomesTheRefererOfThePage) {
    set_page(
        R"({"playlist":[{"title":"   ","sources":{"hls":{"src":"/video/low.m3u8"}},"poster":{"src":"p.jpg"}}]})");
    auto info =
        provider_->analyze(request({}, "https://site.example/course"), rurov::http::kUserAgent, {});
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(referer("/embed/abcdef"), "https://site.example/course");
    EXPECT_FALSE(info->title);            // only white space
    EXPECT_EQ(info->duration_secs, 3.0);  // no meta duration: the playlist's
    // The poster's src may be a plain string or, as in the test before, an object with its own
    // src. A relative address is kept as written.
    EXPECT_EQ(info->thumbnail_url, "p.jpg");
}

TEST_F(KinescopeTest, Refusals) {
    const std::string page_step = "Страница плеера: " + link();
    struct Case {
        std::string options;
        int status;
        core::ProviderError expected;
    };
    const std::string hint =
        "Видео Kinescope открывается только на сайте, где оно размещено. По прямой ссылке RUROV "
        "получить его не может.";
    // Whole errors are compared, steps included. The protected video has no sources and is still
    // reported as protected, and the live one is refused although it has a stream address. The
    // step with the number of videos appears for three entries but not for one.
    const Case cases[] = {
        {"{}", 403, core::ProviderError::needs_auth(hint)},
        {"{}", 404,
         core::ProviderError::unsupported(
             "Видео Kinescope не найдено - оно удалено или ссылка неверна",
             {"GET " + link() + " → HTTP 404"})},
        {R"({"playlist":[]})", 200,
         core::ProviderError::unsupported("В плеере Kinescope нет видео", {page_step})},
        {R"({"playlist":[{"drm":{"widevine":{"x":1}}}]})", 200,
         core::ProviderError::drm(core::DrmSystem::widevine)},
        {R"({"playlist":[{"meta":{"type":"live"},"sources":{"hls":{"src":"a.m3u8"}}},{},{}]})", 200,
         core::ProviderError::unsupported(
             "Это прямая трансляция - RUROV пока скачивает только записи",
             {page_step, "В плеере 3 видео - берём первое"})},
        {R"({"playlist":[{"sources":{"hls":{}}}]})", 200,
         core::ProviderError::unsupported("В плеере Kinescope не найден поток видео", {page_step})},
    };
    for (const auto& c : cases) {
        set_page(c.options, c.status);
        auto info = provider_->analyze(request(), rurov::http::kUserAgent, {});
        ASSERT_FALSE(info) << c.options;
        EXPECT_EQ(info.error(), c.expected) << c.options;
    }

    {
        std::lock_guard lock(mutex_);
        // Written directly because set_page() would put a playerOptions assignment into the page.
        page_ = "<html>no player</html>";
        page_status_ = 200;
    }
    auto none = provider_->analyze(request(), rurov::http::kUserAgent, {});
    EXPECT_EQ(none.error(), core::ProviderError::unsupported(
                                "На странице нет плеера Kinescope с видео", {page_step}));

    set_page(R"({"playlist":[{"title":5}]})");
    auto bad = provider_->analyze(request(), rurov::http::kUserAgent, {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, core::ProviderErrorKind::parse);
    EXPECT_TRUE(bad.error().message().starts_with(
        "Не удалось разобрать настройки плеера Kinescope: поле «"))
        << bad.error().message();

    // The bracket opens an IPv6 address that is never closed. This must come out as a parse error
    // with the reason from the URL parser, not as a missing stream.
    set_page(R"({"playlist":[{"sources":{"hls":{"src":"http://[oops/x.m3u8"}}}]})");
    auto bad_url = provider_->analyze(request(), rurov::http::kUserAgent, {});
    ASSERT_FALSE(bad_url);
    EXPECT_EQ(bad_url.error(), core::ProviderError::parse(
                                   "Некорректная ссылка на поток Kinescope: неверный адрес IPv6"));
}

}  // namespace
}  // namespace rurov::providers
