/*
 * Exercises provider resolution, plan routing, request building and settings storage without any
 * network. The providers are stubs whose score and answer are fixed at construction, and a shared
 * CallLog shows which of them were asked and in what order. Resolution is tested first through the
 * free function resolve, then through an Engine built by make_engine or by hand. A fake settings
 * store stands in for the database and can be told to fail.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "rurov/base/http.hpp"
#include "rurov/core/engine.hpp"

using namespace rurov::core;
namespace url = rurov::url;

namespace {

// Records the order in which providers are asked, shared by a test's providers.
struct CallLog {
    std::mutex mutex;
    std::vector<std::string> names;
    void add(std::string_view name) {
        std::lock_guard lock(mutex);
        names.emplace_back(name);
    }
};

// A provider with a fixed score and a fixed analysis result. The log pointer is not owned, so the
// CallLog must outlive the provider; null means calls go unrecorded. The interface's methods are
// const and one test calls them from several threads, so the remembered user agent is mutable and
// guarded by a mutex.
class TestProvider : public Provider {
  public:
    using Outcome = rurov::Result<MediaInfo, ProviderError>;

    TestProvider(std::string name, std::uint8_t score, Outcome outcome, CallLog* log = nullptr)
        : name_(std::move(name)), score_(score), outcome_(std::move(outcome)), log_(log) {}

    std::string_view name() const override { return name_; }
    std::uint8_t score(const AnalysisRequest&) const override { return score_; }

    rurov::Result<MediaInfo, ProviderError> analyze(const AnalysisRequest&,
                                                    std::string_view user_agent,
                                                    std::stop_token) const override {
        // Logged before the outcome is returned, so a provider that refuses shows up in the order
        // as well.
        if (log_ != nullptr)
            log_->add(name_);
        {
            std::lock_guard lock(mutex_);
            last_user_agent_ = std::string(user_agent);
        }
        return outcome_;
    }

    rurov::Result<DownloadPlan, ProviderError> plan(const MediaInfo& info, const Selection& s,
                                                    const AnalysisRequest& request,
                                                    std::stop_token) const override {
        if (log_ != nullptr)
            log_->add(name_);
        // The variant id "missing" is the agreed trigger for a planning error; other ids succeed.
        if (s.variant_id == "missing") {
            return rurov::fail(ProviderError::parse("Вариант «missing» не найден"));
        }
        return HttpPlan{
            request.url.href() + "#" + info.provider + "/" + s.variant_id, {}, std::nullopt, true};
    }

    // Returns a copy made under the lock, since a view could be changed by a later analyze.
    std::string last_user_agent() const {
        std::lock_guard lock(mutex_);
        return last_user_agent_;
    }

  private:
    std::string name_;
    std::uint8_t score_;
    Outcome outcome_;
    CallLog* log_;
    mutable std::mutex mutex_;
    mutable std::string last_user_agent_;
};

// The source address is the same each time, so two results for the same provider name compare
// equal.
MediaInfo info_from(std::string provider) {
    MediaInfo m;
    m.provider = std::move(provider);
    m.source_url = "https://video.example/a";
    return m;
}

AnalysisRequest request_for(std::string_view link) {
    AnalysisRequest r;
    // The link must parse, because the result is dereferenced at once.
    r.url = *url::Url::parse(link);
    return r;
}

ProviderManager registry(std::vector<std::shared_ptr<const Provider>> providers) {
    return ProviderManager(std::move(providers));
}

TEST(Resolve, NoCandidateNamesTheHost) {
    // The diagnostic names the bare host: port, path and query are dropped, while an IPv6 address
    // keeps its brackets.
    const std::pair<std::string, std::string> cases[] = {
        {"https://video.example:8443/a?b", "video.example"},
        {"http://[2001:db8::1]/x", "[2001:db8::1]"},
        {"https://93.184.216.34/x", "93.184.216.34"},
    };
    // A score of 0 keeps the provider out of the candidates, so its ready answer is never used.
    const auto manager = registry({std::make_shared<TestProvider>("a", 0, info_from("a"))});
    for (const auto& [link, host] : cases) {
        auto r = resolve(manager, request_for(link), rurov::http::kUserAgent);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(),
                  ProviderError::unsupported("Источник не поддерживается",
                                             {"Ни один модуль не распознал адрес " + host}));
    }
    // A manager with no providers at all fails in the same way, with the single step that names
    // the host.
    auto empty =
        resolve(ProviderManager{}, request_for("https://a.example/"), rurov::http::kUserAgent);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().diagnostics.steps.size(), 1u);
}

TEST(Resolve, OrderOfCandidates) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> scores;  // providers p0, p1, p2 in registry order
        std::vector<std::string> expected_order;
    };
    // Scores sort from high to low and ties keep registry order. With {10, 200, 10}, p1 goes
    // first, then p0 before p2.
    const Case cases[] = {
        {"equal scores in registry order", {90, 90, 90}, {"p0", "p1", "p2"}},
        {"highest first", {5, 80, 90}, {"p2", "p1", "p0"}},
        {"zero scores never asked", {0, 7, 0}, {"p1"}},
        {"ties after a higher score", {10, 200, 10}, {"p1", "p0", "p2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CallLog log;
        std::vector<std::shared_ptr<const Provider>> providers;
        for (std::size_t k = 0; k < c.scores.size(); ++k) {
            const std::string name = "p" + std::to_string(k);
            // Each provider refuses as unsupported, the one error that lets resolution move on, so
            // the log ends up holding the full order.
            providers.push_back(std::make_shared<TestProvider>(
                name, c.scores[k], rurov::fail(ProviderError::unsupported("no " + name)), &log));
        }
        auto r = resolve(registry(providers), request_for("https://v.example/"), "UA");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(log.names, c.expected_order);
    }
}

TEST(Resolve, SecondCandidateSucceedsAfterUnsupported) {
    CallLog log;
    auto first = std::make_shared<TestProvider>(
        "hls", 90, rurov::fail(ProviderError::unsupported("не плейлист", {"GET u → HTTP 200"})),
        &log);
    auto second = std::make_shared<TestProvider>("ytdlp", 5, info_from("ytdlp"), &log);
    // Registered in the opposite order to the expected one, so it is the score of 90 against 5
    // that puts "hls" first.
    auto r = resolve(registry({second, first}), request_for("https://v.example/"),
                     rurov::http::kUserAgent);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, info_from("ytdlp"));
    EXPECT_EQ(log.names, (std::vector<std::string>{"hls", "ytdlp"}));
    // The user agent given to resolve reaches the provider unchanged.
    EXPECT_EQ(second->last_user_agent(), rurov::http::kUserAgent);
}

TEST(Resolve, AllUnsupportedCollectsEveryStepAndTheFirstReason) {
    auto a = std::make_shared<TestProvider>(
        "http", 50, rurov::fail(ProviderError::unsupported("r1", {"a1", "a2"})));
    auto b = std::make_shared<TestProvider>("hls", 40,
                                            rurov::fail(ProviderError::unsupported("r2", {"b1"})));
    auto c =
        std::make_shared<TestProvider>("dash", 30, rurov::fail(ProviderError::unsupported("r3")));
    auto r = resolve(registry({a, b, c}), request_for("https://v.example/"), "UA");
    ASSERT_FALSE(r.has_value());
    // Each refusal adds "name: reason" and then its own steps, in the order asked. "dash" brought
    // no steps and leaves just its one line. The reason on top is that of the first provider
    // asked, not the last.
    EXPECT_EQ(r.error(), ProviderError::unsupported(
                             "r1", {"http: r1", "a1", "a2", "hls: r2", "b1", "dash: r3"}));
}

// An error other than unsupported is final: the candidate that raised it recognised the link, so
// asking further ones would only hide the cause.
TEST(Resolve, OtherErrorsEndTheResolution) {
    const ProviderError errors[] = {
        ProviderError::needs_auth("войдите"),
        ProviderError::forbidden(403),
        ProviderError::expired(),
        ProviderError::drm(DrmSystem::widevine),
        ProviderError::tool_missing("ytDlp"),
        ProviderError::network("reset"),
        ProviderError::parse("bad"),
    };
    for (const auto& error : errors) {
        SCOPED_TRACE(error.text());
        CallLog log;
        auto unsupported = std::make_shared<TestProvider>(
            "first", 90, rurov::fail(ProviderError::unsupported("x", {"s"})), &log);
        auto failing = std::make_shared<TestProvider>("second", 80, rurov::fail(error), &log);
        // Would succeed if asked, so a resolution that wrongly went on would return a value and
        // fail the test.
        auto never = std::make_shared<TestProvider>("third", 70, info_from("third"), &log);
        auto r = resolve(registry({never, failing, unsupported}), request_for("https://v.example/"),
                         "UA");
        ASSERT_FALSE(r.has_value());
        // Full equality also shows that the step "s" from the first refusal is not mixed into the
        // final error.
        EXPECT_EQ(r.error(), error);
        EXPECT_EQ(log.names, (std::vector<std::string>{"first", "second"}));
    }
}

TEST(Resolve, StoppedBeforeAskingAsksNobody) {
    CallLog log;
    auto p = std::make_shared<TestProvider>("a", 9, info_from("a"), &log);
    std::stop_source stop;
    // The stop is requested before resolve runs, so the check has to come ahead of the first
    // provider; the empty log proves it did.
    stop.request_stop();
    auto r = resolve(registry({p}), request_for("https://v.example/"), "UA", stop.get_token());
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(log.names.empty());
}

// Keeps settings in memory. Setting fail_ makes both load and save return an error and leaves
// stored_ untouched, so a test can switch a working store to a broken one halfway through.
class FakeSettings : public SettingsRepository {
  public:
    rurov::Result<Settings, std::string> load() override {
        if (fail_)
            return rurov::fail(std::string("disk I/O error"));
        return stored_;
    }
    rurov::Status<std::string> save(const Settings& s) override {
        if (fail_)
            return rurov::fail(std::string("database is locked"));
        stored_ = s;
        return {};
    }
    bool fail_ = false;
    Settings stored_;
};

// Registers "http" with the lower score ahead of "hls" with the higher one. A null store suits
// tests that never touch settings, and local addresses are not allowed.
Engine make_engine(std::shared_ptr<SettingsRepository> settings = nullptr) {
    return Engine(registry({std::make_shared<TestProvider>("http", 10, info_from("http")),
                            std::make_shared<TestProvider>("hls", 90, info_from("hls"))}),
                  std::string(rurov::http::kUserAgent), std::move(settings), false);
}

TEST(EnginePlan, RoutesByExactProviderName) {
    const Engine engine = make_engine();
    const auto request = request_for("https://v.example/a");
    const Selection selection{"v1", std::nullopt, OutputFormat::original};

    // The info names "hls", and the fragment of the resulting URL confirms that provider made the
    // plan.
    auto ok = engine.plan(request, info_from("hls"), selection);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(std::get<HttpPlan>(*ok).url, "https://v.example/a#hls/v1");

    // An error raised by the provider's own plan passes through the engine unchanged.
    auto provider_error = engine.plan(request, info_from("http"), Selection{"missing", {}, {}});
    ASSERT_FALSE(provider_error.has_value());
    EXPECT_EQ(provider_error.error(), ProviderError::parse("Вариант «missing» не найден"));

    // The match is exact: a different letter case, an unknown name and the empty name are all
    // refused, with no fallback to another provider and no diagnostic steps.
    for (const char* name : {"HLS", "Http", "file", ""}) {
        auto r = engine.plan(request, info_from(name), selection);
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error(), ProviderError::unsupported("Источник «" + std::string(name) +
                                                        "» больше не поддерживается"));
        EXPECT_TRUE(r.error().diagnostics.steps.empty());
    }
}

TEST(EngineAnalyze, UsesTheEngineUserAgent) {
    auto p = std::make_shared<TestProvider>("http", 10, info_from("http"));
    // No store is needed for analysis, so null is passed; the last argument is the flag
    // allow_local reports.
    const Engine engine(registry({p}), std::string(rurov::http::kUserAgent), nullptr, true);
    EXPECT_TRUE(engine.allow_local());
    auto r = engine.analyze(request_for("https://v.example/"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(p->last_user_agent(), rurov::http::kUserAgent);
}

TEST(EngineSettings, LoadAndSaveThroughTheStore) {
    auto store = std::make_shared<FakeSettings>();
    store->stored_.max_concurrent = 5;
    const Engine engine = make_engine(store);
    EXPECT_EQ(engine.settings().value().max_concurrent, 5u);

    Settings s;
    // Both values are changed by normalize_settings: 99 is clamped to 10 and the blank folder
    // becomes unset.
    s.max_concurrent = 99;
    s.download_dir = "  ";
    auto saved = engine.save_settings(s);
    ASSERT_TRUE(saved.has_value());
    // The caller gets back the normalized settings, the same ones the store now holds, rather than
    // what it sent in.
    EXPECT_EQ(*saved, normalize_settings(s));
    EXPECT_EQ(store->stored_, normalize_settings(s));

    // From here on the store refuses, and its message must come back wrapped as a store failure
    // for loading and for saving.
    store->fail_ = true;
    auto load_error = engine.settings();
    ASSERT_FALSE(load_error.has_value());
    EXPECT_EQ(load_error.error(), EngineError::store_failure("disk I/O error"));
    EXPECT_EQ(load_error.error().text(), "Ошибка хранилища: disk I/O error");
    auto save_error = engine.save_settings(Settings{});
    ASSERT_FALSE(save_error.has_value());
    EXPECT_EQ(save_error.error().text(), "Ошибка хранилища: database is locked");
}

TEST(BuildRequest, LinkMustParsePageUrlIsOptional) {
    // The link is trimmed and given https when it has no scheme; the page address is parsed
    // alongside it.
    auto ok = build_request("  video.example/watch?v=1 ",
                            std::string_view("https://page.example/p"), false);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->url.href(), "https://video.example/watch?v=1");
    ASSERT_TRUE(ok->page_url.has_value());
    EXPECT_EQ(ok->page_url->href(), "https://page.example/p");
    EXPECT_TRUE(ok->headers.empty());

    // A page address that cannot be used is dropped without failing the request, whether it is
    // malformed, empty, of another scheme or local.
    for (const char* page :
         {"not a link", "", "localhost:8080/x", "ftp://page.example/", "http://127.0.0.1/"}) {
        auto r = build_request("https://video.example/", std::string_view(page), false);
        ASSERT_TRUE(r.has_value()) << page;
        EXPECT_FALSE(r->page_url.has_value()) << page;
    }
    // The same local page address that was dropped above is kept once local addresses are allowed.
    auto local_allowed =
        build_request("https://video.example/", std::string_view("localhost:8080/x"), true);
    ASSERT_TRUE(local_allowed.has_value());
    EXPECT_TRUE(local_allowed->page_url.has_value());

    auto none = build_request("https://video.example/", std::nullopt, false);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->page_url.has_value());

    // The link itself gets no such leniency: each of these ends the request with an input error of
    // its own kind, even though the page address is good.
    const std::pair<std::string, InputErrorKind> refusals[] = {
        {"   ", InputErrorKind::empty},
        {"ftp://video.example/", InputErrorKind::unsupported_scheme},
        {"http://127.0.0.1/", InputErrorKind::local_address_blocked},
        {"intranet/x", InputErrorKind::invalid},
    };
    for (const auto& [link, kind] : refusals) {
        auto r = build_request(link, std::string_view("https://page.example/"), false);
        ASSERT_FALSE(r.has_value()) << link;
        EXPECT_EQ(r.error().kind, EngineErrorKind::input) << link;
        EXPECT_EQ(r.error().input.kind, kind) << link;
    }
}

// One const Engine serves all the threads. "hls" scores higher and refuses, so each analysis walks
// through a refusal before "http" answers, which exercises the collecting of steps concurrently
// too.
TEST(Engine, SharedAcrossThreads) {
    auto fail_first = std::make_shared<TestProvider>(
        "hls", 90, rurov::fail(ProviderError::unsupported("no", {"step"})));
    auto ok = std::make_shared<TestProvider>("http", 10, info_from("http"));
    const Engine engine(registry({ok, fail_first}), "UA", nullptr, false);
    std::atomic<int> successes{0};
    {
        // Declared inside its own block: the jthreads join when the vector is destroyed, so the
        // counter is final before it is read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int k = 0; k < 200; ++k) {
                    auto r = engine.analyze(request_for("https://v.example/"));
                    if (r && r->provider == "http")
                        ++successes;
                }
            });
        }
    }
    // 8 threads with 200 rounds each must give 1600 successes; one wrong or failed answer lowers
    // the count.
    EXPECT_EQ(successes.load(), 8 * 200);
}

}  // namespace
