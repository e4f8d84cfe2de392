#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rurov/providers/ytdlp_formats.hpp"

namespace rurov::providers {
namespace {

using core::Container;
using core::VariantKind;

YtInfo parse_ok(std::string_view text) {
    auto r = parse_yt_info(text);
    EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error().message);
    return r ? *r : YtInfo{};
}

std::string parse_err(std::string_view text) {
    auto r = parse_yt_info(text);
    EXPECT_FALSE(r.has_value()) << text;
    return r ? std::string() : r.error().message;
}

YtFormat fmt(std::string id) {
    YtFormat f;
    f.format_id = std::move(id);
    return f;
}

YtFormat video(std::string id, std::optional<std::uint32_t> height, std::optional<double> tbr,
               std::string acodec = "none") {
    YtFormat f = fmt(std::move(id));
    f.vcodec = "avc1";
    f.acodec = std::move(acodec);
    f.height = height;
    if (height)
        f.width = *height * 16 / 9;
    f.tbr = tbr;
    return f;
}

YtFormat audio(std::string id, std::optional<std::string> language, std::optional<double> abr,
               std::optional<double> tbr = std::nullopt) {
    YtFormat f = fmt(std::move(id));
    f.vcodec = "none";
    f.acodec = "mp4a.40.2";
    f.language = std::move(language);
    f.abr = abr;
    f.tbr = tbr;
    return f;
}

std::vector<std::string> variant_ids(const YtdlpMedia& m) {
    std::vector<std::string> ids;
    for (const auto& v : m.variants)
        ids.push_back(v.id);
    return ids;
}

std::vector<std::string> track_ids(const YtdlpMedia& m) {
    std::vector<std::string> ids;
    for (const auto& t : m.audio_tracks)
        ids.push_back(t.id);
    return ids;
}

TEST(YtInfoParse, ReadsKnownFieldsAndSkipsTheRest) {
    const auto info = parse_ok(R"({
        "id": "abc", "_type": "video", "title": "Заголовок \"x\"", "duration": 12,
        "thumbnail": "https://i/t.jpg", "extra": {"nested": [1, {"a": null}]},
        "formats": [{"format_id": "137", "ext": "mp4", "vcodec": "avc1", "acodec": "none",
                     "width": 1920, "height": 1080, "tbr": 2500.5, "abr": null,
                     "filesize": 1000, "filesize_approx": 900.5, "protocol": "https",
                     "has_drm": {"maybe": true}, "language": "en", "format_note": "1080p",
                     "http_headers": {"User-Agent": "x"}}]
    })");
    EXPECT_EQ(info.id, "abc");
    EXPECT_EQ(info.type, "video");
    EXPECT_EQ(info.title, "Заголовок \"x\"");
    EXPECT_EQ(info.duration, 12.0);
    EXPECT_EQ(info.thumbnail, "https://i/t.jpg");
    ASSERT_EQ(info.formats.size(), 1u);
    const auto& f = info.formats[0];
    EXPECT_EQ(f.format_id, "137");
    EXPECT_EQ(f.width, 1920u);
    EXPECT_EQ(f.height, 1080u);
    EXPECT_EQ(f.tbr, 2500.5);
    EXPECT_FALSE(f.abr.has_value());
    EXPECT_EQ(f.filesize_approx, 900.5);
    EXPECT_EQ(f.protocol, "https");
    ASSERT_TRUE(f.has_drm.has_value());
    EXPECT_TRUE(f.has_drm->is_object());
    EXPECT_EQ(f.language, "en");
    EXPECT_EQ(f.format_note, "1080p");
}

TEST(YtInfoParse, AbsentAndNullFields) {
    const auto empty = parse_ok("{}");
    EXPECT_EQ(empty, YtInfo{});
    const auto nulls =
        parse_ok(R"({"id":null,"_type":null,"title":null,"duration":null,"thumbnail":null})");
    EXPECT_EQ(nulls, YtInfo{});
    const auto minimal = parse_ok(R"({"formats":[{"format_id":"x","width":null,"has_drm":null}]})");
    ASSERT_EQ(minimal.formats.size(), 1u);
    EXPECT_EQ(minimal.formats[0], fmt("x"));
}

