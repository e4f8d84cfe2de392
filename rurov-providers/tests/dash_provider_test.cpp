// The "dash" provider against manifests served from 127.0.0.1.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "dash_test_util.hpp"
#include "rurov/base/http.hpp"
#include "rurov/providers/dash_provider.hpp"
#include "rurov/providers/dash_segments.hpp"
#include "rurov/providers/http_provider.hpp"
#include "rurov/testing/http_server.hpp"

namespace rurov::providers {
namespace {

using testing::parse_message;
using testing::test_url;

// Serves manifests by path and records the headers of every request.
class ManifestServer {
  public:
    // The handler has to be registered before start(), and it captures `this`, so the object must
    // stay where it is while the server runs. Requests are answered on the server's own thread,
    // which is why the lock is taken before the shared members are touched.
    ManifestServer() {
        server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            // Headers are recorded before the lookup, so a request that ends in 404 counts as the
            // last one too.
            seen_.push_back(req.headers);
            const auto it = bodies_.find(req.path);
            if (it == bodies_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second.first, it->second.second);
        });
        server_.start();
    }

    // Storing under a path already in use replaces its body and type. The table tests rely on this
    // to serve case after case from one address.
    void put(const std::string& path, std::string body, std::string type = "application/dash+xml") {
        std::lock_guard lock(mutex_);
        bodies_[path] = {std::move(body), std::move(type)};
    }
    std::string url(std::string_view path) const { return server_.url(path); }
    // Returns a copy, so the caller can inspect it without the lock. Before the first request the
    // result is empty.
    httplib::Headers last_headers() {
        std::lock_guard lock(mutex_);
        return seen_.empty() ? httplib::Headers{} : seen_.back();
    }

  private:
    rurov::testing::HttpServer server_;
    // Guards bodies_ and seen_, which the test writes or reads while the server's handler uses
    // them.
    std::mutex mutex_;
    // Path to body and content type, in that order.
    std::map<std::string, std::pair<std::string, std::string>> bodies_;
    std::vector<httplib::Headers> seen_;
};

// allow_local is set because the manifests come from 127.0.0.1. The total timeout turns a request
// that hangs into a failed test.
ProviderHttp local_http() {
    core::NetConfig config;
    config.allow_local = true;
    config.total_timeout = std::chrono::seconds(20);
    return ProviderHttp{core::build_http_client(config), true};
}

// The two empty fields are the extra headers and the referring page, which one test below fills in
// itself.
core::AnalysisRequest request_for(const std::string& url) {
    return core::AnalysisRequest{test_url(url), {}, {}};
}

// One static Period of 8 seconds, which with the two-second segments of rep() makes four segments.
// `extra_mpd_attrs` is put straight after a closing quote, so it has to begin with a space.
std::string mpd(const std::string& adaptation_sets, const std::string& extra_mpd_attrs = "") {
    return R"(<?xml version="1.0"?><MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT8S")" +
           extra_mpd_attrs + "><Period>" + adaptation_sets + "</Period></MPD>";
}

// A representation with a working template unless told otherwise.
std::string rep(const std::string& id, const std::string& attrs, bool expands = true) {
    // With `expands` false the template has its timing but no media pattern, so no segment address
    // can be formed. The manifest itself still reads, which lets a test put one unusable
    // representation among good ones.
    return "<Representation id=\"" + id + "\" " + attrs + ">" +
           (expands
                ? R"(<SegmentTemplate media="$RepresentationID$/$Number$.m4s" duration="2" timescale="1"/>)"
                : R"(<SegmentTemplate duration="2" timescale="1"/>)") +
           "</Representation>";
}

// The representations are deliberately out of order, so a sorted result cannot come from document
// order. The text set expands like the others but should be offered neither as a variant nor as a
// track.
const std::string kLadder =
    mpd(R"(<AdaptationSet mimeType="video/mp4" codecs="avc1.640028">)" +
        rep("v5", R"(width="1920" height="1080" bandwidth="5000000")") +
        rep("v3", R"(width="1280" height="720" bandwidth="3000000")") +
        rep("v6", R"(width="1920" height="1080" bandwidth="6000000")") +
        R"(</AdaptationSet><AdaptationSet mimeType="audio/mp4" codecs="mp4a.40.2" lang="und">)" +
        rep("a64", R"(bandwidth="64000")") + rep("a128", R"(bandwidth="128000")") +
        R"(</AdaptationSet><AdaptationSet mimeType="text/vtt">)" + rep("subs", "") +
        "</AdaptationSet>");

