/*
 * Runs a provider for direct media links over real HTTP, against a local server that answers from
 * a table of paths. A test fills the table, starts an analysis and compares the info, plan or
 * error it gets back, while counters show whether HEAD was enough or a GET followed. The handler
 * and the test body run on different threads, so both lock the same mutex around the table.
 * Analyses go to the provider itself or through an engine.
 */
#include "rurov/providers/http_provider.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "rurov/core/engine.hpp"
#include "rurov/providers/registry.hpp"
#include "rurov/testing/http_server.hpp"

namespace rurov::providers {
namespace {

// One route answering HEAD and GET as a test case sets it up.
struct Route {
    // Tests fill this by position: {405, 206, ...} means that HEAD is refused and GET answers 206.
    // Swapping the two statuses would still compile.
    int head_status = 200;
    int get_status = 200;
    std::map<std::string, std::string> head_headers;
    std::map<std::string, std::string> get_headers;
    std::string body;
};

class HttpProviderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // httplib hands HEAD requests to Get handlers too, so this one serves both and tells them
        // apart by method. A request is counted even when it ends in 404.
        srv_.server().Get("/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            const bool head = req.method == "HEAD";
            (head ? heads_ : gets_)++;
            auto it = routes_.find(req.path);
            if (it == routes_.end()) {
                res.status = 404;
                return;
            }
            const Route& r = it->second;
            res.status = head ? r.head_status : r.get_status;
            for (const auto& [k, v] : head ? r.head_headers : r.get_headers)
                res.set_header(k, v);
            if (!head && !r.body.empty())
                res.body = r.body;
        });
        srv_.start();
        engine_ =
            std::make_unique<core::Engine>(make_provider_registry(build_provider_clients(true)),
                                           std::string(http::kUserAgent), nullptr, true);
        core::NetConfig c;
        c.allow_local = true;
        provider_ = std::make_unique<HttpProvider>(ProviderHttp{core::build_http_client(c), true});
    }

    // Replaces an earlier route with the same path, under the lock because the handler reads the
    // table too.
    void route(const std::string& path, Route r) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(r);
    }

    core::AnalysisRequest req(const std::string& path) {
        return core::AnalysisRequest{*url::Url::parse(srv_.url(path)), {}, std::nullopt};
    }

    Result<core::MediaInfo, core::ProviderError> analyze(const std::string& path) {
        return provider_->analyze(req(path), http::kUserAgent, {});
    }

    testing::HttpServer srv_;
    std::mutex mutex_;
    std::map<std::string, Route> routes_;
    // Both count over all paths, so a test with several routes sets them back to 0 before the
    // analysis it measures.
    int heads_ = 0;
    int gets_ = 0;
    std::unique_ptr<core::Engine> engine_;
    std::unique_ptr<HttpProvider> provider_;
};

// The HEAD answer holds type, length and range support, so no GET is sent. The size and range flag
// in the plan must come from HEAD alone.
TEST_F(HttpProviderTest, HeadAloneWhenItTellsEnough) {
    route(
        "/clip.mp4",
        {200,
         200,
         {{"Content-Type", "video/mp4"}, {"Content-Length", "1048576"}, {"Accept-Ranges", "bytes"}},
         {},
         {}});
    auto info = analyze("/clip.mp4");
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->provider, "http");
    EXPECT_EQ(info->title, "clip.mp4");
    ASSERT_EQ(info->variants.size(), 1u);
    EXPECT_EQ(info->variants[0],
              (core::MediaVariant{"original", core::VariantKind::video_audio, core::Container::mp4,
                                  std::nullopt, std::nullopt, 1048576u, std::nullopt}));
    EXPECT_EQ(heads_, 1);
    EXPECT_EQ(gets_, 0);

    auto plan = provider_->plan(*info, {"original", std::nullopt, core::OutputFormat::mkv},
                                req("/clip.mp4"), {});
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(std::get<core::HttpPlan>(*plan),
              (core::HttpPlan{srv_.url("/clip.mp4"), {}, 1048576u, true}));

    // The one variant here is called original. Another id gives a parse error, not a fallback to
    // that variant.
    auto wrong =
        provider_->plan(*info, {"v0", std::nullopt, core::OutputFormat::mp4}, req("/clip.mp4"), {});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), core::ProviderError::parse("Вариант «v0» не найден"));
}

