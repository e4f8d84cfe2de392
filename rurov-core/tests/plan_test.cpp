/*
 * Fixes the JSON form of output selections and download plans: the texts the readers accept, the
 * exact text the writers give, and the messages of refusals. Format names come first because both
 * shapes embed them. sample_plans() feeds the writer test, which picks plans by index, and the
 * round-trip test, which runs through the list. Messages are compared whole, so wording, name
 * order and column numbers are all part of what is tested.
 */
#include <gtest/gtest.h>

#include <string>

#include "rurov/core/plan.hpp"

namespace json = rurov::json;
using namespace rurov::core;

namespace {

// Tail of the refusal for an unknown format name. The names stand in enum order, original = 0 to
// wav = 7, so adding or moving a format changes this text too.
constexpr const char* kOutputList =
    "expected one of `original`, `mp4`, `mkv`, `webm`, `mov`, `mp3`, `m4a`, `wav`";

// Names match byte for byte, with no case folding. The numbers matter as well: a plan may give
// mergeOutput as an index (2 reads as mkv further down), so reordering the enum would change what
// such plans mean.
TEST(OutputFormatNames, ExactNamesOnly) {
    EXPECT_EQ(output_format_from_name("original").value(), OutputFormat::original);
    EXPECT_EQ(static_cast<int>(output_format_from_name("original").value()), 0);
    EXPECT_EQ(static_cast<int>(output_format_from_name("wav").value()), 7);
    // The refused name is quoted back unchanged, so the empty string gives two backticks side by
    // side.
    for (const char* bad : {"Original", "Wav", "MP4", "ts", "unknown", ""}) {
        auto r = output_format_from_name(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message, "unknown variant `" + std::string(bad) + "`, " + kOutputList);
    }
    // Sends the values 0 to 7 through json_name and back, so the two name mappings can't drift
    // apart. A format added after wav is not covered until the bound of 8 is raised.
    for (int k = 0; k < 8; ++k) {
        const auto f = static_cast<OutputFormat>(k);
        EXPECT_EQ(output_format_from_name(json_name(f)).value(), f);
    }
}

// A round trip alone would pass if writer and reader shared a mistake, so the written text is also
// compared with a literal.
TEST(SelectionJson, WritesAndReadsBack) {
    const Selection without{"v1", std::nullopt, OutputFormat::mp4};
    EXPECT_EQ(write_selection_json(without),
              R"({"variantId":"v1","audioTrackId":null,"output":"mp4"})");
    // A missing audioTrackId reads as null, although the writer puts the key out even when there
    // is no track.
    EXPECT_EQ(read_selection_text(R"({"variantId":"v1","output":"mp4"})").value(), without);
    EXPECT_EQ(read_selection_text(write_selection_json(without)).value(), without);

    // The id holds a quote mark, so it must be escaped on writing and unescaped on reading.
    const Selection with{"v\"2", "ru", OutputFormat::original};
    EXPECT_EQ(write_selection_json(with),
              R"({"variantId":"v\"2","audioTrackId":"ru","output":"original"})");
    EXPECT_EQ(read_selection_text(write_selection_json(with)).value(), with);

    // The format may also be an object with its name as the key and null as the value. The keys
    // are swapped here too, so their order doesn't matter on reading.
    auto object_form = read_selection_text(R"({"output":{"mp4":null},"variantId":"a"})");
    ASSERT_TRUE(object_form.has_value()) << object_form.error().message;
    EXPECT_EQ(object_form->output, OutputFormat::mp4);

    // In the array form the fields go by position: variant, audio track, output. Null still stands
    // for no track.
    auto v = json::parse(R"(["a",null,"mkv"])");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(read_selection(*v).value(), (Selection{"a", std::nullopt, OutputFormat::mkv}));
}