// Every test gets its own server and provider, so stored manifests and recorded headers do not
// carry over. http_ is declared before provider_ because the provider is built from it, and
// members are set up in declaration order.
class DashProviderTest : public ::testing::Test {
  protected:
    ManifestServer server_;
    ProviderHttp http_ = local_http();
    DashProvider provider_{http_};

    // A failure is recorded with its text and an empty description is returned, so the calling
    // test runs on.
    core::MediaInfo analyze_ok(const std::string& path) {
        auto r = provider_.analyze(request_for(server_.url(path)), "TestAgent/1", {});
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
        return r.value_or(core::MediaInfo{});
    }
    // The MediaInfo handed over is empty on purpose: the plan has to come from the manifest,
    // fetched again, and the selection, not from what an earlier analysis found.
    Result<core::DownloadPlan, core::ProviderError> plan(const std::string& path,
                                                         core::Selection selection) {
        return provider_.plan(core::MediaInfo{}, selection, request_for(server_.url(path)), {});
    }
    // A failed plan, or one of another kind than DashPlan, gives an empty DashPlan, which then
    // differs from what the caller expects.
    core::DashPlan plan_ok(const std::string& path, core::Selection selection) {
        auto r = plan(path, std::move(selection));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
        if (!r || !std::holds_alternative<core::DashPlan>(*r))
            return {};
        return std::get<core::DashPlan>(*r);
    }
};

// The score comes from the address alone, with no request made. The path must end in .mpd in
// whatever case; a query or fragment after it does not matter, while .mpd inside the query or
// before a final slash gives 0.
TEST_F(DashProviderTest, Score) {
    EXPECT_EQ(provider_.score(request_for("https://a.example/x/Show.MPD")), 90);
    EXPECT_EQ(provider_.score(request_for("https://a.example/x/show.mpd?x=1#y")), 90);
    EXPECT_EQ(provider_.score(request_for("https://a.example/watch?f=show.mpd")), 0);
    EXPECT_EQ(provider_.score(request_for("https://a.example/show.mpd/")), 0);
    EXPECT_EQ(provider_.score(request_for("https://a.example/")), 0);
    EXPECT_EQ(provider_.name(), "dash");
}

TEST_F(DashProviderTest, AnalysisOrdersVariantsAndTracks) {
    server_.put("/ladder.mpd", kLadder);
    const auto info = analyze_ok("/ladder.mpd");
    EXPECT_EQ(info.provider, "dash");
    EXPECT_EQ(info.source_url, server_.url("/ladder.mpd"));
    EXPECT_EQ(info.duration_secs, 8.0);
    EXPECT_FALSE(info.title);
    EXPECT_TRUE(info.protection.is_clear());
    std::vector<std::string> ids;
    for (const auto& v : info.variants)
        ids.push_back(v.id);
    // Video comes first, by height and then by bitrate: v6 and v5 are both 1080 high and 6000000
    // beats 5000000, with v3 at 720 after them. Audio follows from the highest bitrate down, and
    // subs is missing.
    EXPECT_EQ(ids, (std::vector<std::string>{"v6", "v5", "v3", "a128", "a64"}));
    EXPECT_EQ(
        info.variants[0],
        (core::MediaVariant{"v6", core::VariantKind::video_only, core::Container::mp4,
                            core::Resolution{1920, 1080}, 6000000, std::nullopt, "avc1.640028"}));
    // The set is audio/mp4, so the container is m4a here, while video/mp4 gives mp4.
    EXPECT_EQ(info.variants[3],
              (core::MediaVariant{"a128", core::VariantKind::audio_only, core::Container::m4a,
                                  std::nullopt, 128000, std::nullopt, "mp4a.40.2"}));
    ASSERT_EQ(info.audio_tracks.size(), 2u);
    // lang="und" means undetermined in the language codes, so the track gets no language rather
    // than that code.
    EXPECT_EQ(info.audio_tracks[0],
              (core::AudioTrack{"a128", std::nullopt, std::nullopt, "mp4a.40.2"}));
    EXPECT_EQ(info.audio_tracks[1].id, "a64");
    // The engine's user agent goes out with the analysis.
    EXPECT_EQ(server_.last_headers().find("User-Agent")->second, "TestAgent/1");
}