// HEAD is refused with 405, so the provider asks for a single byte. The size is the total after
// the slash in Content-Range: "bytes 0-0/5000" gives 5000, not the 1 byte of the body.
TEST_F(HttpProviderTest, RangedGetWhenHeadDoesNotHelp) {
    route(
        "/a",
        {405, 206, {}, {{"Content-Type", "video/webm"}, {"Content-Range", "bytes 0-0/5000"}}, "x"});
    auto info = analyze("/a");
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->variants[0].size_bytes, 5000u);
    EXPECT_EQ(info->variants[0].container, core::Container::webm);
    auto plan = provider_->plan(*info, {"original", std::nullopt, core::OutputFormat::original},
                                req("/a"), {});
    EXPECT_TRUE(std::get<core::HttpPlan>(*plan).supports_range);

    // The asterisk means the total is not known, so the size stays empty instead of becoming 0 or
    // 1.
    route("/star",
          {405, 206, {}, {{"Content-Type", "video/mp4"}, {"Content-Range", "bytes 0-0/*"}}, "x"});
    EXPECT_FALSE(analyze("/star")->variants[0].size_bytes);

    // A 2xx HEAD without Content-Type still leads to the GET.
    route("/untyped", {200, 200, {}, {{"Content-Type", "audio/mpeg"}}, "abc"});
    heads_ = gets_ = 0;
    auto untyped = analyze("/untyped");
    ASSERT_TRUE(untyped) << untyped.error().text();
    EXPECT_EQ(untyped->variants[0].kind, core::VariantKind::audio_only);
    EXPECT_EQ(untyped->variants[0].container, core::Container::mp3);
    EXPECT_EQ(gets_, 1);

    // Unlike 405, a 401 ends the probing at once. The GET would answer 200 here, so a count of 0
    // shows it was not tried.
    route("/login", {401, 200, {{"Content-Type", "text/html"}}, {}, {}});
    gets_ = 0;
    auto login = analyze("/login");
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().kind, core::ProviderErrorKind::needs_auth);
    EXPECT_EQ(gets_, 0);
}

// Letter case and parameters of the type do not matter, and a generic octet-stream is decided by
// the extension in the path. A video type without a known container can still take one from the
// name: /f.mkv sent as video/x-flv becomes mkv, while /f stays unknown.
TEST_F(HttpProviderTest, ContentTypesDecideKindAndContainer) {
    struct Case {
        std::string path;
        std::string type;  // empty: no Content-Type at all
        // No kind means a refusal: then the reason is compared and the container is not.
        std::optional<core::VariantKind> kind;
        core::Container container = core::Container::unknown;
        std::string reason;  // when refused
    };
    const std::string steps_type = "Это не медиафайл (тип содержимого: application/octet-stream)";
    const Case cases[] = {
        {"/v", "Video/MP4; codecs=\"avc1\"", core::VariantKind::video_audio, core::Container::mp4,
         ""},
        {"/a", "audio/mpeg", core::VariantKind::audio_only, core::Container::mp3, ""},
        {"/song.mp3", "application/octet-stream", core::VariantKind::audio_only,
         core::Container::mp3, ""},
        {"/data.bin", "application/octet-stream", std::nullopt, {}, steps_type},
        {"/f", "video/x-flv", core::VariantKind::video_audio, core::Container::unknown, ""},
        {"/f.mkv", "video/x-flv", core::VariantKind::video_audio, core::Container::mkv, ""},
        {"/m", "video/x-mpegurl", core::VariantKind::video_audio, core::Container::unknown, ""},
        {"/page",
         "text/html; charset=utf-8",
         std::nullopt,
         {},
         "Ссылка ведёт на веб-страницу, а не на медиафайл"},
        {"/nothing", "", std::nullopt, {}, "Сервер не сообщил тип содержимого"},
        {"/m.dash", "application/dash+xml", std::nullopt, {}, "Источник не поддерживается"},
    };
    for (const auto& c : cases) {
        Route r;
        if (!c.type.empty()) {
            r.head_headers["Content-Type"] = c.type;
            r.get_headers["Content-Type"] = c.type;
        }
        route(c.path, r);
        auto info = analyze(c.path);
        if (c.kind) {
            ASSERT_TRUE(info) << c.path << ": " << info.error().text();
            EXPECT_EQ(info->variants[0].kind, *c.kind) << c.path;
            EXPECT_EQ(info->variants[0].container, c.container) << c.path;
        } else {
            ASSERT_FALSE(info) << c.path;
            EXPECT_EQ(info.error().reason(), c.reason) << c.path;
            EXPECT_FALSE(info.error().diagnostics.steps.empty());
        }
    }
    // The probe lines are the steps.
    auto html = analyze("/page");
    // The loop's routes are still in place, so both paths can be analysed again. The web page is
    // refused after HEAD alone, while the path without a type needs the ranged GET as well and
    // lists two steps.
    EXPECT_EQ(html.error().diagnostics.steps,
              std::vector<std::string>{"HEAD → HTTP 200, Content-Type: text/html; charset=utf-8"});
    auto none = analyze("/nothing");
    EXPECT_EQ(none.error().diagnostics.steps,
              (std::vector<std::string>{"HEAD → HTTP 200", "GET Range: bytes=0-0 → HTTP 200"}));
}