TEST(YtInfoParse, PositionalForms) {
    const auto full = parse_ok(
        R"(["a", null, "t", 1.5, null, [["f1", "mp4", null, null, 640, 360, null, null, null, null, null, true, null, null]]])");
    EXPECT_EQ(full.id, "a");
    EXPECT_EQ(full.duration, 1.5);
    ASSERT_EQ(full.formats.size(), 1u);
    EXPECT_EQ(full.formats[0].height, 360u);
    EXPECT_TRUE(full.formats[0].has_drm.has_value());

    // `formats` may be left off the positional form of the item.
    const auto short_form = parse_ok(R"(["a", null, "t", null, null])");
    EXPECT_EQ(short_form.title, "t");
    EXPECT_TRUE(short_form.formats.empty());

    EXPECT_FALSE(parse_yt_info(R"(["a", null, "t", null])").has_value());
    EXPECT_FALSE(parse_yt_info(R"(["a", null, "t", null, null, [], 7])").has_value());
    EXPECT_FALSE(parse_yt_info(R"({"formats":[["f1","mp4"]]})").has_value());
}

TEST(YtInfoParse, Refusals) {
    struct Case {
        const char* text;
        const char* message_part;
    };
    const Case cases[] = {
        {R"({"formats":null})", "invalid type: null, expected a sequence"},
        {R"({"formats":[{"ext":"mp4"}]})", "missing field `format_id`"},
        {R"({"formats":[{"format_id":"a","width":720.0}]})", "expected u32"},
        {R"({"formats":[{"format_id":"a","height":-1}]})", "expected u32"},
        {R"({"formats":[{"format_id":"a","height":4294967296}]})", "expected u32"},
        {R"({"formats":[{"format_id":"a","protocol":5}]})", "expected a string"},
        {R"({"formats":[{"format_id":"a","tbr":"5"}]})", "expected f64"},
        {R"({"title":"a","title":"b"})", "duplicate field `title`"},
        {R"({"title":null,"title":"b"})", "duplicate field `title`"},
        {R"({"formats":[{"format_id":"a","format_id":"b"}]})", "duplicate field `format_id`"},
        {R"({"formats":[null]})", "expected struct YtFormat"},
        {R"({"formats":[7]})", "expected struct YtFormat"},
        {R"("video")", "expected struct YtInfo"},
        {R"({} x)", ""},
        {"", ""},
        {"   \n", ""},
        {"null", "expected struct YtInfo"},
        {R"({"duration":"1"})", "expected f64"},
    };
    for (const auto& c : cases) {
        const std::string message = parse_err(c.text);
        EXPECT_FALSE(message.empty()) << c.text;
        EXPECT_NE(message.find(c.message_part), std::string::npos) << c.text << " -> " << message;
    }
    // Keys are matched exactly.
    EXPECT_EQ(parse_ok(R"({"Title":"x","FORMATS":null})"), YtInfo{});
    // The reader tells where the fault is.
    EXPECT_NE(parse_err("{\n\"formats\": [{\"format_id\": 5}]}").find(" at line 2 column"),
              std::string::npos);
}

TEST(YtdlpFormats, UsableFormats) {
    YtFormat mhtml = video("sb0", 90, 1);
    mhtml.ext = "mhtml";
    EXPECT_FALSE(is_usable_format(mhtml));
    mhtml.ext = "MHTML";
    EXPECT_TRUE(is_usable_format(mhtml));
    EXPECT_EQ(format_to_variant(mhtml).container, Container::unknown);

    for (const char* note : {"storyboard", "StoryBoard 2", "xSTORYBOARDy"}) {
        YtFormat f = video("sb", 90, 1);
        f.format_note = note;
        EXPECT_FALSE(is_usable_format(f)) << note;
    }
    YtFormat neither = fmt("n");
    neither.vcodec = "none";
    neither.acodec = "none";
    EXPECT_FALSE(is_usable_format(neither));
    neither.acodec = "None";
    EXPECT_TRUE(is_usable_format(neither));
    EXPECT_TRUE(is_usable_format(fmt("bare")));
}