TEST_F(DashProviderTest, VariantDetails) {
    // The first representation takes its type from the set, the second overrides it with its own
    // mimeType and codecs, and the third has no mimeType at all, just the set's contentType to say
    // that it is audio.
    server_.put(
        "/d.mpd",
        mpd(R"(<AdaptationSet mimeType="video/webm">)" + rep("h-only", R"(height="480")") +
            rep("muxed",
                R"(mimeType="video/mp4" codecs="avc1.64001f,mp4a.40.2" width="640" height="360")") +
            R"(</AdaptationSet><AdaptationSet contentType="audio" lang="UND">)" +
            rep("a-nomime", R"(codecs="opus" bandwidth="0")") + R"(</AdaptationSet>)"));
    const auto info = analyze_ok("/d.mpd");
    ASSERT_EQ(info.variants.size(), 3u);
    EXPECT_EQ(info.variants[0].id, "h-only");  // height 480 sorts first
    // A resolution needs both width and height. The height alone still serves for sorting, which
    // puts 480 before the 360 of "muxed".
    EXPECT_EQ(info.variants[0].resolution, std::nullopt);
    EXPECT_EQ(info.variants[0].container, core::Container::webm);
    EXPECT_EQ(info.variants[0].bitrate, std::nullopt);
    // The codecs list names a video and an audio codec, and that makes the variant complete in
    // itself.
    EXPECT_EQ(info.variants[1].kind, core::VariantKind::video_audio);
    EXPECT_EQ(info.variants[1].container, core::Container::mp4);
    // contentType settles the kind, but nothing tells the file format, so the container stays
    // unknown.
    EXPECT_EQ(info.variants[2].container, core::Container::unknown);
    // bandwidth="0" is taken as not known, the same result as for the missing bandwidth above.
    EXPECT_EQ(info.variants[2].bitrate, std::nullopt);
    // The sound inside "muxed" is not a track of its own, so just the audio set counts.
    ASSERT_EQ(info.audio_tracks.size(), 1u);
    // The comparison with "und" heeds case: in capitals the value is kept as an ordinary language.
    EXPECT_EQ(info.audio_tracks[0].language, "UND");
}