TEST(SelectionJson, Refusals) {
    // read_selection works on a parsed value, so its messages carry no position. The repeated
    // variantId is still noticed, which means json::parse has to keep both entries. A number or
    // {"mp4":{}} is refused as output here, though the plan reader takes such forms for
    // mergeOutput.
    const std::pair<std::string, std::string> value_cases[] = {
        {R"({"variantId":"a","output":"MP4"})",
         "unknown variant `MP4`, " + std::string(kOutputList)},
        {R"({"variantId":"a","output":"ts"})", "unknown variant `ts`, " + std::string(kOutputList)},
        {R"({"variantId":"a","output":""})", "unknown variant ``, " + std::string(kOutputList)},
        {R"({"variantId":"a","output":{"mp4":{}}})", "invalid type: map, expected unit"},
        {R"({"variantId":"a","output":1})", "invalid type: integer `1`, expected string or map"},
        {R"({"variantId":"a"})", "missing field `output`"},
        {R"({"output":"mp4"})", "missing field `variantId`"},
        {R"({"variantId":"a","variantId":"b","output":"mp4"})", "duplicate field `variantId`"},
        {R"({"variantId":"a","audioTrackId":1,"output":"mp4"})",
         "invalid type: integer `1`, expected a string"},
        {R"(["a",null])", "invalid length 2, expected struct Selection with 3 elements"},
    };
    for (const auto& [text, message] : value_cases) {
        // Parsing must succeed first, so that the refusal is known to come from read_selection and
        // not from broken JSON.
        auto v = json::parse(text);
        ASSERT_TRUE(v.has_value());
        auto r = read_selection(*v);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message, message) << text;
    }

    // The text reader adds a position, with columns counted from 1. The closing quote of "MP4" is
    // character 31, a missing field is noticed at the closing brace, 17, and the stray brace after
    // the space is 34. A fourth array element counts as trailing characters. Empty text gives
    // column 0, as nothing was read.
    const std::pair<std::string, std::string> text_cases[] = {
        {R"({"variantId":"a","output":"MP4"})",
         "unknown variant `MP4`, " + std::string(kOutputList) + " at line 1 column 31"},
        {R"({"variantId":"a"})", "missing field `output` at line 1 column 17"},
        {R"({"variantId":"a","output":"mp4"} {})", "trailing characters at line 1 column 34"},
        {R"(["a",null,"mp4",1])", "trailing characters at line 1 column 17"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& [text, message] : text_cases) {
        auto r = read_selection_text(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message, message) << text;
    }
}

// The writer test picks these by index, so new plans go at the end.
std::vector<DownloadPlan> sample_plans() {
    // X appears twice with different values, so headers must stay an ordered list of pairs; a map
    // with unique keys would drop one.
    const Headers headers = {{"Referer", "https://page.example/"}, {"X", "1"}, {"X", "2"}};
    // 18446744073709551615 is 2^64 - 1, the largest uint64. It would not survive a trip through a
    // double, which rounds it to 2^64.
    return {
        HttpPlan{"https://e.com/a.mp4", {}, std::nullopt, false},
        HttpPlan{"https://e.com/a.mp4", headers, std::uint64_t{18446744073709551615u}, true},
        HlsPlan{"https://e.com/v.m3u8", std::nullopt, {}, std::nullopt},
        HlsPlan{"https://e.com/v.m3u8", "https://e.com/a.m3u8", headers, OutputFormat::original},
        DashPlan{"https://e.com/m.mpd", std::nullopt, std::nullopt, {}, std::nullopt},
        DashPlan{"https://e.com/m.mpd", "v1", "a1", headers, OutputFormat::mkv},
        YtDlpPlan{"https://video.example/w", "137+140", std::nullopt, std::nullopt, {}},
        YtDlpPlan{"https://video.example/w", "137+140", OutputFormat::webm, "https://ref/",
                  headers},
        HlsPlan{"https://e.com/v.m3u8", "https://e.com/a.m3u8", {}, OutputFormat::mp4, "ru"},
        HlsPlan{"https://e.com/v.m3u8", std::nullopt, {}, std::nullopt, std::nullopt, 3'100'000},
    };
}