TEST(YtdlpFormats, VariantFields) {
    YtFormat audio_only = fmt("a");
    audio_only.vcodec = "none";
    audio_only.width = 640;
    audio_only.height = 360;
    const auto a = format_to_variant(audio_only);
    EXPECT_EQ(a.kind, VariantKind::audio_only);
    EXPECT_FALSE(a.resolution.has_value());
    EXPECT_FALSE(a.codecs.has_value());

    const auto bare = format_to_variant(fmt("b"));
    EXPECT_EQ(bare.kind, VariantKind::video_audio);
    EXPECT_EQ(bare.container, Container::unknown);
    EXPECT_FALSE(bare.codecs.has_value());

    YtFormat vo = video("v", 1080, 1.2345);
    vo.ext = "M4V";
    const auto v = format_to_variant(vo);
    EXPECT_EQ(v.kind, VariantKind::video_only);
    EXPECT_EQ(v.container, Container::mp4);
    ASSERT_TRUE(v.resolution.has_value());
    EXPECT_EQ(v.resolution->width, 1920u);
    EXPECT_EQ(v.resolution->height, 1080u);
    EXPECT_EQ(v.bitrate, 1235u);
    EXPECT_EQ(v.codecs, "avc1");

    YtFormat half_res = fmt("h");
    half_res.height = 720;
    EXPECT_FALSE(format_to_variant(half_res).resolution.has_value());

    YtFormat rates = fmt("r");
    rates.tbr = 0.0625;
    EXPECT_EQ(format_to_variant(rates).bitrate, 63u);
    rates.tbr = 0;
    EXPECT_FALSE(format_to_variant(rates).bitrate.has_value());
    rates.tbr = 1e300;
    EXPECT_EQ(format_to_variant(rates).bitrate, std::numeric_limits<std::uint64_t>::max());
    rates.tbr = std::nullopt;
    rates.abr = 128;
    EXPECT_FALSE(format_to_variant(rates).bitrate.has_value());

    YtFormat sizes = fmt("s");
    sizes.filesize_approx = 12345.9;
    EXPECT_EQ(format_to_variant(sizes).size_bytes, 12345u);
    sizes.filesize = 0;
    sizes.filesize_approx = 5000;
    EXPECT_FALSE(format_to_variant(sizes).size_bytes.has_value());
    sizes.filesize = 1e30;
    EXPECT_EQ(format_to_variant(sizes).size_bytes, std::numeric_limits<std::uint64_t>::max());

    YtFormat both = fmt("c");
    both.vcodec = "vp9";
    both.acodec = "opus";
    EXPECT_EQ(format_to_variant(both).codecs, "vp9, opus");
    both.vcodec = "";
    EXPECT_EQ(format_to_variant(both).codecs, "opus");
    EXPECT_EQ(format_to_variant(both).kind, VariantKind::video_audio);
}

TEST(YtdlpFormats, ContainerFromExtension) {
    const std::pair<std::optional<std::string>, Container> cases[] = {
        {"mp4", Container::mp4},      {"m4v", Container::mp4},  {"MKV", Container::mkv},
        {"webm", Container::webm},    {"mov", Container::mov},  {"mp3", Container::mp3},
        {"M4A", Container::m4a},      {"wav", Container::wav},  {"ts", Container::ts},
        {"flv", Container::unknown},  {"", Container::unknown}, {std::nullopt, Container::unknown},
        {" mp4", Container::unknown},
    };
    for (const auto& [ext, expected] : cases)
        EXPECT_EQ(container_from_ext(ext), expected) << ext.value_or("(none)");
}