TEST_F(DashProviderTest, RepresentationsThatDoNotExpandAreLeftOut) {
    // The broken one has the greater height and would head the list if it were kept, so its
    // absence cannot be mistaken for sorting.
    server_.put("/some.mpd", mpd(R"(<AdaptationSet mimeType="video/mp4">)" +
                                 rep("broken", R"(height="1080")", false) +
                                 rep("fine", R"(height="720")") + "</AdaptationSet>"));
    const auto info = analyze_ok("/some.mpd");
    ASSERT_EQ(info.variants.size(), 1u);
    EXPECT_EQ(info.variants[0].id, "fine");

    // Nothing expands here, so analysis fails instead of giving an empty list. The reason reported
    // is the missing media of the audio representation, which stands first in the manifest.
    server_.put("/none.mpd", mpd(R"(<AdaptationSet mimeType="audio/mp4">)" + rep("a", "", false) +
                                 "</AdaptationSet><AdaptationSet mimeType=\"video/mp4\">" +
                                 R"(<Representation id="v"/></AdaptationSet>)"));
    auto r = provider_.analyze(request_for(server_.url("/none.mpd")), "UA", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(parse_message(r.error()), "Это не DASH-манифест: SegmentTemplate без media");

    // This representation would expand, but a text set is neither video nor audio, so the message
    // is a different one from the case above.
    server_.put("/text.mpd", mpd(R"(<AdaptationSet mimeType="application/ttml+xml">)" +
                                 rep("t", "") + "</AdaptationSet>"));
    r = provider_.analyze(request_for(server_.url("/text.mpd")), "UA", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(parse_message(r.error()), "В DASH-манифесте нет видео- или аудиопотоков");
}

// A player leaves out what carries an EssentialProperty it does not know:
// trick-play sets (a few frames a minute, for fast seeking) are never offered,
// colour descriptions keep their set, and a set of an unknown scheme is left
// out only where another set of its kind remains.
TEST_F(DashProviderTest, EssentialPropertiesDecideWhatIsOffered) {
    auto property = [](std::string_view scheme) {
        return "<EssentialProperty schemeIdUri=\"" + std::string(scheme) + "\" value=\"1\"/>";
    };
    const std::string trick = property("http://dashif.org/guidelines/trickmode");
    // All three colour schemes stand on one set, so each of them has to be recognised for the set
    // to stay.
    const std::string colour = property("urn:mpeg:mpegB:cicp:ColourPrimaries") +
                               property("urn:mpeg:mpegB:cicp:TransferCharacteristics") +
                               property("urn:mpeg:mpegB:cicp:MatrixCoefficients");
    const std::string unknown = property("urn:example:needs-a-decoder");
    auto video = [](const std::string& inside) {
        return R"(<AdaptationSet mimeType="video/mp4" codecs="avc1.64001f">)" + inside +
               "</AdaptationSet>";
    };
    auto audio = [](const std::string& inside) {
        return R"(<AdaptationSet mimeType="audio/mp4" codecs="mp4a.40.2">)" + inside +
               "</AdaptationSet>";
    };
    // A representation whose own children begin with `inside`.
    auto rep_with = [](const std::string& id, const std::string& attrs, const std::string& inside) {
        std::string r = rep(id, attrs);
        // The first '>' ends the Representation's start tag, so `inside` lands before the
        // template. This works as long as `attrs` holds no '>' of its own.
        r.insert(r.find('>') + 1, inside);
        return r;
    };
    const std::string main = rep("main", R"(width="1280" height="720" bandwidth="3000000")");
    const std::string sound = audio(rep("sound", R"(bandwidth="128000")"));
    struct Case {
        std::string_view name;
        std::string sets;
        std::vector<std::string> variants;
        std::vector<std::string> tracks;
    };
    // Where a left-out representation has a size, it often outranks the rest: "odd" is 1080 high
    // against 720 for "main". "trick-play beside colour" shows that a known property does not
    // excuse a trick-play one on the same set. In "unknown scheme beside trick-play only" the
    // unknown set stays, because a trick-play set does not count as the remaining alternative.
    const Case cases[] = {
        {"trick-play set",
         video(main) +
             video(trick + rep("trick", R"(width="640" height="360" bandwidth="150000")")) + sound,
         {"main", "sound"},
         {"sound"}},
        {"trick-play set alone of its kind",
         video(trick + rep("trick", R"(width="640" height="360")")) + sound,
         {"sound"},
         {"sound"}},
        {"trick-play representation",
         video(main + rep_with("trick", R"(width="640" height="360")", trick)),
         {"main"},
         {}},
        {"trick-play beside colour",
         video(main) + video(colour + trick + rep("trick", "")),
         {"main"},
         {}},
        {"colour properties",
         video(colour + rep("hdr", R"(width="1920" height="1080")")) + video(main) + sound,
         {"hdr", "main", "sound"},
         {"sound"}},
        {"unknown scheme beside a plain set",
         video(unknown + rep("odd", R"(width="1920" height="1080")")) + video(main) + sound,
         {"main", "sound"},
         {"sound"}},
        {"unknown scheme on a representation",
         video(main + rep_with("odd", R"(width="1920" height="1080")", unknown)),
         {"main"},
         {}},
        {"unknown scheme alone of its kind",
         video(unknown + main) + sound,
         {"main", "sound"},
         {"sound"}},
        {"unknown scheme beside trick-play only",
         video(unknown + main) + video(trick + rep("trick", "")),
         {"main"},
         {}},
        {"unknown audio beside plain audio",
         video(main) + audio(unknown + rep("described", R"(bandwidth="256000")")) + sound,
         {"main", "sound"},
         {"sound"}},
    };
    for (const auto& c : cases) {
        // Every case reuses one path, so a manifest remembered from the round before would give
        // the wrong variants.
        server_.put("/p.mpd", mpd(c.sets));
        const auto info = analyze_ok("/p.mpd");
        std::vector<std::string> variants;
        for (const auto& v : info.variants)
            variants.push_back(v.id);
        EXPECT_EQ(variants, c.variants) << c.name;
        std::vector<std::string> tracks;
        for (const auto& t : info.audio_tracks)
            tracks.push_back(t.id);
        EXPECT_EQ(tracks, c.tracks) << c.name;
    }

    // The plan follows the analysis: a trick-play set is no variant nor
    // track, and the default audio is the plain one.
    server_.put("/p.mpd", mpd(video(main) + video(trick + rep("trick", "")) +
                              audio(unknown + rep("described", R"(bandwidth="256000")")) +
                              audio(trick + rep("trick-audio", R"(bandwidth="512000")")) + sound));
    // An id that the manifest does contain, but that analysis would not offer, gets the same
    // answer as an id that does not exist.
    auto chosen = plan("/p.mpd", {"trick", std::nullopt, core::OutputFormat::original});
    ASSERT_FALSE(chosen);
    EXPECT_EQ(parse_message(chosen.error()),
              "Вариант «trick» не найден(а) - проанализируйте ссылку заново");
    chosen = plan("/p.mpd", {"main", "trick-audio", core::OutputFormat::original});
    ASSERT_FALSE(chosen);
    EXPECT_EQ(parse_message(chosen.error()),
              "Аудиодорожка «trick-audio» не найден(а) - проанализируйте ссылку заново");
    // By bitrate alone trick-audio (512000) or described (256000) would win over sound (128000).
    // The default is chosen after the filtering, not before it.
    EXPECT_EQ(plan_ok("/p.mpd", {"main", std::nullopt, core::OutputFormat::original}).audio_id,
              "sound");
}

TEST_F(DashProviderTest, ProtectedManifestsAreRefused) {
    // The scheme's UUID is written in capitals, so naming the system also shows that its case does
    // not matter.
    const std::string protected_mpd = mpd(
        R"(<AdaptationSet mimeType="video/mp4"><ContentProtection schemeIdUri="urn:uuid:EDEF8BA9-79D6-4ACE-A3C8-27DCD51D21ED"/>)" +
        rep("v", "") + "</AdaptationSet>");
    server_.put("/drm.mpd", protected_mpd);
    auto a = provider_.analyze(request_for(server_.url("/drm.mpd")), "UA", {});
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), core::ProviderError::drm(core::DrmSystem::widevine));
    // The plan refuses by itself. It was given no analysis result, so it cannot lean on the
    // refusal above.
    auto p = plan("/drm.mpd", core::Selection{"v", std::nullopt, core::OutputFormat::original});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), core::ProviderError::drm(core::DrmSystem::widevine));
}