// An absent sizeBytes, audioPlaylistUrl, mergeOutput or referer is written as null, whereas
// audioLanguage and bandwidth are left out altogether.
TEST(DownloadPlanJson, WritesKeysInCaseOrder) {
    const auto plans = sample_plans();
    EXPECT_EQ(
        write_plan_json(plans[0]),
        R"({"type":"http","url":"https://e.com/a.mp4","headers":[],"sizeBytes":null,"supportsRange":false})");
    // Here mergeOutput is the name original, which must stay distinct from null, the form for no
    // merge output given.
    EXPECT_EQ(
        write_plan_json(plans[3]),
        R"({"type":"hls","playlistUrl":"https://e.com/v.m3u8","audioPlaylistUrl":"https://e.com/a.m3u8",)"
        R"("headers":[["Referer","https://page.example/"],["X","1"],["X","2"]],"mergeOutput":"original"})");
    EXPECT_EQ(
        write_plan_json(plans[5]),
        R"({"type":"dash","mpdUrl":"https://e.com/m.mpd","videoId":"v1","audioId":"a1",)"
        R"("headers":[["Referer","https://page.example/"],["X","1"],["X","2"]],"mergeOutput":"mkv"})");
    EXPECT_EQ(
        write_plan_json(plans[6]),
        R"({"type":"ytDlp","url":"https://video.example/w","format":"137+140","mergeOutput":null,"referer":null,"headers":[]})");
    // The optional overload gives no text for an absent plan, rather than the word null.
    EXPECT_FALSE(write_plan_json(std::optional<DownloadPlan>{}).has_value());
    EXPECT_EQ(write_plan_json(std::optional<DownloadPlan>{plans[0]}), write_plan_json(plans[0]));
    EXPECT_EQ(write_headers_json({}), "[]");
    EXPECT_EQ(write_headers_json({{"a", "b\n"}}), R"([["a","b\n"]])");
    EXPECT_EQ(plan_type(plans[7]), "ytDlp");
    // The rendition's language only where the plan has one.
    EXPECT_EQ(
        write_plan_json(plans[8]),
        R"({"type":"hls","playlistUrl":"https://e.com/v.m3u8","audioPlaylistUrl":"https://e.com/a.m3u8",)"
        R"("headers":[],"mergeOutput":"mp4","audioLanguage":"ru"})");
    // The variant's bit rate only where the plan has one.
    EXPECT_EQ(write_plan_json(plans[9]),
              R"({"type":"hls","playlistUrl":"https://e.com/v.m3u8","audioPlaylistUrl":null,)"
              R"("headers":[],"mergeOutput":null,"bandwidth":3100000})");
    // The positional form keeps its four fields.
    auto positional = read_download_plan(R"(["hls","p",null,[],null])");
    ASSERT_TRUE(positional.has_value()) << positional.error().message;
    // Wrapped in DownloadPlan so that the comparison covers the kind of plan as well as its
    // fields.
    EXPECT_EQ(*positional, DownloadPlan(HlsPlan{"p", std::nullopt, {}, std::nullopt}));
}

// A field that is written but not read back shows up as an unequal plan, provided some sample
// fills it in. A new field therefore needs a sample that sets it.
TEST(DownloadPlanJson, EveryCaseRoundTrips) {
    for (const auto& plan : sample_plans()) {
        const std::string text = write_plan_json(plan);
        auto back = read_download_plan(text);
        ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message;
        EXPECT_EQ(*back, plan) << text;
    }
}

// A plan stored before the bit rate was kept reads back unchanged and
// writes the same text again.
TEST(DownloadPlanJson, StoredHlsPlanWithoutBitRateReadsUnchanged) {
    const std::string stored[] = {
        R"({"type":"hls","playlistUrl":"https://e.com/v.m3u8","audioPlaylistUrl":null,)"
        R"("headers":[],"mergeOutput":null})",
        R"({"type":"hls","playlistUrl":"https://e.com/v.m3u8","audioPlaylistUrl":)"
        R"("https://e.com/a.m3u8","headers":[["X","1"]],"mergeOutput":"mp4","audioLanguage":"ru"})",
    };
    for (const auto& text : stored) {
        auto plan = read_download_plan(text);
        ASSERT_TRUE(plan.has_value()) << text << ": " << plan.error().message;
        EXPECT_FALSE(std::get<HlsPlan>(*plan).bandwidth);
        // Equality holds only because an absent bandwidth leaves no key; writing it as null would
        // alter stored text.
        EXPECT_EQ(write_plan_json(*plan), text);
    }
    auto with_rate = read_download_plan(
        R"({"type":"hls","playlistUrl":"p","headers":[],"mergeOutput":null,"bandwidth":800000})");
    ASSERT_TRUE(with_rate.has_value()) << with_rate.error().message;
    EXPECT_EQ(std::get<HlsPlan>(*with_rate).bandwidth, 800'000u);
    // mergeOutput is missing here too, but that is allowed, so the negative bandwidth is what gets
    // refused.
    auto bad =
        read_download_plan(R"({"type":"hls","playlistUrl":"p","headers":[],"bandwidth":-1})");
    EXPECT_FALSE(bad.has_value());
}

// The array form starts with the tag and has a fixed order for each kind: http goes url, headers,
// size, range support, while ytDlp has its headers last.
TEST(DownloadPlanJson, AcceptedForms) {
    struct Case {
        std::string text;
        DownloadPlan expected;
    };
    // The tag may come last, so the other fields must be held until the kind is known. Unknown
    // keys are skipped with their contents, even one that belongs to another kind, such as
    // playlistUrl in an http plan. mergeOutput may be a name, an index from 0, or an object
    // holding null or an empty map.
    const Case cases[] = {
        {R"({"type":"http","url":"u","headers":[],"supportsRange":true})",
         HttpPlan{"u", {}, std::nullopt, true}},
        {R"({"url":"u","headers":[],"supportsRange":true,"type":"http"})",
         HttpPlan{"u", {}, std::nullopt, true}},
        {R"({"type":"http","url":"u","headers":[],"supportsRange":false,"playlistUrl":"p","x":[{}]})",
         HttpPlan{"u", {}, std::nullopt, false}},
        {R"({"type":"hls","playlistUrl":"p","headers":[["a","b"]]})",
         HlsPlan{"p", std::nullopt, {{"a", "b"}}, std::nullopt}},
        {R"({"type":"hls","playlistUrl":"p","headers":[],"mergeOutput":2})",
         HlsPlan{"p", std::nullopt, {}, OutputFormat::mkv}},
        {R"({"type":"hls","playlistUrl":"p","headers":[],"mergeOutput":{"mp3":{}}})",
         HlsPlan{"p", std::nullopt, {}, OutputFormat::mp3}},
        {R"({"type":"hls","playlistUrl":"p","headers":[],"mergeOutput":{"wav":null}})",
         HlsPlan{"p", std::nullopt, {}, OutputFormat::wav}},
        {R"({"type":"dash","mpdUrl":"m","videoId":"v","headers":[]})",
         DashPlan{"m", "v", std::nullopt, {}, std::nullopt}},
        {R"({"type":"ytDlp","url":"u","format":"f","headers":[]})",
         YtDlpPlan{"u", "f", std::nullopt, std::nullopt, {}}},
        {R"(["http","u",[],null,true])", HttpPlan{"u", {}, std::nullopt, true}},
        {R"(["ytDlp","u","f","mp4","r",[]])", YtDlpPlan{"u", "f", OutputFormat::mp4, "r", {}}},
        {" \n{\"type\":\"dash\",\"mpdUrl\":\"m\",\"headers\":[]}\t\r\n ",
         DashPlan{"m", std::nullopt, std::nullopt, {}, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto r = read_download_plan(c.text);
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
        EXPECT_EQ(*r, c.expected) << c.text;
    }
}

// Where a column is given, it is where reading stopped. In {"type":"Http"} the closing quote of
// the tag is character 14. A repeated type is caught at the end of its second key, 21, before its
// value is read.
TEST(DownloadPlanJson, Refusals) {
    const std::string cases_list = "expected one of `http`, `hls`, `dash`, `ytDlp`";
    // Array lengths in the messages leave out the tag: ["http","u",[]] reports 2 and ["hls"]
    // reports 0. headers must be present even when empty. A size has to be written as a whole
    // number, so 1e3 is refused although it equals 1000.
    const std::pair<std::string, std::string> cases[] = {
        // Field errors are found in the buffered case fields: no position.
        {R"({"type":"http","url":"u","headers":[]})", "missing field `supportsRange`"},
        {R"({"type":"http","url":"u","supportsRange":true})", "missing field `headers`"},
        {R"({"type":"hls","headers":[]})", "missing field `playlistUrl`"},
        {R"({"type":"dash","headers":[]})", "missing field `mpdUrl`"},
        {R"({"type":"ytDlp","url":"u","headers":[]})", "missing field `format`"},
        {R"({"type":"http","url":"u","headers":{},"supportsRange":true})",
         "invalid type: map, expected a sequence"},
        {R"({"type":"http","url":"u","headers":"a: b","supportsRange":true})",
         "invalid type: string \"a: b\", expected a sequence"},
        {R"({"type":"http","url":"u","headers":[["a"]],"supportsRange":true})",
         "invalid length 1, expected a tuple of size 2"},
        {R"({"type":"http","url":"u","headers":[["a","b","c"]],"supportsRange":true})",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"type":"http","url":"u","headers":[{"a":"b"}],"supportsRange":true})",
         "invalid type: map, expected a tuple of size 2"},
        {R"({"type":"http","url":"u","headers":[],"supportsRange":1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"type":"http","url":"u","headers":[],"supportsRange":true,"sizeBytes":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"type":"http","url":"u","headers":[],"supportsRange":true,"sizeBytes":1e3})",
         "invalid type: floating point `1000.0`, expected u64"},
        {R"({"type":"http","url":"u","url":"v","headers":[],"supportsRange":true})",
         "duplicate field `url`"},
        {R"({"type":"hls","playlistUrl":"p","headers":[],"mergeOutput":8})",
         "invalid value: integer `8`, expected variant index 0 <= i < 8"},
        {R"({"type":"hls","playlistUrl":"p","headers":[],"mergeOutput":"ts"})",
         "unknown variant `ts`, expected one of `original`, `mp4`, `mkv`, `webm`, `mov`, `mp3`, "
         "`m4a`, `wav`"},
        {R"(["http","u",[]])",
         "invalid length 2, expected struct variant DownloadPlan::Http with 4 elements"},
        {R"(["hls"])",
         "invalid length 0, expected struct variant DownloadPlan::Hls with 4 elements"},
        {R"(["dash","m"])",
         "invalid length 1, expected struct variant DownloadPlan::Dash with 5 elements"},
        {R"(["ytDlp"])",
         "invalid length 0, expected struct variant DownloadPlan::YtDlp with 5 elements"},
        {R"(["http","u",[],null,true,1])", "invalid length 5, expected 4 elements in sequence"},
        // The tag is read while the text is scanned: positioned.
        {R"({"type":"Http"})", "unknown variant `Http`, " + cases_list + " at line 1 column 14"},
        {R"({"type":"ytdlp"})", "unknown variant `ytdlp`, " + cases_list + " at line 1 column 15"},
        {R"({"type":"file"})", "unknown variant `file`, " + cases_list + " at line 1 column 14"},
        {R"({"url":"u"})", "missing field `type` at line 1 column 11"},
        {R"({"type":"http","type":"http"})", "duplicate field `type` at line 1 column 21"},
        {R"({"type":0})",
         "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
        {R"([])", "missing field `type` at line 1 column 2"},
        {R"("http")",
         "invalid type: string \"http\", expected internally tagged enum DownloadPlan at line 1 "
         "column 6"},
        {R"({"type":"http","url":"u","headers":[],"supportsRange":true} {})",
         "trailing characters at line 1 column 61"},
        {R"({"type":"http","url":"u","headers":[],"supportsRange":true}x)",
         "trailing characters at line 1 column 60"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"type":"http")", "EOF while parsing an object at line 1 column 14"},
    };
    for (const auto& [text, message] : cases) {
        auto r = read_download_plan(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message, message) << text;
    }
}

}  // namespace