TEST(YtdlpFormats, DrmFormatsAreHidden) {
    auto drm = [](YtFormat f, json::Value flag) {
        f.has_drm = std::move(flag);
        return f;
    };
    const auto all_drm =
        build_ytdlp_media({drm(video("1", 720, 1), true), drm(audio("2", "en", 1), true)});
    EXPECT_TRUE(all_drm.variants.empty());
    EXPECT_TRUE(all_drm.audio_tracks.empty());
    EXPECT_TRUE(all_drm.drm_only);

    const auto mixed =
        build_ytdlp_media({drm(video("1", 720, 1), true), drm(video("2", 480, 1), "true"),
                           drm(video("3", 360, 1), false), drm(video("4", 240, 1), 1)});
    EXPECT_EQ(variant_ids(mixed), (std::vector<std::string>{"2", "3", "4"}));
    EXPECT_FALSE(mixed.drm_only);

    // Unusable formats do not count towards "only DRM".
    YtFormat sb = video("sb", 90, 1);
    sb.format_note = "storyboard";
    EXPECT_FALSE(build_ytdlp_media({sb}).drm_only);
    EXPECT_FALSE(build_ytdlp_media({}).drm_only);
}

TEST(YtdlpFormats, VideoOrder) {
    const auto m = build_ytdlp_media(
        {video("720", 720, 1), video("none", std::nullopt, 9), video("1080a", 1080, std::nullopt),
         video("1080b", 1080, 2500), video("1080c", 1080, std::nullopt), video("tie1", 480, 5),
         video("tie2", 480, 5)});
    EXPECT_EQ(variant_ids(m),
              (std::vector<std::string>{"1080b", "1080a", "1080c", "720", "tie1", "tie2", "none"}));
}

TEST(YtdlpFormats, AudioTracksOnePerLanguage) {
    YtFormat noted = audio("en-hi", "en", 128);
    noted.format_note = "";
    const auto m = build_ytdlp_media({
        audio("en-lo", "en", 64),
        audio("ru", "ru", 192),
        noted,
        audio("noabr", std::nullopt, std::nullopt, 130),
        audio("abr128", std::nullopt, 128),
        audio("empty-lang", "", 10),
        audio("en-eq", "en", 128),
    });
    // ru 192, absent-language group 130 (tbr stands in for abr), en 128 (the
    // later of two equal ones), empty language 10.
    EXPECT_EQ(track_ids(m), (std::vector<std::string>{"ru", "noabr", "en-eq", "empty-lang"}));
    EXPECT_EQ(variant_ids(m), track_ids(m));
    ASSERT_EQ(m.audio_tracks.size(), 4u);
    EXPECT_EQ(m.audio_tracks[1].language, std::nullopt);
    EXPECT_EQ(m.audio_tracks[3].language, "");
    EXPECT_EQ(m.audio_tracks[0].codecs, "mp4a.40.2");
    for (const auto& v : m.variants)
        EXPECT_EQ(v.kind, VariantKind::audio_only);

    YtFormat labelled = audio("l", "de", 1);
    labelled.format_note = "";
    labelled.acodec = std::nullopt;
    const auto one = build_ytdlp_media({labelled});
    ASSERT_EQ(one.audio_tracks.size(), 1u);
    EXPECT_EQ(one.audio_tracks[0].label, "");
    EXPECT_FALSE(one.audio_tracks[0].codecs.has_value());
    EXPECT_FALSE(one.variants[0].codecs.has_value());

    // Equal quality keeps the order in which the languages first appeared.
    const auto ties =
        build_ytdlp_media({audio("b", "b", 1), audio("a", "a", 1), audio("c", "c", 2)});
    EXPECT_EQ(track_ids(ties), (std::vector<std::string>{"c", "b", "a"}));
}

TEST(YtdlpFormats, MuxedVideoThenAudioTracks) {
    const auto m = build_ytdlp_media({
        video("18", 360, 500, "mp4a"),
        audio("a-en", "en", 128),
        video("22", 720, 1500, "mp4a"),
        audio("a-ru", "ru", 160),
        video("17", 144, 100, "mp4a"),
    });
    EXPECT_EQ(variant_ids(m), (std::vector<std::string>{"22", "18", "17", "a-ru", "a-en"}));
    EXPECT_EQ(track_ids(m), (std::vector<std::string>{"a-ru", "a-en"}));
    EXPECT_EQ(m.variants[0].kind, VariantKind::video_audio);
    EXPECT_EQ(m.variants[0].codecs, "avc1, mp4a");
}

}  // namespace
}  // namespace rurov::providers