TEST_F(DashProviderTest, FetchFailuresPassThrough) {
    // Nothing was stored under this path, so the server answers 404, and the provider passes on
    // the HTTP reason rather than calling the answer a bad manifest.
    auto r = provider_.analyze(request_for(server_.url("/missing.mpd")), "UA", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, core::ProviderErrorKind::unsupported);
    EXPECT_EQ(r.error().reason(), "Файл не найден (HTTP 404)");

    // The Period is empty, yet the answer speaks of a live broadcast: the type is judged before
    // the lack of streams is.
    server_.put("/live.mpd", R"(<MPD type="dynamic"><Period/></MPD>)");
    r = provider_.analyze(request_for(server_.url("/live.mpd")), "UA", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), core::ProviderError::unsupported(
                             "Это прямая трансляция - RUROV пока скачивает только записи",
                             {"MPD type=\"dynamic\""}));
}

TEST_F(DashProviderTest, Plans) {
    server_.put("/ladder.mpd", kLadder);
    using core::OutputFormat;
    // With no audio named, the best track is added: a128 rather than a64. Video and sound then
    // have to be merged, so "original" turns into mp4.
    auto p = plan_ok("/ladder.mpd", {"v3", std::nullopt, OutputFormat::original});
    EXPECT_EQ(p, (core::DashPlan{server_.url("/ladder.mpd"), "v3", "a128", {}, OutputFormat::mp4}));
    // plan() is given no agent, so the request carries the library's own. It also confirms that
    // planning fetches the manifest again.
    EXPECT_EQ(server_.last_headers().find("User-Agent")->second, rurov::http::kUserAgent);
    // A format that was asked for by name is kept; the change to mp4 applies to "original".
    EXPECT_EQ(plan_ok("/ladder.mpd", {"v3", std::nullopt, OutputFormat::mkv}).merge_output,
              OutputFormat::mkv);
    EXPECT_EQ(plan_ok("/ladder.mpd", {"v3", "a64", OutputFormat::webm}),
              (core::DashPlan{server_.url("/ladder.mpd"), "v3", "a64", {}, OutputFormat::webm}));
    // An audio variant goes into the audio field and leaves the video field empty. There is
    // nothing to merge, so "original" stays without an output format.
    EXPECT_EQ(plan_ok("/ladder.mpd", {"a64", std::nullopt, OutputFormat::original}),
              (core::DashPlan{server_.url("/ladder.mpd"), std::nullopt, "a64", {}, std::nullopt}));
    // An explicit format is kept even when just one stream is downloaded.
    EXPECT_EQ(plan_ok("/ladder.mpd", {"a64", std::nullopt, OutputFormat::mp3}).merge_output,
              OutputFormat::mp3);

    struct Failure {
        core::Selection selection;
        const char* message;
    };
    // Being in the manifest is not enough: subs exists but is text, and v5 exists but is video, so
    // it cannot serve as an audio track. The message also tells which of the two choices was
    // wrong.
    const Failure failures[] = {
        {{"v9", std::nullopt, OutputFormat::original},
         "Вариант «v9» не найден(а) - проанализируйте ссылку заново"},
        {{"subs", std::nullopt, OutputFormat::original},
         "Вариант «subs» не найден(а) - проанализируйте ссылку заново"},
        {{"v3", "v5", OutputFormat::original},
         "Аудиодорожка «v5» не найден(а) - проанализируйте ссылку заново"},
        {{"v3", "gone", OutputFormat::original},
         "Аудиодорожка «gone» не найден(а) - проанализируйте ссылку заново"},
    };
    for (const auto& f : failures) {
        auto r = plan("/ladder.mpd", f.selection);
        ASSERT_FALSE(r) << f.message;
        EXPECT_EQ(parse_message(r.error()), f.message);
    }
}

