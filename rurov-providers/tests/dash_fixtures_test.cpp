// Hand-written manifests under tests/data/dash.

#include <gtest/gtest.h>

#include <string>

#include "dash_test_util.hpp"
#include "rurov/providers/dash_manifest.hpp"
#include "rurov/providers/dash_segments.hpp"

namespace rurov::providers {
namespace {

using testing::is_unsupported;
using testing::parse_message;
using testing::test_url;

const url::Url kUrl = test_url("https://media.example.com/vod/manifest.mpd");

std::string fixture(const std::string& name) {
    return testing::dash_fixture(name);
}

// Lists the media addresses without the init segment. It returns a value, so it cannot use ASSERT;
// a failed expansion is recorded and gives an empty list, which then also fails the caller's
// comparison.
std::vector<std::string> media_hrefs(const DashManifest& m, const std::string& id) {
    auto s = expand_segments(m, id);
    EXPECT_TRUE(s) << (s ? "" : parse_message(s.error()));
    std::vector<std::string> out;
    if (s) {
        for (std::size_t i = 0; i < s->media_segments.size(); ++i)
            out.push_back(s->media_segments.href(i));
    }
    return out;
}

// Both manifests are refused by parse_mpd itself, so no expansion is attempted.
TEST(DashFixtures, LiveAndMultiPeriodManifestsAreDeclined) {
    auto live = parse_mpd(kUrl, fixture("dynamic.mpd"));
    ASSERT_FALSE(live);
    EXPECT_TRUE(is_unsupported(live.error(),
                               "Это прямая трансляция - RUROV пока скачивает только записи",
                               {"MPD type=\"dynamic\""}));
    auto periods = parse_mpd(kUrl, fixture("periods.mpd"));
    ASSERT_FALSE(periods);
    EXPECT_TRUE(is_unsupported(periods.error(),
                               "DASH из нескольких частей (Period) пока не поддерживается",
                               {"Period: 2"}));
}

// A packager's manifest whose English and Spanish sets use the same
// Representation ids: each representation is reached by the id its set
// qualifies and expands to its own set's addresses ($RepresentationID$ still
// gives the id as written); the id as written names no one representation.
TEST(DashFixtures, RepeatedIdsReachTheirOwnSet) {
    auto m = parse_mpd(kUrl, fixture("maat_vtt_segmentTemplate.mpd"));
    ASSERT_TRUE(m) << parse_message(m.error());
    const std::string base = "https://media.example.com/vod/base/";
    struct Case {
        const char* id;
        std::string folder;
    };
    // An id repeated across sets carries "@" and its set's qualifier, while "482" and "720" occur
    // once and stay bare. The folder shows which set was reached: the second set's addresses have
    // an extra "es/".
    const Case cases[] = {
        {"63000@1", "63000/"},      {"125000@1", "125000/"}, {"63000@2", "63000/es/"},
        {"125000@2", "125000/es/"}, {"482", "482/"},         {"720", "720/"},
    };
    for (const auto& c : cases) {
        // Puts the id into each failure message, since the assertions below do not print it.
        SCOPED_TRACE(c.id);
        auto s = expand_segments(*m, c.id);
        ASSERT_TRUE(s) << parse_message(s.error());
        ASSERT_TRUE(s->init);
        EXPECT_EQ(s->init->url.href(), base + c.folder + "init.m4f");
        // Numbering starts at 0 in this manifest, so the index equals the number in the name and
        // the last of 16 segments is 15.m4f.
        ASSERT_EQ(s->media_segments.size(), 16u);
        EXPECT_EQ(s->media_segments.href(0), base + c.folder + "0.m4f");
        EXPECT_EQ(s->media_segments.href(15), base + c.folder + "15.m4f");
    }
    // A bare repeated id is an error rather than a silent choice of the first set, which could
    // deliver the wrong language.
    for (const std::string id : {"63000", "125000"}) {
        auto s = expand_segments(*m, id);
        ASSERT_FALSE(s) << id;
        EXPECT_EQ(parse_message(s.error()), "В DASH-манифесте несколько представлений «" + id +
                                                "» - проанализируйте ссылку заново");
    }
}

TEST(DashFixtures, ContentProtectionInEitherCase) {
    // Protection does not make parsing fail: the manifest is returned with its drm field filled
    // in.
    auto upper = parse_mpd(kUrl, fixture("drm_upper.mpd"));
    ASSERT_TRUE(upper);
    // The first ContentProtection of the set is the common-encryption marker;
    // the set's list as a whole names Widevine.
    EXPECT_EQ(upper->drm, core::DrmSystem::widevine);
    auto lower = parse_mpd(kUrl, fixture("drm_lower.mpd"));
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->drm, core::DrmSystem::play_ready);
}

TEST(DashFixtures, NestedBaseUrls) {
    auto m = parse_mpd(kUrl, fixture("nested_base.mpd"));
    ASSERT_TRUE(m) << parse_message(m.error());
    ASSERT_EQ(m->representations.size(), 3u);
    // The 720p addresses have one more folder, "hd/", than the 360p ones below, so a base given
    // deeper down extends the outer ones for its own representation only.
    EXPECT_EQ(media_hrefs(*m, "720p"),
              (std::vector<std::string>{
                  "https://cdn.example.net/library/show/ep1/video/hd/720p/seg-0001.m4s",
                  "https://cdn.example.net/library/show/ep1/video/hd/720p/seg-0002.m4s"}));
    // Expanded directly because media_hrefs leaves out the init segment, which must follow the
    // same nested base.
    auto sd = expand_segments(*m, "360p");
    ASSERT_TRUE(sd);
    EXPECT_EQ(sd->init->url.href(), "https://cdn.example.net/library/show/ep1/video/360p/init.mp4");
    EXPECT_EQ(sd->media_segments.href(1),
              "https://cdn.example.net/library/show/ep1/video/360p/seg-0002.m4s");
    // Here the base names another host, which replaces the outer bases instead of extending them,
    // and the whole track is one address.
    EXPECT_EQ(media_hrefs(*m, "en"),
              std::vector<std::string>{"https://audio.example.org/en/track.mp4"});
    EXPECT_EQ(m->representations[2].kind, ContentKind::audio);
}

TEST(DashFixtures, TimelineWithNegativeRepeats) {
    auto m = parse_mpd(kUrl, fixture("timeline_repeat.mpd"));
    ASSERT_TRUE(m);
    std::vector<std::string> expected;
    // The gaps are 2000, 2000, 1000, 1000, 1500 and 1500. A negative repeat count states no number
    // of segments; under DASH it runs up to the next entry's start or the end of the Period, so
    // the expansion must work the count out.
    for (int t : {500, 2500, 4500, 5500, 6500, 8000, 9500}) {
        expected.push_back("https://media.example.com/vod/t-" + std::to_string(t) + ".m4s");
    }
    EXPECT_EQ(media_hrefs(*m, "v"), expected);
}

TEST(DashFixtures, SegmentLimit) {
    auto at_limit = parse_mpd(kUrl, fixture("segments_200000.mpd"));
    ASSERT_TRUE(at_limit);
    // The limit is inclusive: 200000 segments expand, and one more is refused. Numbering starts at
    // 1 here, so index 199999 is named 200000.
    auto segments = expand_segments(*at_limit, "a");
    ASSERT_TRUE(segments);
    EXPECT_EQ(segments->media_segments.size(), 200000u);
    EXPECT_EQ(segments->media_segments.href(199999), "https://media.example.com/vod/a/200000.m4s");

    auto over = parse_mpd(kUrl, fixture("segments_200001.mpd"));
    // Parsing still succeeds above the limit; the count is checked only when a representation is
    // expanded.
    ASSERT_TRUE(over);
    auto refused = expand_segments(*over, "a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(parse_message(refused.error()), "В DASH-манифесте слишком много сегментов");
}

}  // namespace
}  // namespace rurov::providers
