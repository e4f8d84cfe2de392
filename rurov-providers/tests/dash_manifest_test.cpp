// Reading manifests into DashManifest: checks, durations, base URLs, DRM,
// inheritance, kinds.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dash_test_util.hpp"
#include "rurov/providers/dash_manifest.hpp"
#include "rurov/providers/dash_segments.hpp"

namespace rurov::providers {
namespace {

using testing::is_unsupported;
using testing::parse_message;
using testing::test_url;

// The query matters in two ways: a representation without a BaseURL keeps this URL whole, query
// included, while an address resolved against it loses both "manifest.mpd" and the query.
const url::Url kManifestUrl = test_url("https://media.example/show/ep1/manifest.mpd?token=1");

// For manifests that must parse. It returns a value, so it records a failure with EXPECT and hands
// back an empty manifest instead of stopping the test.
DashManifest parse_ok(const std::string& text) {
    auto r = parse_mpd(kManifestUrl, text);
    EXPECT_TRUE(r.has_value()) << (r ? "" : parse_message(r.error()));
    return r.value_or(DashManifest{});
}

// For manifests that must be refused. If one parses after all, the empty string returned matches
// none of the expected messages, so the caller's comparison fails as well.
std::string parse_failure(const std::string& text) {
    auto r = parse_mpd(kManifestUrl, text);
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : parse_message(r.error());
}

// Wraps the content without adding any whitespace, because some tests expect exact columns:
// "<MPD><Period>" takes 13 characters, so the content starts at column 14. Attributes for the MPD
// must bring their own leading space.
std::string one_period(const std::string& period_content, const std::string& mpd_attrs = "") {
    return "<MPD" + mpd_attrs + "><Period>" + period_content + "</Period></MPD>";
}

// A small set that parses, with no segment information and no BaseURL, for tests where the content
// of the Period does not matter.
const std::string kRep =
    R"(<AdaptationSet mimeType="video/mp4"><Representation id="v"/></AdaptationSet>)";

TEST(DashManifest, RootAndReadingFailures) {
    EXPECT_EQ(parse_failure("<html><body>hi</body></html>"),
              "Это не DASH-манифест: нет корневого элемента MPD");
    // The text holds "<dash:MPD" but no "<MPD", so a prefixed root is refused even though its
    // namespace is the right one.
    EXPECT_EQ(
        parse_failure(R"(<dash:MPD xmlns:dash="urn:mpeg:dash:schema:mpd:2011"><dash:Period>)" +
                      kRep + "</dash:Period></dash:MPD>"),
        "Это не DASH-манифест: нет корневого элемента MPD");
    // Any root is read once "<MPD" stands somewhere.
    EXPECT_EQ(parse_failure("<!-- <MPD --><Root/>"), "Это не DASH-манифест: нет Period");
    // The element is the first thing in the Period, hence column 14. The range in the message is
    // that of an unsigned 32-bit number, and a bad attribute fails the whole manifest instead of
    // being skipped.
    EXPECT_EQ(
        parse_failure(one_period(R"(<AdaptationSet width="x"/>)")),
        R"(Это не DASH-манифест: элемент AdaptationSet (строка 1, столбец 14), атрибут width: значение "x" - не целое число от 0 до 4294967295)");
    // The opening AdaptationSet tag takes 15 characters from column 14, which puts the
    // Representation at column 29.
    EXPECT_EQ(
        parse_failure(one_period("<AdaptationSet><Representation/></AdaptationSet>")),
        "Это не DASH-манифест: элемент Representation (строка 1, столбец 29): нет атрибута id");
    // A set without representations and a Period without sets end in the same message.
    EXPECT_EQ(parse_failure(one_period("<AdaptationSet/>")),
              "Это не DASH-манифест: нет Representation");
    EXPECT_EQ(parse_failure(one_period("")), "Это не DASH-манифест: нет Representation");
}

TEST(DashManifest, LiveAndMultiPeriodAreUnsupported) {
    // Neither text has exactly one Period, yet both get the live-stream answer, so the type must
    // be checked before the Periods are counted.
    for (const char* text :
         {R"(<MPD type="dynamic"/>)", R"(<MPD type="dynamic"><Period/><Period/></MPD>)"}) {
        auto r = parse_mpd(kManifestUrl, text);
        ASSERT_FALSE(r);
        EXPECT_TRUE(is_unsupported(r.error(),
                                   "Это прямая трансляция - RUROV пока скачивает только записи",
                                   {"MPD type=\"dynamic\""}));
    }
    // The type is compared exactly, with no trimming or case folding, so these two values do not
    // count as live and the manifest is read as a recording.
    EXPECT_EQ(parse_ok(one_period(kRep, R"( type="Dynamic")")).representations.size(), 1u);
    EXPECT_EQ(parse_ok(one_period(kRep, R"( type=" dynamic")")).representations.size(), 1u);

    // Empty Periods are counted too: only the first has content, and the detail still says 3.
    auto r = parse_mpd(kManifestUrl, "<MPD><Period>" + kRep + "</Period><Period/><Period/></MPD>");
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_unsupported(
        r.error(), "DASH из нескольких частей (Period) пока не поддерживается", {"Period: 3"}));
}

TEST(DashManifest, IsoDurations) {
    // An empty secs means the text must not be read as a duration, which is different from a
    // duration of 0.
    struct Case {
        const char* text;
        std::optional<double> secs;
    };
    // P1DT1H1M1S is 86400 + 3600 + 60 + 1 = 90061. A repeated unit adds up, so PT1M1M is 120. M
    // means months before the T and minutes after it, which is why P1M is refused. Outer
    // whitespace is ignored, designators must be upper case, and a number needs a digit on at
    // least one side of its point.
    const Case cases[] = {
        {"PT10.5S", 10.5},
        {"P1DT1H1M1S", 90061},
        {"P1DT2H", 93600},
        {"PT1H30M", 5400},
        {"PT0.5S", 0.5},
        {"P", 0},
        {"PT", 0},
        {"P0D", 0},
        {"PT1M1M", 120},
        {" PT1S\n", 1},
        {"PT1.S", 1},
        {"PT.5S", 0.5},
        {"PT5", {}},
        {"PT1..5S", {}},
        {"PT.S", {}},
        {"PT1Y", {}},
        {"P1Y", {}},
        {"P1M", {}},
        {"P1W", {}},
        {"-PT5S", {}},
        {"PT1,5S", {}},
        {"PT1e3S", {}},
        {"pt1s", {}},
        {"", {}},
        {"PT1s", {}},
        // Packagers write zero years and months; any other count has no
        // fixed length in seconds.
        {"P0Y0M0DT0H0M16S", 16},
        {"P0Y0M0DT0H3M30.000S", 210},
        {"P0Y", 0},
        {"P00.0Y0M1D", 86400},
        {"P0M0Y", 0},
        {"P0Y1M", {}},
        {"P1Y0M", {}},
        {"P0.5M", {}},
        {"PT0Y", {}},
        {"P0YT", 0},
        {"PY", {}},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports all the rows that fail.
    for (const auto& c : cases)
        EXPECT_EQ(parse_iso_duration(c.text), c.secs) << c.text;
}

// How far a representation's media clock runs ahead of the presentation:
// presentationTimeOffset over timescale, from the kind of element that gives
// its segments, each attribute from the innermost level that states it.
TEST(DashManifest, ClockOffsetFromTheSegmentsElement) {
    // The two fragments stand at different levels of the same manifest, so a row can split the
    // offset and the timescale between the set and the representation.
    struct Case {
        const char* what;
        std::string adaptation;  // inside the AdaptationSet, before the Representation
        std::string rep;         // inside the Representation
        double offset;
    };
    // The offsets come out as 2500 / 1000 = 2.5, 96000 / 48000 = 2, 40 / 10 = 4 and 3000 / 1000 =
    // 3. In the fourth row the inner 40 replaces the outer 5 while the timescale of 10 is still
    // inherited. Without a timescale the divisor is 1, so 7 stays 7.
    const Case cases[] = {
        {"none", "", R"(<SegmentTemplate media="$Number$.m4s" timescale="90000"/>)", 0},
        {"template, merged", R"(<SegmentTemplate timescale="1000" presentationTimeOffset="2500"/>)",
         R"(<SegmentTemplate media="$Number$.m4s"/>)", 2.5},
        {"list, timescale from outside",
         R"(<SegmentList timescale="48000"><SegmentURL media="o.m4s"/></SegmentList>)",
         R"(<SegmentList presentationTimeOffset="96000"><SegmentURL media="a.m4s"/></SegmentList>)",
         2},
        {"list, inner over outer", R"(<SegmentList timescale="10" presentationTimeOffset="5"/>)",
         R"(<SegmentList presentationTimeOffset="40"><SegmentURL media="a.m4s"/></SegmentList>)",
         4},
        {"base, offset from outside", R"(<SegmentBase presentationTimeOffset="3000"/>)",
         R"(<BaseURL>a.mp4</BaseURL><SegmentBase timescale="1000" indexRange="0-99"/>)", 3},
        {"an offset without a timescale counts in seconds", "",
         R"(<SegmentBase presentationTimeOffset="7"/>)", 7},
    };
    for (const Case& c : cases) {
        // The set's fragment must come before the Representation and the other one inside it, so
        // that they act as outer and inner level.
        const DashManifest m = parse_ok(one_period(R"(<AdaptationSet mimeType="audio/mp4">)" +
                                                   c.adaptation + R"(<Representation id="a">)" +
                                                   c.rep + "</Representation></AdaptationSet>"));
        ASSERT_EQ(m.representations.size(), 1u) << c.what;
        EXPECT_DOUBLE_EQ(m.representations[0].clock_offset, c.offset) << c.what;
    }
}

TEST(DashManifest, DurationFallsBackFromPeriodToMpd) {
    // Builds a manifest with the given attributes on the MPD and on the Period and returns only
    // the duration that was settled on.
    auto with = [&](const std::string& mpd_attr, const std::string& period_attr) {
        return parse_ok("<MPD " + mpd_attr + "><Period " + period_attr + ">" + kRep +
                        "</Period></MPD>")
            .duration_secs;
    };
    EXPECT_EQ(with(R"(mediaPresentationDuration="PT20S")", R"(duration="PT10S")"), 10.0);
    // A Period duration that cannot be read, here one year or a negative value, counts as not
    // given, so the MPD's 20 seconds apply.
    EXPECT_EQ(with(R"(mediaPresentationDuration="PT20S")", R"(duration="PT1Y")"), 20.0);
    EXPECT_EQ(with(R"(mediaPresentationDuration="PT20S")", R"(duration="-PT5S")"), 20.0);
    // Unreadable durations on both levels leave the field empty and do not fail the parse.
    EXPECT_EQ(with(R"(mediaPresentationDuration="junk")", R"(duration="junk")"), std::nullopt);
    EXPECT_EQ(with("", ""), std::nullopt);
}

TEST(DashManifest, DurationAsPackagersWriteItIsRead) {
    // Returns the whole manifest, because these checks need the duration and the unread text
    // together.
    auto read = [&](const std::string& mpd_attr, const std::string& period_attr) {
        return parse_ok("<MPD " + mpd_attr + "><Period " + period_attr + ">" + kRep +
                        "</Period></MPD>");
    };
    const auto zeros = read(R"(mediaPresentationDuration="P0Y0M0DT0H0M16S")", "");
    EXPECT_EQ(zeros.duration_secs, 16.0);
    // Once a duration has been read there is no unread text to report.
    EXPECT_FALSE(zeros.unread_duration);
    // One that does not read is kept as written (the Period's first) for the refusal.
    const auto yearly = read(R"(mediaPresentationDuration="P1Y")", R"(duration=" P0Y2M ")");
    EXPECT_EQ(yearly.duration_secs, std::nullopt);
    EXPECT_EQ(yearly.unread_duration, "P0Y2M");
    EXPECT_EQ(read(R"(mediaPresentationDuration="P2Y")", "").unread_duration, "P2Y");
    // With no duration written at all the unread text stays empty too, so a missing duration can
    // be told from an unreadable one.
    EXPECT_EQ(read("", "").unread_duration, std::nullopt);
}

TEST(DashManifest, BaseUrlsNestAndOnlyTheFirstOfALevelCounts) {
    const auto m = parse_ok(
        R"(<MPD><BaseURL>https://cdn.example/a/b/</BaseURL><BaseURL>https://other/</BaseURL>
      <Period><BaseURL>p/</BaseURL>
        <AdaptationSet mimeType="video/mp4"><BaseURL> set/ </BaseURL>
          <Representation id="a"><BaseURL>video/</BaseURL></Representation>
          <Representation id="b"><BaseURL>   </BaseURL></Representation>
          <Representation id="c"><BaseURL>/root/x.mp4</BaseURL></Representation>
        </AdaptationSet>
      </Period></MPD>)");
    ASSERT_EQ(m.representations.size(), 3u);
    EXPECT_EQ(m.representations[0].base_url.href(), "https://cdn.example/a/b/p/set/video/");
    EXPECT_EQ(m.representations[1].base_url.href(), "https://cdn.example/a/b/p/set/");
    EXPECT_EQ(m.representations[2].base_url.href(), "https://cdn.example/root/x.mp4");
    // The flag also holds for "b", whose own BaseURL is blank, because the levels above it have
    // text.
    for (const auto& r : m.representations)
        EXPECT_TRUE(r.has_base_url);

    const auto plain = parse_ok(one_period(kRep));
    // Without any BaseURL the base is the manifest's own URL, unchanged down to the query, and
    // only the flag tells this case apart.
    EXPECT_EQ(plain.representations[0].base_url, kManifestUrl);
    EXPECT_FALSE(plain.representations[0].has_base_url);
    // A blank first BaseURL with text in a second one still counts as text.
    const auto second = parse_ok(one_period(
        R"(<AdaptationSet><BaseURL> </BaseURL><BaseURL>x/</BaseURL><Representation id="v"/></AdaptationSet>)"));
    // The address and the flag follow different rules: the blank first element decides the
    // address, so it stays the manifest's, while the text in the second is enough to set the flag.
    EXPECT_EQ(second.representations[0].base_url, kManifestUrl);
    EXPECT_TRUE(second.representations[0].has_base_url);

    // A base that does not parse as a URL fails the whole manifest at once, without waiting for an
    // expansion. The message quotes the text so that the reader can find it.
    EXPECT_EQ(
        parse_failure("<MPD><BaseURL>http://[::1/</BaseURL><Period>" + kRep + "</Period></MPD>"),
        "Это не DASH-манифест: BaseURL «http://[::1/»: неверный адрес IPv6");
    // The quoted address has lost its outer spaces, so trimming comes before parsing. The port is
    // refused because port numbers end at 65535.
    EXPECT_EQ(
        parse_failure(one_period(
            R"(<AdaptationSet><Representation id="v"><BaseURL> http://h:99999/ </BaseURL></Representation></AdaptationSet>)")),
        "Это не DASH-манифест: BaseURL «http://h:99999/»: неверный номер порта");
}

TEST(DashManifest, DrmComesFromTheFirstElementWithProtection) {
    // Written in upper case on purpose: the scheme must be recognised whatever the case of its
    // letters.
    const std::string widevine = "urn:uuid:EDEF8BA9-79D6-4ACE-A3C8-27DCD51D21ED";
    auto drm_of = [&](const std::string& period) { return parse_ok(one_period(period)).drm; };
    // No protection gives an empty value, which must stay distinct from DrmSystem::unknown,
    // meaning protected by a system that was not recognised.
    EXPECT_EQ(drm_of(kRep), std::nullopt);
    // The first set carries only the general marker, and it settles the answer as unknown; the
    // Widevine scheme in the second set is not consulted.
    EXPECT_EQ(
        drm_of(
            R"(<AdaptationSet><ContentProtection schemeIdUri="urn:mpeg:dash:mp4protection:2011"/><Representation id="a"/></AdaptationSet>
                       <AdaptationSet><ContentProtection schemeIdUri=")" +
            widevine + R"("/><Representation id="b"/></AdaptationSet>)"),
        core::DrmSystem::unknown);
    // Protection is also found on the Representation when the set has none, and spaces around the
    // scheme do not matter.
    EXPECT_EQ(drm_of(R"(<AdaptationSet><Representation id="a"><ContentProtection schemeIdUri=" )" +
                     widevine + R"( "/></Representation></AdaptationSet>)"),
              core::DrmSystem::widevine);
    // Within one element the whole list is searched: the first entry has no scheme, and the second
    // gives PlayReady.
    EXPECT_EQ(
        drm_of(
            R"(<AdaptationSet><ContentProtection/><ContentProtection schemeIdUri="urn:uuid:9a04f079-9840-4286-ab92-e65be0885f95"/><Representation id="a"/></AdaptationSet>)"),
        core::DrmSystem::play_ready);
    EXPECT_EQ(
        drm_of(
            R"(<AdaptationSet><ContentProtection schemeIdUri="urn:uuid:94ce86fb-07ff-4f43-adb8-93d2fa968ca2"/><Representation id="a"/></AdaptationSet>)"),
        core::DrmSystem::fair_play);
    // An entry without any scheme still marks the content as protected.
    EXPECT_EQ(
        drm_of(R"(<AdaptationSet><ContentProtection/><Representation id="a"/></AdaptationSet>)"),
        core::DrmSystem::unknown);
}

TEST(DashManifest, RepresentationsInheritFromTheirAdaptationSet) {
    // The set's contentType contradicts its mimeType on purpose, to show which of the two decides
    // the kind.
    const auto m = parse_ok(one_period(R"(
      <AdaptationSet mimeType="video/mp4" codecs="avc1.4d401f" width="1280" height="720" lang="en" contentType="audio">
        <Representation id="a" bandwidth="100"/>
        <Representation id="b" width="640" codecs="" mimeType="Video/WebM "/>
      </AdaptationSet>)"));
    ASSERT_EQ(m.representations.size(), 2u);
    const auto& a = m.representations[0];
    // Bandwidth is read from the representation; where it is not written, as for "b", it is 0
    // rather than empty.
    EXPECT_EQ(a.bandwidth, 100u);
    EXPECT_EQ(a.width, 1280u);
    EXPECT_EQ(a.height, 720u);
    EXPECT_EQ(a.codecs, "avc1.4d401f");
    EXPECT_EQ(a.mime_type, "video/mp4");
    EXPECT_EQ(a.lang, "en");
    // The inherited mimeType wins over contentType="audio".
    EXPECT_EQ(a.kind, ContentKind::video);
    const auto& b = m.representations[1];
    EXPECT_EQ(b.bandwidth, 0u);
    EXPECT_EQ(b.width, 640u);
    EXPECT_EQ(b.height, 720u);
    // An attribute written as empty is still written, so it replaces the set's value instead of
    // inheriting it.
    EXPECT_EQ(b.codecs, "");
    // The text is kept exactly as written, with its capitals and trailing space; only working out
    // the kind ignores them.
    EXPECT_EQ(b.mime_type, "Video/WebM ");
    EXPECT_EQ(b.kind, ContentKind::video);
}

TEST(DashManifest, Kinds) {
    // The attributes go on the set and on the representation, so a row can also test which level
    // wins.
    struct Case {
        const char* adaptation_attrs;
        const char* rep_attrs;
        ContentKind kind;
    };
    // A written mimeType, even an empty one, keeps contentType from being used: mimeType="" with
    // contentType="video" stays unknown. Without a mimeType, contentType in any case wins over
    // codecs, so "Audio" beats avc1. Codecs are compared without regard to case, and a list that
    // holds both video and audio counts as video. The last row shows the representation's mimeType
    // replacing the set's.
    const Case cases[] = {
        {R"(contentType="text" mimeType="application/mp4" codecs="stpp")", "",
         ContentKind::unknown},
        {R"(mimeType="application/ttml+xml")", "", ContentKind::text},
        {R"(mimeType="text/vtt")", "", ContentKind::text},
        {R"(mimeType="application/x-vtt")", "", ContentKind::text},
        {"", R"(codecs="opus")", ContentKind::audio},
        {"", R"(codecs="avc1.64001f,mp4a.40.2")", ContentKind::video},
        {"", R"(codecs="EC-3")", ContentKind::audio},
        {"", R"(codecs="fLaC")", ContentKind::audio},
        {"", R"(codecs="vp09.00.10.08")", ContentKind::video},
        {"", R"(codecs="wvtt")", ContentKind::unknown},
        {R"(contentType="Audio")", R"(codecs="avc1")", ContentKind::audio},
        {R"(mimeType="" contentType="audio")", R"(codecs="mp4a")", ContentKind::audio},
        {R"(mimeType="" contentType="video")", "", ContentKind::unknown},
        {R"(mimeType="audio/mp4")", R"(mimeType="VIDEO/mp4")", ContentKind::video},
    };
    for (const auto& c : cases) {
        const auto m =
            parse_ok(one_period(std::string("<AdaptationSet ") + c.adaptation_attrs +
                                "><Representation id=\"r\" " + c.rep_attrs + "/></AdaptationSet>"));
        // Uses at() because a failed parse gives an empty manifest here: it throws, which gtest
        // reports as a failure, where [] would read past the end.
        EXPECT_EQ(m.representations.at(0).kind, c.kind)
            << c.adaptation_attrs << " / " << c.rep_attrs;
    }
}

TEST(DashManifest, SegmentSources) {
    // Templates stand at three levels and lists at three levels, so each representation shows both
    // how templates merge and which kind of source wins.
    const auto m = parse_ok(one_period(R"(
      <SegmentTemplate timescale="1000" duration="2000" media="p-$Number$.m4s"/>
      <SegmentList><SegmentURL media="period.mp4"/></SegmentList>
      <AdaptationSet mimeType="video/mp4">
        <SegmentTemplate media="a-$Number$.m4s" startNumber="5"><SegmentTimeline><S d="1"/></SegmentTimeline></SegmentTemplate>
        <Representation id="inherits"/>
        <Representation id="own"><SegmentTemplate initialization="i.mp4"/><SegmentList/></Representation>
        <Representation id="own-timeline"><SegmentTemplate><SegmentTimeline><S d="7"/></SegmentTimeline></SegmentTemplate></Representation>
      </AdaptationSet>
      <AdaptationSet mimeType="audio/mp4">
        <SegmentList><SegmentURL media="set.mp4"/></SegmentList>
        <Representation id="list"><SegmentList><Initialization sourceURL="i"/></SegmentList></Representation>
      </AdaptationSet>)"));
    ASSERT_EQ(m.representations.size(), 4u);
    // std::get throws if the variant holds another kind of source, so it also checks that a
    // template was chosen.
    const auto& inherits = std::get<XTemplate>(m.representations[0].segments);
    // Merged from two levels: media, the start number and the timeline come from the set, while
    // the timescale and the duration, which the set does not state, come from the Period.
    EXPECT_EQ(inherits.media, "a-$Number$.m4s");
    EXPECT_EQ(inherits.timescale, 1000u);
    EXPECT_EQ(inherits.duration, 2000u);
    EXPECT_EQ(inherits.start_number, 5u);
    EXPECT_EQ(inherits.segment_timeline->s.at(0).d, 1u);
    // Its own template adds only the initialization and inherits the rest. The empty SegmentList
    // beside it has no effect, because a template goes ahead of a list.
    const auto& own = std::get<XTemplate>(m.representations[1].segments);
    EXPECT_EQ(own.initialization, "i.mp4");
    EXPECT_EQ(own.media, "a-$Number$.m4s");
    EXPECT_EQ(own.timescale, 1000u);
    // A timeline is replaced as a whole by the inner one: entry 0 is 7, not the set's 1.
    EXPECT_EQ(std::get<XTemplate>(m.representations[2].segments).segment_timeline->s.at(0).d, 7u);
    // Templates reach the second set from the Period, ahead of any list.
    EXPECT_TRUE(std::holds_alternative<XTemplate>(m.representations[3].segments));

    // No usable template stands at any level here, so lists are chosen and their rule can be seen:
    // the innermost list is taken whole, unlike templates, which merge attribute by attribute.
    const auto lists = parse_ok(one_period(R"(
      <SegmentList><SegmentURL media="period.mp4"/></SegmentList>
      <AdaptationSet><Representation id="p"/></AdaptationSet>
      <AdaptationSet><SegmentList><SegmentURL media="set.mp4"/></SegmentList>
        <Representation id="s"/><Representation id="r"><SegmentList><Initialization sourceURL="i"/></SegmentList></Representation>
      </AdaptationSet>
      <AdaptationSet><SegmentTemplate xsi:nil="true" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"/>
        <Representation id="nil"/></AdaptationSet>)"));
    EXPECT_EQ(std::get<XList>(lists.representations[0].segments).segment_urls.at(0).media,
              "period.mp4");
    EXPECT_EQ(std::get<XList>(lists.representations[1].segments).segment_urls.at(0).media,
              "set.mp4");
    // Its own list has an initialization but no segments, and the set's segments are not borrowed
    // to fill the gap.
    const auto& taken_whole = std::get<XList>(lists.representations[2].segments);
    EXPECT_TRUE(taken_whole.segment_urls.empty());
    EXPECT_EQ(taken_whole.initialization->source_url, "i");
    // An element marked xsi:nil="true" counts as absent, so this set falls back to the Period's
    // list instead of getting an empty template.
    EXPECT_TRUE(std::holds_alternative<XList>(lists.representations[3].segments));

    // With no segment element at any level the variant stays at std::monostate and parsing still
    // succeeds.
    const auto none = parse_ok(one_period(kRep));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(none.representations[0].segments));
}

// Ids repeated across AdaptationSets, whatever gives the segments (a list, a
// single file with or without a SegmentBase): each representation is reached
// by the id its set qualifies (by the set's own id where it has one, else by
// its place in the Period) and expands to its own addresses. Repeats across
// Periods do not arise: a manifest of several is declined as a whole.
TEST(DashManifest, RepeatedIdsAreQualifiedByTheirSet) {
    // The last id of the fourth set is written as "a@4", which is just the key that the repeated
    // "a" of that set would otherwise get.
    const auto m = parse_ok(one_period(
        R"(<AdaptationSet id="avc" mimeType="video/mp4"><SegmentList><SegmentURL media="avc/1.m4s"/></SegmentList><Representation id="hd"/></AdaptationSet>)"
        R"(<AdaptationSet mimeType="video/mp4"><SegmentList><SegmentURL media="hevc/1.m4s"/></SegmentList><Representation id="hd"/></AdaptationSet>)"
        R"(<AdaptationSet mimeType="audio/mp4" lang="en"><Representation id="a"><BaseURL>en.mp4</BaseURL><SegmentBase indexRange="0-99"/></Representation>)"
        R"(<Representation id="a"><BaseURL>en-low.mp4</BaseURL></Representation></AdaptationSet>)"
        R"(<AdaptationSet mimeType="audio/mp4" lang="es"><Representation id="a"><BaseURL>es.mp4</BaseURL></Representation>)"
        R"(<Representation id="a@4"><BaseURL>fr.mp4</BaseURL></Representation></AdaptationSet>)"
        R"(<AdaptationSet mimeType="video/mp4"><Representation id="sd"><BaseURL>sd.mp4</BaseURL></Representation></AdaptationSet>)"));
    std::vector<std::string> keys;
    for (const auto& r : m.representations)
        keys.push_back(r.key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"hd@avc", "hd@2", "a@3", "a@3.2", "a@4.2", "a@4", "sd"}));
    const std::string base = "https://media.example/show/ep1/";
    const std::pair<const char*, std::string> reached[] = {
        {"hd@avc", "avc/1.m4s"}, {"hd@2", "hevc/1.m4s"}, {"a@3", "en.mp4"}, {"a@3.2", "en-low.mp4"},
        {"a@4.2", "es.mp4"},     {"a@4", "fr.mp4"},      {"sd", "sd.mp4"},
    };
    // Looks up each key from the list above and checks the address, since a key that is unique but
    // leads to another representation would pass the first comparison.
    for (const auto& [id, address] : reached) {
        auto s = expand_segments(m, id);
        ASSERT_TRUE(s) << id << ": " << parse_message(s.error());
        // One segment for each: the lists hold a single SegmentURL, and a representation with only
        // a BaseURL is one whole file.
        ASSERT_EQ(s->media_segments.size(), 1u) << id;
        EXPECT_EQ(s->media_segments.href(0), base + address) << id;
    }
    // The ids as written remain ambiguous after qualification, so looking one up is an error
    // instead of a first match.
    for (const std::string id : {"hd", "a"}) {
        auto s = expand_segments(m, id);
        ASSERT_FALSE(s) << id;
        EXPECT_EQ(parse_message(s.error()), "В DASH-манифесте несколько представлений «" + id +
                                                "» - проанализируйте ссылку заново");
    }

    // Both Periods contain the id "v", but the manifest is refused for its Period count.
    auto periods = parse_mpd(
        kManifestUrl, "<MPD><Period>" + kRep + "</Period><Period>" + kRep + "</Period></MPD>");
    ASSERT_FALSE(periods);
    EXPECT_TRUE(is_unsupported(periods.error(),
                               "DASH из нескольких частей (Period) пока не поддерживается",
                               {"Period: 2"}));
}

// However many representations repeat one id, each gets a key of its own;
// a set id that is blank counts as none.
TEST(DashManifest, ManyRepeatsOfOneIdGetKeysOfTheirOwn) {
    // The count is large so that a way of finding free keys that slows down sharply with each
    // repeat would show in the running time.
    std::string reps;
    for (int i = 0; i < 5000; ++i)
        reps += R"(<Representation id="x"><BaseURL>x.mp4</BaseURL></Representation>)";
    const auto m = parse_ok(
        one_period(R"(<AdaptationSet id=" " mimeType="video/mp4">)" + reps + "</AdaptationSet>"));
    ASSERT_EQ(m.representations.size(), 5000u);
    // A set drops duplicates, so its size equals the number of representations only if no key
    // occurs twice.
    std::set<std::string> keys;
    for (const auto& r : m.representations)
        keys.insert(r.key);
    EXPECT_EQ(keys.size(), 5000u);
    // The blank set id is passed over in favour of the set's place, 1. The first representation
    // gets no counter, the second gets .2, and the last of 5000 gets .5000.
    EXPECT_EQ(m.representations.front().key, "x@1");
    EXPECT_EQ(m.representations[1].key, "x@1.2");
    EXPECT_EQ(m.representations.back().key, "x@1.5000");
}

TEST(DashManifest, MergeTemplate) {
    // The initialisers are positional, so they must follow the order of the XTemplate fields. The
    // inner template leaves some fields empty for the outer one to fill.
    XTemplate inner{"m", std::nullopt, 1, std::nullopt, std::nullopt, 3, std::nullopt};
    XTemplate outer{"o", "i", 9, 90, 10, 4, XTimeline{{XS{0, 5, std::nullopt}}}};
    // Two absent templates give an absent one, not an empty template, so "no template at any
    // level" can still be recognised.
    EXPECT_EQ(merge_template(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(merge_template(inner, std::nullopt), inner);
    EXPECT_EQ(merge_template(std::nullopt, outer), outer);
    // The inner "m", 1 and 3 win over "o", 9 and 4; the outer "i", 90, 10 and its timeline fill
    // the fields left empty.
    EXPECT_EQ(merge_template(inner, outer),
              (XTemplate{"m", "i", 1, 90, 10, 3, outer.segment_timeline}));
    // An empty timeline is still a value, so it replaces the outer one, and the entries of the two
    // are not combined.
    inner.segment_timeline = XTimeline{};
    EXPECT_EQ(merge_template(inner, outer)->segment_timeline, XTimeline{});
}

}  // namespace
}  // namespace rurov::providers