TEST_F(DashProviderTest, CompleteVariantsAndVideoWithoutAudio) {
    server_.put("/muxed.mpd",
                mpd(R"(<AdaptationSet mimeType="video/mp4" codecs="avc1.64001f,mp4a.40.2">)" +
                    rep("m", R"(width="640" height="360")") + "</AdaptationSet>"));
    const auto info = analyze_ok("/muxed.mpd");
    ASSERT_EQ(info.variants.size(), 1u);
    EXPECT_EQ(info.variants[0].kind, core::VariantKind::video_audio);
    EXPECT_TRUE(info.audio_tracks.empty());
    // The variant already has sound, so no track is added, and with nothing to merge no output
    // format is set.
    EXPECT_EQ(plan_ok("/muxed.mpd", {"m", std::nullopt, core::OutputFormat::original}),
              (core::DashPlan{server_.url("/muxed.mpd"), "m", std::nullopt, {}, std::nullopt}));

    server_.put("/silent.mpd",
                mpd(R"(<AdaptationSet mimeType="video/mp4">)" + rep("v", "") + "</AdaptationSet>"));
    // The same shape of plan for another reason: this video has no sound and the manifest has no
    // track to add. That is accepted, not an error.
    EXPECT_EQ(plan_ok("/silent.mpd", {"v", std::nullopt, core::OutputFormat::original}),
              (core::DashPlan{server_.url("/silent.mpd"), "v", std::nullopt, {}, std::nullopt}));
}

TEST_F(DashProviderTest, DefaultAudioIsTheBestThatExpands) {
    // The highest bitrate belongs to a representation that does not expand. The choice must pass
    // over it to "good" at 96000, and not fail or fall to the lowest one.
    server_.put("/a.mpd", mpd(R"(<AdaptationSet mimeType="video/mp4">)" + rep("v", "") +
                              R"(</AdaptationSet><AdaptationSet mimeType="audio/mp4">)" +
                              rep("best-broken", R"(bandwidth="256000")", false) +
                              rep("good", R"(bandwidth="96000")") +
                              rep("worse", R"(bandwidth="64000")") + "</AdaptationSet>"));
    const auto info = analyze_ok("/a.mpd");
    ASSERT_EQ(info.audio_tracks.size(), 2u);
    EXPECT_EQ(info.audio_tracks[0].id, "good");
    EXPECT_EQ(plan_ok("/a.mpd", {"v", std::nullopt, core::OutputFormat::original}).audio_id,
              "good");

    // The one audio representation cannot be used, so the plan goes ahead without sound, just as
    // for a manifest that has no audio.
    server_.put("/b.mpd", mpd(R"(<AdaptationSet mimeType="video/mp4">)" + rep("v", "") +
                              R"(</AdaptationSet><AdaptationSet mimeType="audio/mp4">)" +
                              rep("x", "", false) + "</AdaptationSet>"));
    EXPECT_EQ(plan_ok("/b.mpd", {"v", std::nullopt, core::OutputFormat::original}),
              (core::DashPlan{server_.url("/b.mpd"), "v", std::nullopt, {}, std::nullopt}));
}

