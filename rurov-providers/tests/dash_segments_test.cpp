// Segment expansion: templates, timelines, lists, single files, limits.

#include <gtest/gtest.h>

#include <string>

#include "dash_test_util.hpp"
#include "rurov/providers/dash_segments.hpp"

namespace rurov::providers {
namespace {

using testing::parse_message;
using testing::test_url;

// The defaults are part of the expected strings: the base ends in a slash, so relative names land
// under /v/, and bandwidth 800000 is what $Bandwidth$ prints. has_base_url is not set here even
// though base_url is; a test for a plain file has to set it itself.
DashRepresentation rep(SegmentSource source, std::string base = "https://cdn.example/v/",
                       std::string id = "hd") {
    DashRepresentation r;
    // The copy has to happen before id is moved from on the next line.
    r.key = id;  // a unique id is its own key
    r.id = std::move(id);
    r.bandwidth = 800000;
    r.kind = ContentKind::video;
    r.base_url = test_url(base);
    r.segments = std::move(source);
    return r;
}

// Pass std::nullopt for a manifest that states no length. Duration templates and open-ended
// timeline repeats depend on this value, so the default of 10 s decides many of the expected
// counts below.
DashManifest manifest_of(DashRepresentation r, std::optional<double> duration = 10.0) {
    DashManifest m;
    m.duration_secs = duration;
    m.representations.push_back(std::move(r));
    return m;
}

// Collects addresses through href(i) and not through operator[], which builds a whole DashSegment;
// tests that care about both accessors compare operator[] separately.
std::vector<std::string> hrefs(const DashSegmentList& list) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < list.size(); ++i)
        out.push_back(list.href(i));
    return out;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
// message is recorded and an empty DashSegments goes back, so the caller carries on with no
// segments.
DashSegments expand_ok(const DashManifest& m, std::string_view id = "hd") {
    auto r = expand_segments(m, id);
    EXPECT_TRUE(r.has_value()) << (r ? "" : parse_message(r.error()));
    return r ? std::move(*r) : DashSegments{};
}

// If expansion succeeds unexpectedly, the empty string returned also fails the caller's comparison
// with a message.
std::string expand_error(const DashManifest& m, std::string_view id = "hd") {
    auto r = expand_segments(m, id);
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : parse_message(r.error());
}

// The media name carries both the number and the time, so one address checks both counters. Start
// number and time offset stay unset for the test to fill in.
XTemplate numbered(std::optional<std::uint64_t> timescale, std::optional<std::uint64_t> duration) {
    XTemplate t;
    t.media = "seg-$Number$-$Time$.m4s";
    t.timescale = timescale;
    t.duration = duration;
    return t;
}

// No timescale is set, so one tick is one second and $Time$ values can be compared directly with
// the manifest duration. The start number is unset too.
XTemplate timeline(std::vector<XS> s, std::optional<std::uint64_t> offset = std::nullopt) {
    XTemplate t;
    t.media = "$Time$.m4s";
    t.presentation_time_offset = offset;
    t.segment_timeline = XTimeline{std::move(s)};
    return t;
}

// Builds the addresses that timeline() should give for these start times under the default base of
// rep().
std::vector<std::string> times(std::initializer_list<std::uint64_t> values) {
    std::vector<std::string> out;
    for (auto v : values)
        out.push_back("https://cdn.example/v/" + std::to_string(v) + ".m4s");
    return out;
}

// The count is the duration in ticks divided by the segment length, rounded up: 10 s at timescale
// 1000 is 10000 ticks, and 10000 / 3000 gives 4 segments. The offset 500 shifts each $Time$ but
// does not change the count, so the times are 500, 3500, 6500 and 9500.
TEST(DashSegments, DurationTemplate) {
    auto t = numbered(1000, 3000);
    t.initialization = "init-$RepresentationID$-$Number$-$Time$.mp4";
    t.presentation_time_offset = 500;
    t.start_number = 7;
    const auto s = expand_ok(manifest_of(rep(t), 10.0));
    ASSERT_TRUE(s.init);
    // The initialization name gets the start number 7 but time 0, not the offset 500 that the
    // first media segment gets.
    EXPECT_EQ(s.init->url.href(), "https://cdn.example/v/init-hd-7-0.mp4");
    EXPECT_FALSE(s.init->range);
    EXPECT_EQ(
        hrefs(s.media_segments),
        (std::vector<std::string>{
            "https://cdn.example/v/seg-7-500.m4s", "https://cdn.example/v/seg-8-3500.m4s",
            "https://cdn.example/v/seg-9-6500.m4s", "https://cdn.example/v/seg-10-9500.m4s"}));
    // operator[] has to agree with href(i) for the same index.
    EXPECT_EQ(s.media_segments[1].url.href(), "https://cdn.example/v/seg-8-3500.m4s");
    EXPECT_FALSE(s.media_segments.range(0));

    // Timescale 0 counts as 1, start number 0 stays 0, absent start number is 1.
    auto z = numbered(0, 4);
    // With 9 ticks and segments of 4 the count rounds up to 3, at times 0, 4 and 8.
    z.start_number = 0;
    EXPECT_EQ(hrefs(expand_ok(manifest_of(rep(z), 9.0)).media_segments),
              (std::vector<std::string>{"https://cdn.example/v/seg-0-0.m4s",
                                        "https://cdn.example/v/seg-1-4.m4s",
                                        "https://cdn.example/v/seg-2-8.m4s"}));
    EXPECT_EQ(expand_ok(manifest_of(rep(numbered(std::nullopt, 5)), 5.0)).media_segments.href(0),
              "https://cdn.example/v/seg-1-0.m4s");
    // Half a tick rounds away from zero: 2.5 ticks make 3, so two segments of 2.
    EXPECT_EQ(expand_ok(manifest_of(rep(numbered(2, 2)), 1.25)).media_segments.size(), 2u);
}

// Each case breaks one thing, or two where the order of the checks matters, and compares the whole
// message, so changing the wording or the order of checks in expand_segments shows up here.
TEST(DashSegments, DurationTemplateFailures) {
    XTemplate no_media = numbered(1, 1);
    no_media.media.reset();
    EXPECT_EQ(expand_error(manifest_of(rep(no_media))),
              "Это не DASH-манифест: SegmentTemplate без media");
    EXPECT_EQ(expand_error(manifest_of(rep(numbered(1, std::nullopt)))),
              "Это не DASH-манифест: SegmentTemplate без duration и SegmentTimeline");
    // A duration of zero is treated as a missing one, with the same message; it could not serve as
    // a divisor.
    EXPECT_EQ(expand_error(manifest_of(rep(numbered(1, 0)))),
              "Это не DASH-манифест: SegmentTemplate без duration и SegmentTimeline");
    EXPECT_EQ(expand_error(manifest_of(rep(numbered(1, 1)), std::nullopt)),
              "В DASH-манифесте не указана длительность - нельзя посчитать сегменты");
    // A length the manifest wrote in years or months is named in the refusal.
    auto yearly = manifest_of(rep(numbered(1, 1)), std::nullopt);
    // The unread text matters here because duration_secs is empty; it replaces the general message
    // about a missing duration.
    yearly.unread_duration = "P1Y2M";
    EXPECT_EQ(expand_error(yearly),
              "Длительность «P1Y2M» в DASH-манифесте не переводится в секунды (годы и месяцы "
              "бывают разной длины) - нельзя посчитать сегменты");
    // A repeat of -1 with no later entry runs to the end of the presentation, so a timeline needs
    // the duration as well and gives the same refusal.
    auto yearly_timeline = manifest_of(rep(timeline({XS{0, 10, -1}})), std::nullopt);
    yearly_timeline.unread_duration = "P0Y1M";
    EXPECT_EQ(expand_error(yearly_timeline),
              "Длительность «P0Y1M» в DASH-манифесте не переводится в секунды (годы и месяцы "
              "бывают разной длины) - нельзя посчитать сегменты");
    // A known duration of zero is not a missing one: the count comes out as 0 and the complaint is
    // about having no segments. The negative duration below ends the same way.
    EXPECT_EQ(expand_error(manifest_of(rep(numbered(1, 1)), 0.0)),
              "Это не DASH-манифест: у представления «hd» не получилось ни одного сегмента");
    EXPECT_EQ(expand_error(manifest_of(rep(numbered(1, 1)), -3.0)),
              "Это не DASH-манифест: у представления «hd» не получилось ни одного сегмента");
    // The media check comes before the initialization, which comes before the count.
    XTemplate bad_init = numbered(1, 1);
    // The manifest also has no duration, so getting the format message shows that the
    // initialization is substituted before the segments are counted.
    bad_init.initialization = "$Number%0d$";
    EXPECT_EQ(expand_error(manifest_of(rep(bad_init), std::nullopt)),
              "Это не DASH-манифест: некорректный формат в шаблоне «$Number%0d$»");
    auto big = numbered(1, 1);
    // This is one below the 64-bit maximum. The first two of the three segments could still be
    // numbered, the third would wrap round.
    big.start_number = 18446744073709551614ull;
    EXPECT_EQ(expand_error(manifest_of(rep(big), 3.0)),
              "Это не DASH-манифест: недопустимо большие номера или время сегментов");
    auto late = numbered(1, 10);
    // The three segments would start at this offset plus 0, 10 and 20. The maximum is only 15
    // above the offset, so the third start does not fit.
    late.presentation_time_offset = 18446744073709551600ull;
    EXPECT_EQ(expand_error(manifest_of(rep(late), 30.0)),
              "Это не DASH-манифест: недопустимо большие номера или время сегментов");
}

// Both sides of the limit are checked, for duration templates and for timelines. With duration
// 1e300 and timescale 1000000 the tick count is about 1e306, which a double holds but a 64-bit
// integer does not, so the limit must apply before any such conversion.
TEST(DashSegments, TheTemplateLimitIs200000) {
    EXPECT_EQ(expand_ok(manifest_of(rep(numbered(1, 1)), 200000.0)).media_segments.size(), 200000u);
    EXPECT_EQ(expand_error(manifest_of(rep(numbered(1, 1)), 200001.0)),
              "В DASH-манифесте слишком много сегментов");
    // A huge duration is refused before anything is made.
    EXPECT_EQ(expand_error(manifest_of(rep(numbered(1000000, 1)), 1e300)),
              "В DASH-манифесте слишком много сегментов");

    // The third field counts repeats after the first segment, so 199999 means 200000 segments,
    // exactly the limit.
    EXPECT_EQ(expand_ok(manifest_of(rep(timeline({XS{0, 1, 199999}})))).media_segments.size(),
              200000u);
    // The limit covers the sum over all entries: the second adds one segment to a full 200000.
    EXPECT_EQ(expand_error(manifest_of(
                  rep(timeline({XS{0, 1, 199999}, XS{std::nullopt, 1, std::nullopt}})))),
              "В DASH-манифесте слишком много сегментов");
    // Adding one to this repeat count for the first segment would overflow a signed 64-bit value,
    // so it must be refused without that sum going wrong.
    EXPECT_EQ(expand_error(
                  manifest_of(rep(timeline({XS{0, 1, std::numeric_limits<std::int64_t>::max()}})))),
              "В DASH-манифесте слишком много сегментов");

    XList list;
    // A list is not held to the template limit: its entries are written out in the manifest, and
    // 250000 of them pass.
    list.segment_urls.resize(250000, XSegmentUrl{"s.m4s", std::nullopt});
    EXPECT_EQ(expand_ok(manifest_of(rep(list))).media_segments.size(), 250000u);
}

// The XS fields are start time, duration and repeat count. Any negative repeat means fill up to a
// boundary, so -7 acts like -1, and the number of segments rounds up: from 3 to 13 in steps of 4
// there are 2.5 steps, giving 3 segments at 3, 7 and 11. The boundary is the next entry's start if
// it has one, otherwise the end of the presentation, which is the offset plus the duration.
TEST(DashSegments, Timelines) {
    // The first S without t starts at the offset; later ones continue.
    EXPECT_EQ(hrefs(expand_ok(manifest_of(rep(timeline({XS{{}, 10, 1}, XS{{}, 5, {}}}, 100))))
                        .media_segments),
              times({100, 110, 120}));
    // r = -1 repeats up to the next t.
    EXPECT_EQ(
        hrefs(
            expand_ok(manifest_of(rep(timeline({XS{0, 10, -1}, XS{50, 10, {}}})))).media_segments),
        times({0, 10, 20, 30, 40, 50}));
    // ... or to the end of the presentation (duration 10 s, timescale 1, offset 3: end 13).
    EXPECT_EQ(hrefs(expand_ok(manifest_of(rep(timeline({XS{3, 4, -7}}, 3)))).media_segments),
              times({3, 7, 11}));
    // A next t behind the running time gives nothing for that entry.
    EXPECT_EQ(hrefs(expand_ok(manifest_of(rep(timeline({XS{100, 10, -1}, XS{50, 10, {}}}))))
                        .media_segments),
              times({50}));
    // A t behind the running time is taken as it is.
    EXPECT_EQ(
        hrefs(
            expand_ok(manifest_of(rep(timeline({XS{100, 10, {}}, XS{20, 10, 0}})))).media_segments),
        times({100, 20}));

    EXPECT_EQ(expand_error(manifest_of(rep(timeline({XS{0, 10, -1}})), std::nullopt)),
              "В DASH-манифесте не указана длительность - нельзя посчитать сегменты");
    // One entry of zero length refuses the whole timeline, although the entry before it is valid.
    EXPECT_EQ(expand_error(manifest_of(rep(timeline({XS{0, 10, {}}, XS{{}, 0, {}}})))),
              "Это не DASH-манифест: сегмент нулевой длительности в SegmentTimeline");
    EXPECT_EQ(expand_error(manifest_of(rep(timeline({})))),
              "Это не DASH-манифест: у представления «hd» не получилось ни одного сегмента");
    // The first entry counts 0 and needs no presentation duration.
    EXPECT_EQ(
        hrefs(expand_ok(manifest_of(rep(timeline({XS{50, 10, -1}, XS{50, 1, {}}})), std::nullopt))
                  .media_segments),
        times({50}));
    // The start fits in 64 bits but the end, 10 ticks later, does not. The running time has to
    // hold the end too, so even a single segment is refused.
    EXPECT_EQ(expand_error(manifest_of(rep(timeline({XS{18446744073709551610ull, 10, {}}})))),
              "Это не DASH-манифест: недопустимо большие номера или время сегментов");
    // Here the end of the presentation, offset plus 10 ticks, is what overflows.
    EXPECT_EQ(expand_error(manifest_of(rep(timeline({XS{0, 1, -1}}, 18446744073709551615ull)))),
              "Это не DASH-манифест: недопустимо большие номера или время сегментов");
    auto last_number = timeline({XS{0, 1, {}}});
    // The single segment's number is the largest 64-bit value. It fits, yet the timeline is
    // refused, as the number following it would not.
    last_number.start_number = 18446744073709551615ull;
    EXPECT_EQ(expand_error(manifest_of(rep(last_number))),
              "Это не DASH-манифест: недопустимо большие номера или время сегментов");
}

// What each media segment lasts, as the template or timeline states it in
// its timescale's ticks; none where the manifest does not tell.
TEST(DashSegments, StatedSeconds) {
    // Reads the length of each segment by index; an empty optional stands for a length that is not
    // known.
    const auto seconds = [](const DashSegmentList& list) {
        std::vector<std::optional<double>> out;
        for (std::size_t i = 0; i < list.size(); ++i)
            out.push_back(list.seconds(i));
        return out;
    };
    using Secs = std::vector<std::optional<double>>;
    // 3 s segments from 0.5 s on; the last ends with the presentation.
    auto t = numbered(1000, 3000);
    // The offset moves the times but not the lengths. Three full segments cover 9 of the 10
    // seconds, which leaves 1 second for the last.
    t.presentation_time_offset = 500;
    EXPECT_EQ(seconds(expand_ok(manifest_of(rep(t), 10.0)).media_segments),
              (Secs{3.0, 3.0, 3.0, 1.0}));
    EXPECT_EQ(seconds(expand_ok(manifest_of(rep(timeline({XS{{}, 10, 1}, XS{{}, 5, {}}}, 100))))
                          .media_segments),
              (Secs{10.0, 10.0, 5.0}));
    // A t behind the running time: the segment before it tells no length.
    EXPECT_EQ(
        seconds(
            expand_ok(manifest_of(rep(timeline({XS{100, 10, {}}, XS{20, 10, 0}})))).media_segments),
        (Secs{std::nullopt, 10.0}));
    XList list;
    list.segment_urls = {XSegmentUrl{"a.m4s", {}}, XSegmentUrl{"b.m4s", {}}};
    EXPECT_EQ(seconds(expand_ok(manifest_of(rep(list))).media_segments),
              (Secs{std::nullopt, std::nullopt}));
}

// A width takes effect only when written as %0, digits and d; it is a minimum, so 9000 with width
// 2 stays whole. Other formats such as %5d or %05x are ignored and the plain value is printed.
// Unknown names, names in the wrong case and an unclosed dollar stay as written, and an empty name
// gives one dollar sign.
TEST(DashSegments, SubstituteTemplate) {
    // Substitution needs the id and the bandwidth, not a segment source, so an empty source will
    // do.
    const auto r = rep(std::monostate{});
    struct Case {
        const char* text;
        const char* result;
    };
    // In the case with doubled dollars the pairs are consumed from the left, so Number between
    // them is plain text. A width is accepted but has no effect on RepresentationID, which is
    // text, and a bad width after the unknown name Foo is not an error.
    const Case cases[] = {
        {"seg-$Number%05d$.m4s", "seg-00042.m4s"},
        {"$RepresentationID$/$Time$.mp4", "hd/9000.mp4"},
        {"a$$b", "a$b"},
        {"$Foo$x", "$Foo$x"},
        {"$Foo%0zd$", "$Foo%0zd$"},
        {"x$Number", "x$Number"},
        {"$Number%5d$", "42"},
        {"$Number%d$", "42"},
        {"$Number%0$", "42"},
        {"$Number%05x$", "42"},
        {"$Number%032d$", "00000000000000000000000000000042"},
        {"$Number%0+3d$", "042"},
        {"$Number%01d$", "42"},
        {"$RepresentationID%05d$", "hd"},
        {"$%05d$", "$"},
        {"$Bandwidth%09d$-$Time%02d$", "000800000-9000"},
        {"$number$", "$number$"},
        {"$$Number$$", "$Number$"},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto s = substitute_template(c.text, r, 42, 9000);
        ASSERT_TRUE(s.has_value()) << c.text;
        EXPECT_EQ(*s, c.result) << c.text;
    }
    // Widths must be numbers from 1 to 32: the cases are no digits, 33, a lone sign, a negative, a
    // letter and a number too large to read. The format is checked even for the empty name, unlike
    // for an unknown one.
    for (const char* bad : {"$Number%0d$", "$Number%033d$", "$Time%0+d$", "$Bandwidth%0-1d$",
                            "$%0xd$", "$Number%099999999999999999999999d$"}) {
        auto s = substitute_template(bad, r, 1, 1);
        ASSERT_FALSE(s.has_value()) << bad;
        EXPECT_EQ(parse_message(s.error()),
                  "Это не DASH-манифест: некорректный формат в шаблоне «" + std::string(bad) + "»");
    }
}

// ByteRange holds a start and a length, while the text names the last byte inclusively: 100-199 is
// 199 - 100 + 1 = 100 bytes from 100. Spaces and a leading plus are accepted.
TEST(DashSegments, ByteRanges) {
    EXPECT_EQ(parse_byte_range("100-199"), (ByteRange{100, 100}));
    EXPECT_EQ(parse_byte_range(" +0 - +0 "), (ByteRange{0, 1}));
    EXPECT_EQ(parse_byte_range("5-5"), (ByteRange{5, 1}));
    // Both ends are required and must be in order. The open forms 100- and -500 give no range, as
    // does an end that does not fit in 64 bits.
    for (const char* bad :
         {"200-100", "abc", "100-", "-500", "", "1-2-3", "1.0-2", "-", "1-99999999999999999999"}) {
        EXPECT_EQ(parse_byte_range(bad), std::nullopt) << bad;
    }
}

TEST(DashSegments, SegmentLists) {
    XList list;
    // With no address of its own, the initialization is a range of the file at the base address.
    list.initialization = XInit{std::nullopt, "0-99"};
    // The entries cover an own range, no address with a reversed range, a padded absolute path,
    // and another host with an unreadable range. A bad range does not refuse the list: the segment
    // is kept and its range is empty.
    list.segment_urls = {{"a.m4s", "100-199"},
                         {std::nullopt, "200-100"},
                         {"  /abs/b.m4s ", std::nullopt},
                         {"https://other.example/c.m4s", "abc"}};
    const auto s = expand_ok(manifest_of(rep(list, "https://cdn.example/v/file.mp4")));
    ASSERT_TRUE(s.init);
    EXPECT_EQ(*s.init,
              (DashSegment{test_url("https://cdn.example/v/file.mp4"), ByteRange{0, 100}}));
    EXPECT_EQ(
        hrefs(s.media_segments),
        (std::vector<std::string>{"https://cdn.example/v/a.m4s", "https://cdn.example/v/file.mp4",
                                  "https://cdn.example/abs/b.m4s", "https://other.example/c.m4s"}));
    EXPECT_EQ(s.media_segments.range(0), (ByteRange{100, 100}));
    EXPECT_EQ(s.media_segments.range(1), std::nullopt);
    EXPECT_EQ(s.media_segments.range(3), std::nullopt);
    EXPECT_EQ(s.media_segments[0],
              (DashSegment{test_url("https://cdn.example/v/a.m4s"), ByteRange{100, 100}}));

    // A list with an initialization and no media is accepted, whereas a template or timeline that
    // yields no segments is refused.
    XList init_only;
    init_only.initialization = XInit{"init.mp4", std::nullopt};
    const auto i = expand_ok(manifest_of(rep(init_only)));
    EXPECT_EQ(i.init->url.href(), "https://cdn.example/v/init.mp4");
    EXPECT_TRUE(i.media_segments.empty());

    // One address that cannot be resolved refuses the whole list, even after a good one; port
    // 70000 is above the maximum of 65535.
    XList bad;
    bad.segment_urls = {{"ok.m4s", {}}, {"http://h:70000/x", {}}};
    EXPECT_EQ(expand_error(manifest_of(rep(bad))),
              "Это не DASH-манифест: ссылка на сегмент «http://h:70000/x»: неверный номер порта");
}

TEST(DashSegments, ListsKeepWhatTheManifestWroteRatherThanEveryAddress) {
    // A long base address shared by many segments is held once.
    const std::string dir(1 << 20, 'p');
    XList list;
    // Entries with neither address nor range all resolve to the base file itself.
    list.segment_urls.resize(100000, XSegmentUrl{});
    list.segment_urls.push_back({" x%20y.m4s ", "0-9"});
    const auto s = expand_ok(manifest_of(rep(list, "https://cdn.example/" + dir + "/f.mp4")));
    ASSERT_EQ(s.media_segments.size(), 100001u);
    // The directory name alone is 1 MiB, so storing 100001 full addresses would take about 100
    // GiB. The 4 MiB bound leaves room for the base and the short entries as written.
    EXPECT_LT(s.media_segments.memory_bytes(), 4u << 20);
    EXPECT_EQ(s.media_segments.href(99999), "https://cdn.example/" + dir + "/f.mp4");
    EXPECT_EQ(
        s.media_segments[100000],
        (DashSegment{test_url("https://cdn.example/" + dir + "/x%20y.m4s"), ByteRange{0, 10}}));

    // So is a template whose addresses are resolved one by one.
    XTemplate t = numbered(1, 1);
    // The escape %41 has to stay as written in the result and not turn into the letter A.
    t.media = "%41-$Number$.m4s";
    const auto one_by_one =
        expand_ok(manifest_of(rep(t, "https://cdn.example/" + dir + "/"), 2000.0));
    ASSERT_EQ(one_by_one.media_segments.size(), 2000u);
    EXPECT_LT(one_by_one.media_segments.memory_bytes(), 2u << 20);
    EXPECT_EQ(one_by_one.media_segments.href(1999), "https://cdn.example/" + dir + "/%41-2000.m4s");
}

TEST(DashSegments, SingleFileAndLookup) {
    auto single = rep(std::monostate{}, "https://cdn.example/v/whole.mp4");
    // This flag is what lets a representation without a segment description count as one whole
    // file; the same source without it is refused below, although base_url is filled in.
    single.has_base_url = true;
    const auto s = expand_ok(manifest_of(single));
    EXPECT_FALSE(s.init);
    EXPECT_EQ(hrefs(s.media_segments), std::vector<std::string>{"https://cdn.example/v/whole.mp4"});

    EXPECT_EQ(expand_error(manifest_of(rep(std::monostate{}))),
              "Это не DASH-манифест: у представления «hd» нет ни BaseURL, ни описания сегментов");
    EXPECT_EQ(expand_error(manifest_of(single), "sd"),
              "Представление «sd» не найдено - проанализируйте ссылку заново");

    // Two representations with one id as written: each is found by its own
    // key, and the id itself finds neither.
    auto m = manifest_of(single);
    // Changing the key leaves the id alone, so both representations still have the id hd. That is
    // why the last lookup reports several matches rather than none.
    m.representations[0].key = "hd@1";
    auto second = rep(numbered(1, 5));
    second.key = "hd@2";
    m.representations.push_back(second);
    EXPECT_EQ(expand_ok(m, "hd@1").media_segments.size(), 1u);
    EXPECT_EQ(expand_ok(m, "hd@2").media_segments.size(), 2u);
    EXPECT_EQ(expand_error(m, "hd"),
              "В DASH-манифесте несколько представлений «hd» - проанализируйте ссылку заново");
}

// References are resolved after substitution, and the message quotes the result for the first
// segment that fails, not the template.
TEST(DashSegments, AddressesThatDoNotResolve) {
    auto t = numbered(1, 5);
    t.media = "http://[$Number$/x.m4s";
    EXPECT_EQ(expand_error(manifest_of(rep(t))),
              "Это не DASH-манифест: ссылка на сегмент «http://[1/x.m4s»: неверный адрес IPv6");
    // Number 1 turns the port into 71111, which is out of range. The later numbers fail too, but
    // the first one is reported.
    t.media = "http://h:7$Number$$Number$$Number$$Number$/x";
    EXPECT_EQ(expand_error(manifest_of(rep(t), 100.0)),
              "Это не DASH-манифест: ссылка на сегмент «http://h:71111/x»: неверный номер порта");
    t.media = "x";
    // The media name is fine here, so the failure comes from the initialization. The message
    // quotes the reference with its outer spaces, just as it was written.
    t.initialization = " http://ex ample/ ";
    EXPECT_EQ(expand_error(manifest_of(rep(t))),
              "Это не DASH-манифест: ссылка на сегмент « http://ex ample/ »: недопустимый знак в "
              "имени сервера");
}

TEST(DashSegments, UrlFailureDescriptions) {
    struct Case {
        const char* reference;
        const char* description;
    };
    // Several cases sit just past a limit: 256 in an IPv4 part, and 0x100000000, one more than 32
    // bits hold. The last reference has no scheme and takes it from the base; the others are
    // absolute.
    const Case cases[] = {
        {"http://", "в адресе нет имени сервера"},
        {"http://u@/x", "в адресе нет имени сервера"},
        {"http://:80/x", "в адресе нет имени сервера"},
        {"http://h:8x/", "неверный номер порта"},
        {"http://1.2.3.256/", "неверный адрес IPv4"},
        {"http://0x100000000/", "неверный адрес IPv4"},
        {"http://[1::2::3]/", "неверный адрес IPv6"},
        {"http://a<b/", "недопустимый знак в имени сервера"},
        {"http://a%00b/", "недопустимый знак в имени сервера"},
        {"http://xn--a.com/", "неверное международное имя сервера"},
        {"foo://a b/", "недопустимый знак в имени сервера"},
        {"//[::1", "неверный адрес IPv6"},
    };
    const auto base = test_url("https://cdn.example/v/");
    for (const auto& c : cases) {
        auto r = join_segment_url(base, c.reference);
        ASSERT_FALSE(r.has_value()) << c.reference;
        EXPECT_EQ(parse_message(r.error()), "Это не DASH-манифест: ссылка на сегмент «" +
                                                std::string(c.reference) + "»: " + c.description)
            << c.reference;
    }
    // A mailto address has no path hierarchy, so there is nothing to join a relative reference to.
    const auto opaque = test_url("mailto:someone");
    auto r = join_segment_url(opaque, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(parse_message(r.error()),
              "Это не DASH-манифест: ссылка на сегмент «x»: относительный адрес при базовом, к "
              "которому его нельзя присоединить");
}

// Addresses made from the shared pattern must equal those resolved one by one.
TEST(DashSegments, EveryTemplateAddressEqualsItsOwnResolution) {
    // The bases vary what a relative reference inherits: a query to drop, a port, an IPv6 host,
    // and the file and foo schemes, which follow other parsing rules than http.
    const char* const bases[] = {
        "https://cdn.example/a/b/c.mpd?q=1", "http://cdn.example:8080/", "http://[::1]/x/",
        "https://cdn.example/a/b;p/c",       "file:///srv/dash/",        "foo://h/p/"};
    const char* const medias[] = {
        "seg-$Number$.m4s",
        "$Number$",
        "$Number$:x",
        "a$Number$:x",
        "../$RepresentationID$/$Time%010d$.m4s?n=$Number$#t=$Time$",
        "/abs/$Number%03d$/../$Time$",
        "./$Number$/./x",
        "?q=$Number$",
        "#$Number$",
        "//cdn$Number$.example/x/$Number$",
        "\\\\h/$Number$",
        "https://h$Number$/x",
        "https://h:8$Number$/x",
        "http://h/x$Number$",
        "http:$Number$/y",
        "http:/$Number$/y",
        "https:$Number$/y",
        "HTTP://Host/$Number$",
        "%2$Number$e/x",
        ".$Number$./x",
        "http://0.0.0.$Number$/x",
        " \tseg\n-$Number$ ",
        "seg $Number$\"<>`{}|.m4s",
        "QRVRSLTZ$Number$QRVRSLTZ",
        "ftp://h/$Number$",
        "$Time$$Number$$Time$",
    };
    for (const char* base : bases) {
        for (const char* media : medias) {
            XTemplate t;
            t.media = media;
            // One-second segments over 300 s give numbers 7 to 306, so the number grows from one
            // digit to three and a pattern that assumes a fixed width would be caught.
            t.duration = 1;
            t.start_number = 7;
            const auto m = manifest_of(rep(t, base), 300.0);
            auto r = expand_segments(m, "hd");
            std::optional<std::string> first_failure;
            std::vector<std::string> expected;
            // Builds the reference result by substituting and joining each address separately;
            // with no offset and a duration of 1 the time equals k. It stops at the first failure
            // because expansion must report that same one.
            for (std::uint64_t k = 0; k < 300; ++k) {
                auto text = substitute_template(media, m.representations[0], 7 + k, k);
                ASSERT_TRUE(text);
                auto joined = join_segment_url(m.representations[0].base_url, *text);
                if (!joined) {
                    first_failure = parse_message(joined.error());
                    break;
                }
                expected.push_back(joined->href());
            }
            // When any single address fails, the whole expansion has to fail with the same text,
            // and there is no list left to compare.
            if (first_failure) {
                ASSERT_FALSE(r) << base << " " << media;
                EXPECT_EQ(parse_message(r.error()), *first_failure);
                continue;
            }
            ASSERT_TRUE(r) << base << " " << media << " " << parse_message(r.error());
            EXPECT_EQ(hrefs(r->media_segments), expected) << base << " " << media;
            // Checks the last segment through operator[] as well, since hrefs() reads through
            // href(i).
            EXPECT_EQ(r->media_segments[299].url.href(), expected[299]);
        }
    }
}

}  // namespace
}  // namespace rurov::providers