TEST_F(HttpProviderTest, HlsAnswersGoToTheHlsAnalysis) {
    // The path has no playlist extension, so the type audio/x-mpegurl must lead to HLS. The type
    // video/x-mpegurl does not: ContentTypesDecideKindAndContainer expects plain video for it.
    Route r{200,
            200,
            {{"Content-Type", "audio/x-mpegurl"}},
            {{"Content-Type", "audio/x-mpegurl"}},
            "#EXTM3U\n#EXTINF:2,\nseg.ts\n#EXT-X-ENDLIST\n"};
    route("/live-name", r);
    auto info = analyze("/live-name");
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->provider, "hls");
    EXPECT_EQ(info->duration_secs, 2.0);
    // Through the engine the info is planned by the HLS provider.
    auto plan =
        engine_->plan(req("/live-name"), *info, {"v0", std::nullopt, core::OutputFormat::original});
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(std::get<core::HlsPlan>(*plan).playlist_url, srv_.url("/live-name"));
}

TEST_F(HttpProviderTest, FileNames) {
    // Both parameters are sent and filename* wins: %D0%B2 is the UTF-8 form of в, which gives
    // в.webm. The generic type leaves the container to that name, hence webm and not mp4.
    route("/x",
          {200,
           200,
           {{"Content-Type", "application/octet-stream"},
            {"Content-Disposition", "attachment; filename=a.mp4; filename*=UTF-8''%D0%B2.webm"}},
           {},
           {}});
    auto both = analyze("/x");
    ASSERT_TRUE(both) << both.error().text();
    EXPECT_EQ(both->title, "в.webm");
    EXPECT_EQ(both->variants[0].container, core::Container::webm);

    route("/dir/fallback.mov",
          {200,
           200,
           {{"Content-Type", "video/quicktime"}, {"Content-Disposition", "inline; filename=\"\""}},
           {},
           {}});
    EXPECT_EQ(analyze("/dir/fallback.mov")->title, "fallback.mov");

    // The name comes from the address after the redirect. /go has no extension, so only the final
    // path can turn the generic type into mp4.
    route("/go", {302,
                  302,
                  {{"Location", "/files/real-name.mp4"}},
                  {{"Location", "/files/real-name.mp4"}},
                  {}});
    route("/files/real-name.mp4", {200, 200, {{"Content-Type", "binary/octet-stream"}}, {}, {}});
    auto redirected = analyze("/go");
    ASSERT_TRUE(redirected) << redirected.error().text();
    EXPECT_EQ(redirected->title, "real-name.mp4");
    EXPECT_EQ(redirected->variants[0].container, core::Container::mp4);
}

TEST_F(HttpProviderTest, ForbiddenEndsTheEngine) {
    route("/watch",
          {403, 403, {{"Content-Type", "text/html"}}, {{"Content-Type", "text/html"}}, {}});
    auto info = engine_->analyze(*core::build_request(srv_.url("/watch"), std::nullopt, true));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), core::ProviderError::forbidden(403));
}

// Scoring needs no server. Media extensions give 60 in either letter case and with a query behind
// them, manifests give 0 and other links a low 10.
TEST(HttpProviderUnits, ScoresAndNames) {
    HttpProvider p(ProviderHttp{core::build_http_client({}), false});
    struct Case {
        std::string link;
        std::uint8_t score;
    };
    const Case cases[] = {
        {"https://x.example/a.M3U8", 0},        {"https://x.example/a.mpd", 0},
        {"https://x.example/clip.MP4?x=1", 60}, {"https://x.example/clip.m4v", 60},
        {"https://x.example/watch", 10},        {"https://x.example/a.zip", 10}};
    for (const auto& c : cases)
        EXPECT_EQ(p.score({*url::Url::parse(c.link), {}, std::nullopt}), c.score) << c.link;
    // Percent escapes are decoded before the extension is read, so b%2Emp3 counts as b.mp3. A
    // trailing dot leaves an empty extension and so no container.
    EXPECT_EQ(container_from_name("/a/b%2Emp3"), core::Container::mp3);
    EXPECT_EQ(container_from_name("movie."), std::nullopt);
    EXPECT_EQ(container_from_name("noext"), std::nullopt);
}

}  // namespace
}  // namespace rurov::providers