// A packager's manifest with the same Representation ids in an English and a
// Spanish AdaptationSet: every variant and track gets an id of its own (the
// ids that are unique stay as written), and each plan names the very
// representation chosen.
TEST_F(DashProviderTest, IdsRepeatedAcrossSetsAreToldApart) {
    server_.put("/langs/manifest.mpd", testing::dash_fixture("maat_vtt_segmentTemplate.mpd"));
    const auto info = analyze_ok("/langs/manifest.mpd");
    std::vector<std::string> variants;
    for (const auto& v : info.variants)
        variants.push_back(v.id);
    // 720 and 482 occur once and keep their ids. The audio ids occur in two sets and get the set's
    // place in the Period, so 125000 becomes 125000@1 and 125000@2. Equal bitrates stay in
    // document order.
    EXPECT_EQ(variants, (std::vector<std::string>{"720", "482", "125000@1", "125000@2", "63000@1",
                                                  "63000@2"}));
    std::vector<std::pair<std::string, std::optional<std::string>>> tracks;
    for (const auto& t : info.audio_tracks)
        tracks.emplace_back(t.id, t.language);
    // The language shows that each qualified id is tied to the right set: @1 is the English one
    // and @2 the Spanish one.
    EXPECT_EQ(tracks,
              (decltype(tracks){
                  {"125000@1", "en"}, {"125000@2", "es"}, {"63000@1", "en"}, {"63000@2", "es"}}));

    using core::OutputFormat;
    const std::string url = server_.url("/langs/manifest.mpd");
    // The plan carries the qualified id, not the one written in the manifest, so whoever expands
    // the plan must look the representation up by the same key.
    EXPECT_EQ(plan_ok("/langs/manifest.mpd", {"482", "63000@2", OutputFormat::mkv}),
              (core::DashPlan{url, "482", "63000@2", {}, OutputFormat::mkv}));
    EXPECT_EQ(plan_ok("/langs/manifest.mpd", {"125000@2", std::nullopt, OutputFormat::original}),
              (core::DashPlan{url, std::nullopt, "125000@2", {}, std::nullopt}));
    // The default sound is the best of the first set.
    EXPECT_EQ(
        plan_ok("/langs/manifest.mpd", {"720", std::nullopt, OutputFormat::original}).audio_id,
        "125000@1");

    // A choice made on an id as written names no one representation: it is
    // refused, never guessed.
    const std::pair<core::Selection, const char*> refused[] = {
        {{"63000", std::nullopt, OutputFormat::original},
         "В DASH-манифесте несколько представлений «63000» - проанализируйте ссылку заново"},
        {{"482", "125000", OutputFormat::original},
         "В DASH-манифесте несколько представлений «125000» - проанализируйте ссылку заново"},
    };
    for (const auto& [selection, message] : refused) {
        // The id does occur in the manifest, so the message speaks of several representations and
        // not of one that was not found.
        auto r = plan("/langs/manifest.mpd", selection);
        ASSERT_FALSE(r) << message;
        EXPECT_EQ(parse_message(r.error()), message);
    }
}

// Neighbouring shapes of a repeated id: video sets (qualified by the set's own
// id where it has one, else by its place in the Period), a set whose copy does
// not expand, one id twice in one set, and a qualified id that the manifest
// already uses.
TEST_F(DashProviderTest, RepeatedIdsInOtherShapes) {
    const auto set = [](const std::string& attrs, const std::string& reps) {
        return "<AdaptationSet " + attrs + ">" + reps + "</AdaptationSet>";
    };
    const std::string audio = R"(mimeType="audio/mp4" codecs="mp4a.40.2")";
    struct Case {
        const char* name;
        std::string sets;
        std::vector<std::string> variants;
        std::vector<std::string> tracks;
    };
    const Case cases[] = {
        {"video sets",
         set(R"(id="avc" mimeType="video/mp4" codecs="avc1.640028")",
             rep("1080", R"(height="1080" bandwidth="5000000")") +
                 rep("720", R"(height="720" bandwidth="2500000")")) +
             set(R"(mimeType="video/mp4" codecs="hvc1.1.6.L120.90")",
                 rep("1080", R"(height="1080" bandwidth="3000000")") +
                     rep("720", R"(height="720" bandwidth="1500000")")),
         {"1080@avc", "1080@2", "720@avc", "720@2"},
         {}},
        {"a copy that does not expand",
         set(audio + R"( lang="en")", rep("a", "", false)) +
             set(audio + R"( lang="es")", rep("a", "")),
         {"a@2"},
         {"a@2"}},
        {"twice in one set",
         set(audio, rep("a", R"(bandwidth="128000")") + rep("a", R"(bandwidth="64000")")),
         {"a@1", "a@1.2"},
         {"a@1", "a@1.2"}},
        {"a qualified id already used",
         set(audio, rep("a", R"(bandwidth="128000")")) +
             set(audio, rep("a", R"(bandwidth="96000")")) +
             set(audio, rep("a@2", R"(bandwidth="64000")")),
         {"a@1", "a@2.2", "a@2"},
         {"a@1", "a@2.2", "a@2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.put("/r.mpd", mpd(c.sets));
        const auto info = analyze_ok("/r.mpd");
        std::vector<std::string> variants;
        for (const auto& v : info.variants)
            variants.push_back(v.id);
        EXPECT_EQ(variants, c.variants);
        std::vector<std::string> tracks;
        for (const auto& t : info.audio_tracks)
            tracks.push_back(t.id);
        EXPECT_EQ(tracks, c.tracks);
        // Each offered id plans as itself.
        for (const auto& id : c.variants) {
            const auto p = plan_ok("/r.mpd", {id, std::nullopt, core::OutputFormat::original});
            // A video variant comes back in video_id and an audio one in audio_id. These manifests
            // have no set of the other kind, so whichever field is filled must be the id that was
            // asked for.
            EXPECT_EQ(p.video_id.value_or(p.audio_id.value_or("")), id);
        }
    }
}

TEST_F(DashProviderTest, HeadersAndRefererReachTheServerAndThePlan) {
    server_.put("/ladder.mpd", kLadder);
    // The page goes in its own field, not among the headers, so the Referer header checked below
    // has to be made from it.
    core::AnalysisRequest request{test_url(server_.url("/ladder.mpd")),
                                  {{"X-Token", "abc"}},
                                  test_url("https://page.example/watch")};
    auto info = provider_.analyze(request, "UA", {});
    ASSERT_TRUE(info) << info.error().text();
    const auto seen = server_.last_headers();
    EXPECT_EQ(seen.find("X-Token")->second, "abc");
    EXPECT_EQ(seen.find("Referer")->second, "https://page.example/watch");
    auto p =
        provider_.plan(*info, {"a64", std::nullopt, core::OutputFormat::original}, request, {});
    ASSERT_TRUE(p);
    // The plan carries the Referer as one more header after the given ones, so the download can
    // send the same set without knowing the page.
    EXPECT_EQ(std::get<core::DashPlan>(*p).headers,
              (core::Headers{{"X-Token", "abc"}, {"Referer", "https://page.example/watch"}}));
}

TEST_F(DashProviderTest, SegmentsResolveAgainstTheAddressAfterRedirects) {
    // A second server means another port, so a segment address resolved against the first address
    // would differ in host part as well as in directory.
    ManifestServer other;
    other.put("/deep/dir/m.mpd",
              mpd(R"(<AdaptationSet mimeType="video/mp4">)" + rep("v", "") + "</AdaptationSet>"));
    rurov::testing::HttpServer redirector;
    // The handler refers to `other`, which is declared earlier and therefore outlives this server.
    redirector.server().Get("/start.mpd", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(other.url("/deep/dir/m.mpd"));
    });
    redirector.start();
    auto manifest = fetch_mpd(http_, request_for(redirector.url("/start.mpd")), "UA");
    ASSERT_TRUE(manifest) << manifest.error().text();
    auto segments = expand_segments(*manifest, "v");
    ASSERT_TRUE(segments);
    // The base is the manifest's final address, /deep/dir/m.mpd. The pattern
    // $RepresentationID$/$Number$.m4s gives v/1.m4s, since numbering starts at 1 when the template
    // has no startNumber.
    EXPECT_EQ(segments->media_segments.href(0), other.url("/deep/dir/v/1.m4s"));
}

TEST_F(DashProviderTest, DirectFileProviderHandsDashAnswersOver) {
    // The path has no .mpd ending, so the answer's content type is what reveals the manifest, and
    // the charset after it must not get in the way.
    server_.put("/stream", kLadder, "application/dash+xml; charset=utf-8");
    // The direct-file provider receives the DASH handling from outside through dash_handover().
    HttpProvider direct(local_http(), dash_handover());
    const auto request = request_for(server_.url("/stream"));
    auto info = direct.analyze(request, "UA", {});
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->provider, "dash");
    // Three video and two audio variants, the same as from the DASH provider itself; the text set
    // is left out here too.
    EXPECT_EQ(info->variants.size(), 5u);

    // Planning a "dash" description through the direct-file provider reaches the DASH plan.
    core::Selection selection{"v6", std::nullopt, core::OutputFormat::original};
    // This time the real description is handed over: its provider name "dash" is what tells the
    // direct-file provider where to send the request.
    auto via_direct = direct.plan(*info, selection, request, {});
    ASSERT_TRUE(via_direct) << via_direct.error().text();
    EXPECT_EQ(std::get<core::DashPlan>(*via_direct),
              (core::DashPlan{server_.url("/stream"), "v6", "a128", {}, core::OutputFormat::mp4}));
}

}  // namespace
}  // namespace rurov::providers
