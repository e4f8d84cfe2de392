/*
 * Pins down the JSON form of a media description: the exact text the writer produces, what the
 * reader accepts besides that, and the exact message for what it refuses. Most tests build a small
 * JSON text from a valid frame with one part exchanged, parse it, and pass the value to
 * read_media_info. Others write a filled MediaInfo and read it back. The cutting of long titles
 * and the names of the enum values are checked as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "rurov/core/media.hpp"

namespace json = rurov::json;
using namespace rurov::core;

namespace {

// A description in which each optional field is present at least once. The second variant and the
// second audio track leave theirs out, so a single round trip covers both values and nulls.
MediaInfo full_info() {
    MediaInfo info;
    info.provider = "hls";
    info.source_url = "https://cdn.example.com/master.m3u8?t=1";
    // The quotes and the line break have to be escaped in JSON, while the Cyrillic letters are
    // written as they are.
    info.title = "Фильм \"один\"\n";
    // A whole number of seconds, which still has to be written with its fraction, as 3600.0.
    info.duration_secs = 3600.0;
    info.thumbnail_url = "https://cdn.example.com/t.jpg";
    info.protection = Protection::Drm{DrmSystem::play_ready};
    // The size of the first variant is 2^64 - 1, the largest value the field can hold. A reader or
    // writer that went through a double would lose its last digits.
    info.variants = {
        MediaVariant{"v1080", VariantKind::video_audio, Container::ts, Resolution{1920, 1080},
                     std::uint64_t{5'000'000}, std::uint64_t{18446744073709551615u},
                     "avc1.640028,mp4a.40.2"},
        MediaVariant{"a", VariantKind::audio_only, Container::m4a, std::nullopt, std::nullopt,
                     std::nullopt, std::nullopt},
    };
    info.audio_tracks = {AudioTrack{"en", "en", "English", "mp4a.40.2"},
                         AudioTrack{"ru", std::nullopt, std::nullopt, std::nullopt}};
    return info;
}

// Runs both steps, text to value and value to MediaInfo. Text that is not JSON fails the test
// here, so the refusals tested with this helper are those of read_media_info and not of the
// parser.
json::Result<MediaInfo> read_info(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    // The function returns a value, so a fatal ASSERT cannot be used. The error is handed on
    // instead and the caller's own check reports it.
    if (!v)
        return rurov::fail(v.error());
    return read_media_info(*v);
}

// A valid description with one member replaced or added (`extra` is spliced
// in front of the other members, so it may also duplicate one of them).
std::string info_with(const std::string& extra,
                      const std::string& protection = R"({"type":"clear"})",
                      const std::string& variants = "[]") {
    // All three arguments are inserted as raw JSON. extra has to end in a comma unless it is
    // empty, as another member follows directly. The frame itself has no title, duration or
    // thumbnail, which makes it a test of missing optional members too.
    return "{" + extra + R"("provider":"http","sourceUrl":"https://e.com/a.mp4","protection":)" +
           protection + R"(,"variants":)" + variants + R"(,"audioTracks":[]})";
}

// Wraps the members of one variant into an array of a single object, ready for the last argument
// of info_with.
std::string variant_with(const std::string& members) {
    return "[{" + members + "}]";
}

// Compares the complete text, so a changed order of keys, a dropped null or another number format
// fails here.
TEST(MediaInfoJson, WritesEveryFieldInDeclarationOrder) {
    EXPECT_EQ(
        write_media_info(full_info()),
        R"({"provider":"hls","sourceUrl":"https://cdn.example.com/master.m3u8?t=1",)"
        R"("title":"Фильм \"один\"\n","durationSecs":3600.0,"thumbnailUrl":"https://cdn.example.com/t.jpg",)"
        R"("protection":{"type":"drm","system":"playReady"},"variants":[)"
        R"({"id":"v1080","kind":"videoAudio","container":"ts","resolution":{"width":1920,"height":1080},)"
        R"("bitrate":5000000,"sizeBytes":18446744073709551615,"codecs":"avc1.640028,mp4a.40.2"},)"
        R"({"id":"a","kind":"audioOnly","container":"m4a","resolution":null,"bitrate":null,"sizeBytes":null,"codecs":null}],)"
        R"("audioTracks":[{"id":"en","language":"en","label":"English","codecs":"mp4a.40.2"},)"
        R"({"id":"ru","language":null,"label":null,"codecs":null}]})");

    // Only the two texts are set. Absent optional fields are written as null instead of being left
    // out, empty lists as [], and the protection of a new MediaInfo is clear.
    MediaInfo bare;
    bare.provider = "http";
    bare.source_url = "u";
    EXPECT_EQ(
        write_media_info(bare),
        R"({"provider":"http","sourceUrl":"u","title":null,"durationSecs":null,)"
        R"("thumbnailUrl":null,"protection":{"type":"clear"},"variants":[],"audioTracks":[]})");
    auto back = read_info(write_media_info(bare));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, bare);

    // Of the three kinds of protection only drm has a system; the object for aes128 ends right
    // after its type.
    MediaInfo aes = bare;
    aes.protection = Protection::Aes128{};
    EXPECT_NE(write_media_info(aes).find(R"("protection":{"type":"aes128"})"), std::string::npos);
}

TEST(MediaInfoJson, RoundTripsThroughWriterAndReader) {
    const MediaInfo info = full_info();
    auto back = read_info(write_media_info(info));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, info);

    // Goes through the four systems one by one, since full_info contains only one of them.
    for (DrmSystem s :
         {DrmSystem::widevine, DrmSystem::play_ready, DrmSystem::fair_play, DrmSystem::unknown}) {
        MediaInfo m = info;
        m.protection = Protection::Drm{s};
        auto r = read_info(write_media_info(m));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->protection.drm_system(), s);
    }
}

// A variant's own protection is written only when it is known, after the
// seven fields, so descriptions without it read and write as before.
TEST(MediaInfoJson, VariantProtectionIsWrittenOnlyWhenKnown) {
    MediaInfo info = full_info();
    // The media as a whole differs from its first variant here, which shows that the two levels
    // are stored and read independently.
    info.protection = Protection::Clear{};
    info.variants[0].protection = Protection::Aes128{};
    info.variants[1].protection = Protection::Clear{};
    const std::string text = write_media_info(info);
    // The search text includes the end of codecs and the closing brace, so it also fixes the place
    // of the new key: directly behind codecs and last in the object.
    EXPECT_NE(text.find(R"("codecs":"avc1.640028,mp4a.40.2","protection":{"type":"aes128"}})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("codecs":null,"protection":{"type":"clear"}})"), std::string::npos)
        << text;
    auto back = read_info(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, info);

    // Without it: no key at all, and reading gives it back absent.
    const std::string plain = write_media_info(full_info());
    // The first and the last occurrence are the same, so the key appears exactly once.
    EXPECT_EQ(plain.find(R"("protection")"), plain.rfind(R"("protection")"));  // the media's
    auto old = read_info(plain);
    ASSERT_TRUE(old.has_value()) << old.error().message;
    EXPECT_FALSE(old->variants[0].protection);
    EXPECT_EQ(*old, full_info());

    // Ends without a comma because each member below brings its own in front.
    const std::string head = R"("id":"v","kind":"videoAudio","container":"ts")";
    // An explicit null reads the same as a missing key, although the writer does not produce one
    // for this field.
    const std::pair<std::string, std::optional<Protection>> accepted[] = {
        {R"(,"protection":null)", std::nullopt},
        {R"(,"protection":{"type":"aes128"})", Protection::Aes128{}},
        {R"(,"protection":{"type":"drm","system":"widevine"})",
         Protection::Drm{DrmSystem::widevine}},
    };
    // Runs the accepted forms through the same frame. at(0) throws if the list came back empty,
    // where [0] would read past its end.
    for (const auto& [member, expected] : accepted) {
        auto r = read_info(info_with("", R"({"type":"clear"})", variant_with(head + member)));
        ASSERT_TRUE(r.has_value()) << member << ": " << r.error().message;
        EXPECT_EQ(r->variants.at(0).protection, expected) << member;
    }
    auto bad = read_info(
        info_with("", R"({"type":"clear"})", variant_with(head + R"(,"protection":"aes128")")));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message,
              "invalid type: string \"aes128\", expected internally tagged enum Protection");

    // The positional form keeps seven fields: an eighth is surplus.
    auto seven = read_info(
        info_with("", R"({"type":"clear"})", R"([["v","videoAudio","ts",null,null,null,null]])"));
    ASSERT_TRUE(seven.has_value()) << seven.error().message;
    EXPECT_FALSE(seven->variants.at(0).protection);
    // The surplus element is a null and is refused all the same, so the array form gives no way to
    // pass a variant's protection.
    auto eight = read_info(info_with("", R"({"type":"clear"})",
                                     R"([["v","videoAudio","ts",null,null,null,null,null]])"));
    ASSERT_FALSE(eight.has_value());
    EXPECT_EQ(eight.error().message, "invalid length 8, expected fewer elements in array");
}

TEST(MediaTitle, CutToAThousandCodePoints) {
    // An absent title must stay absent and not turn into an empty string.
    std::optional<std::string> none;
    cut_title(none);
    EXPECT_EQ(none, std::nullopt);

    // Plain ASCII, where bytes and code points agree: 5000 become 1000.
    std::string latin(5000, 'a');
    cut_title(latin);
    EXPECT_EQ(latin, std::string(1000, 'a'));

    // 999 letters of two bytes, then an emoji of four: the emoji is the
    // thousandth code point and stays whole; what follows goes.
    std::string cyrillic;
    for (int i = 0; i < 999; ++i)
        cyrillic += "я";
    // 999 letters take 1998 bytes and the emoji 4, so the expected result is 2002 bytes long.
    // Counting bytes would cut after 500 letters, and counting UTF-16 units would split the emoji.
    std::string title = cyrillic + "\xF0\x9F\x98\x80" + "хвост";
    cut_title(title);
    EXPECT_EQ(title, cyrillic + "\xF0\x9F\x98\x80");
    // Exactly a thousand code points: the limit itself is still allowed and nothing is cut.
    std::string exact = cyrillic + "ю";
    cut_title(exact);
    EXPECT_EQ(exact, cyrillic + "ю");

    // The page hands analysed descriptions back; a long title is cut there too.
    MediaInfo info = full_info();
    // No cut_title is called here, so the shorter title has to come out of writing and reading.
    info.title = std::string(3'000'000, 'x');
    auto back = read_info(write_media_info(info));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->title, std::string(1000, 'x'));
}

TEST(MediaInfoJson, NonFiniteDurationIsWrittenAsNullAndReadsAbsent) {
    // JSON has no number for these three. They are written as null and come back as an absent
    // duration, so unlike other values they do not survive a round trip.
    for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
        MediaInfo info = full_info();
        info.duration_secs = d;
        const std::string text = write_media_info(info);
        EXPECT_NE(text.find(R"("durationSecs":null)"), std::string::npos);
        auto back = read_info(text);
        ASSERT_TRUE(back.has_value());
        EXPECT_FALSE(back->duration_secs.has_value());
    }
}

TEST(MediaInfoJson, AcceptedForms) {
    // Holds a text the reader must accept and a function that looks at the one detail the row is
    // about.
    struct Case {
        std::string name;
        std::string text;
        std::function<void(const MediaInfo&)> check;
    };
    // The reader takes more forms than the writer makes. An enum value may be its name or an
    // object with that name as its single key, holding null or {}; a DRM system may also be a
    // number, where 1 means play_ready. Structures may come as arrays in field order. Unknown keys
    // are skipped, and keys are case-sensitive, so "Title" does not set the title. In the array
    // form of a protection without fields, elements after the name are ignored. A bitrate of 0
    // remains 0 and does not become absent.
    const Case cases[] = {
        {"missing title", info_with(""),
         [](const MediaInfo& m) { EXPECT_FALSE(m.title.has_value()); }},
        {"null title", info_with(R"("title":null,)"),
         [](const MediaInfo& m) { EXPECT_FALSE(m.title.has_value()); }},
        {"integer duration", info_with(R"("durationSecs":90,)"),
         [](const MediaInfo& m) { EXPECT_EQ(m.duration_secs, 90.0); }},
        {"unknown key", info_with(R"("extra":{"a":[1,2]},"Title":5,)"),
         [](const MediaInfo& m) { EXPECT_FALSE(m.title.has_value()); }},
        {"clear with system", info_with("", R"({"type":"clear","system":"widevine"})"),
         [](const MediaInfo& m) { EXPECT_TRUE(m.protection.is_clear()); }},
        {"type last", info_with("", R"({"system":"fairPlay","type":"drm"})"),
         [](const MediaInfo& m) { EXPECT_EQ(m.protection.drm_system(), DrmSystem::fair_play); }},
        {"system by number", info_with("", R"({"type":"drm","system":1})"),
         [](const MediaInfo& m) { EXPECT_EQ(m.protection.drm_system(), DrmSystem::play_ready); }},
        {"system as object with empty value",
         info_with("", R"({"type":"drm","system":{"unknown":{}}})"),
         [](const MediaInfo& m) { EXPECT_EQ(m.protection.drm_system(), DrmSystem::unknown); }},
        {"protection as array", info_with("", R"(["drm","widevine"])"),
         [](const MediaInfo& m) { EXPECT_EQ(m.protection.drm_system(), DrmSystem::widevine); }},
        {"fieldless case as array", info_with("", R"(["aes128",1,2])"),
         [](const MediaInfo& m) { EXPECT_TRUE(m.protection.is_aes128()); }},
        {"kind as object",
         info_with("", R"({"type":"clear"})",
                   variant_with(R"("id":"v","kind":{"videoOnly":null},"container":"ts")")),
         [](const MediaInfo& m) {
             // The assertion leaves only this lambda, which is enough to protect the access to
             // element 0 below it.
             ASSERT_EQ(m.variants.size(), 1u);
             EXPECT_EQ(m.variants[0].kind, VariantKind::video_only);
             EXPECT_EQ(m.variants[0].container, Container::ts);
             EXPECT_FALSE(m.variants[0].resolution.has_value());
         }},
        {"resolution as array",
         info_with(
             "", R"({"type":"clear"})",
             variant_with(
                 R"("id":"v","kind":"videoOnly","container":"unknown","resolution":[1920,1080])")),
         [](const MediaInfo& m) {
             // The outer parentheses are needed because the macro would otherwise split its
             // arguments at the comma inside the braces.
             EXPECT_EQ(m.variants.at(0).resolution, (Resolution{1920, 1080}));
         }},
        {"zero bitrate",
         info_with("", R"({"type":"clear"})",
                   variant_with(R"("id":"v","kind":"videoOnly","container":"mp4","bitrate":0)")),
         [](const MediaInfo& m) { EXPECT_EQ(m.variants.at(0).bitrate, 0u); }},
        {"positional",
         R"(["ytdlp","https://e.com/w",null,null,null,{"type":"clear"},[],[["a",null,null,null]]])",
         [](const MediaInfo& m) {
             // The eight elements stand for the fields in the order they are written, with null in
             // the places of title, duration and thumbnail. The audio track inside is positional
             // too.
             EXPECT_EQ(m.provider, "ytdlp");
             ASSERT_EQ(m.audio_tracks.size(), 1u);
             EXPECT_EQ(m.audio_tracks[0].id, "a");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_info(c.text);
        // Fatal, as check needs a value. The first refused row therefore ends the loop, and the
        // trace names it.
        ASSERT_TRUE(r.has_value()) << r.error().message;
        c.check(*r);
    }
}

TEST(MediaInfoJson, RefusedForms) {
    // Each row pairs a text with its full message. If several fields are missing, the first in
    // declaration order is named: the second row lacks both protection and audioTracks and reports
    // protection. A repeated key is an error even when its first value was null. In ["drm"] the
    // name is taken off before counting, hence length 0. A container given as 0 is refused
    // although a DRM system may be a number. bitrate does not accept 5.0, whereas a duration may
    // be an integer. Too few and too many elements have different messages.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"sourceUrl":"u","protection":{"type":"clear"},"variants":[],"audioTracks":[]})",
         "missing field `provider`"},
        {R"({"provider":"http","sourceUrl":"u","variants":[]})", "missing field `protection`"},
        {info_with(R"("provider":"x",)"), "duplicate field `provider`"},
        {info_with(R"("title":null,"title":"a",)"), "duplicate field `title`"},
        {info_with("", R"({"type":"drm"})"), "missing field `system`"},
        {info_with("", R"({"system":"widevine"})"), "missing field `type`"},
        {info_with("", R"({"type":"clear","type":"clear"})"), "duplicate field `type`"},
        {info_with("", R"({"type":"Drm"})"),
         "unknown variant `Drm`, expected one of `clear`, `aes128`, `drm`"},
        {info_with("", R"({"type":1})"), "invalid type: integer `1`, expected variant identifier"},
        {info_with("", R"({"type":"drm","system":4})"),
         "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {info_with("", R"({"type":"drm","system":"Widevine"})"),
         "unknown variant `Widevine`, expected one of `widevine`, `playReady`, `fairPlay`, "
         "`unknown`"},
        {info_with("", R"(["drm"])"),
         "invalid length 0, expected struct variant Protection::Drm with 1 element"},
        {info_with("", R"([])"), "missing field `type`"},
        {info_with("", R"("clear")"),
         "invalid type: string \"clear\", expected internally tagged enum Protection"},
        {info_with("", R"(null)"),
         "invalid type: null, expected internally tagged enum Protection"},
        {info_with("", R"({"type":"clear"})",
                   variant_with(R"("id":"v","kind":{"videoOnly":1},"container":"ts")")),
         "invalid type: integer `1`, expected unit"},
        {info_with("", R"({"type":"clear"})",
                   variant_with(R"("id":"v","kind":"VideoOnly","container":"ts")")),
         "unknown variant `VideoOnly`, expected one of `videoAudio`, `videoOnly`, `audioOnly`"},
        {info_with("", R"({"type":"clear"})",
                   variant_with(R"("id":"v","kind":"videoOnly","container":"avi")")),
         "unknown variant `avi`, expected one of `mp4`, `mkv`, `webm`, `mov`, `mp3`, `m4a`, `wav`, "
         "`ts`, `unknown`"},
        {info_with("", R"({"type":"clear"})",
                   variant_with(R"("id":"v","kind":"videoOnly","container":{})")),
         "invalid value: map, expected map with a single key"},
        {info_with("", R"({"type":"clear"})",
                   variant_with(R"("id":"v","kind":"videoOnly","container":0)")),
         "invalid type: integer `0`, expected string or map"},
        {info_with(
             "", R"({"type":"clear"})",
             variant_with(
                 R"("id":"v","kind":"videoOnly","container":"ts","resolution":{"width":1920})")),
         "missing field `height`"},
        {info_with(
             "", R"({"type":"clear"})",
             variant_with(R"("id":"v","kind":"videoOnly","container":"ts","resolution":[1920])")),
         "invalid length 1, expected struct Resolution with 2 elements"},
        {info_with("", R"({"type":"clear"})",
                   variant_with(R"("id":"v","kind":"videoOnly","container":"ts","bitrate":5.0)")),
         "invalid type: floating point `5.0`, expected u64"},
        {info_with("", R"({"type":"clear"})",
                   variant_with(R"("id":"v","kind":"videoOnly","container":"ts","bitrate":-1)")),
         "invalid value: integer `-1`, expected u64"},
        {info_with("", R"({"type":"clear"})",
                   variant_with(R"("id":"v","kind":"videoOnly","container":"ts","sizeBytes":"5")")),
         "invalid type: string \"5\", expected u64"},
        {info_with("", R"({"type":"clear"})",
                   variant_with(R"("kind":"videoOnly","container":"ts")")),
         "missing field `id`"},
        {info_with("", R"({"type":"clear"})", R"(["v"])"),
         "invalid type: string \"v\", expected struct MediaVariant"},
        {info_with("", R"({"type":"clear"})", "{}"), "invalid type: map, expected a sequence"},
        {info_with("", R"({"type":"clear"})", "null"), "invalid type: null, expected a sequence"},
        {R"({"provider":"http","sourceUrl":"u","protection":{"type":"clear"},"variants":[],"audioTracks":[{"id":1}]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"provider":"http","sourceUrl":"u","protection":{"type":"clear"},"variants":[],"audioTracks":[[]]})",
         "invalid length 0, expected struct AudioTrack with 4 elements"},
        {R"(["ytdlp","u",null,null,null,{"type":"clear"},[]])",
         "invalid length 7, expected struct MediaInfo with 8 elements"},
        {R"(["ytdlp","u",null,null,null,{"type":"clear"},[],[],null])",
         "invalid length 9, expected fewer elements in array"},
        {info_with(R"("durationSecs":"1",)"), "invalid type: string \"1\", expected f64"},
        {R"("info")", "invalid type: string \"info\", expected struct MediaInfo"},
    };
    for (const auto& [text, message] : cases) {
        auto r = read_info(text);
        // Fatal because error() may only be read from a failure. The first text that is wrongly
        // accepted ends the loop.
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message, message) << text;
    }
}

TEST(MediaInfoJson, TextReadingPositionsNestedTaggedErrorsAfterTheRecord) {
    const std::string text = info_with("", R"({"type":"drm"})");
    // read_text parses and reads in one go and gives the reader a context, which read_info does
    // not. That is how the message gets its line and column.
    auto r = json::read_text<MediaInfo>(
        text, [](const json::Value& v, const json::Context& cx) { return read_media_info(v, cx); });
    ASSERT_FALSE(r.has_value());
    // The position right behind the protection object, counted from 0, equals the column of its
    // closing brace counted from 1. Here the object starts at offset 66 and has 14 characters, so
    // the message must say column 80.
    const std::size_t end =
        text.find(R"({"type":"drm"})") + std::string(R"({"type":"drm"})").size();
    EXPECT_EQ(r.error().message, "missing field `system` at line 1 column " + std::to_string(end));
}

TEST(MediaModel, Names) {
    // display_name is the spelling shown to people and json_name the one used in the JSON text.
    // They are not interchangeable: "PlayReady" against "playReady", and the reader refuses a name
    // in the wrong case.
    EXPECT_EQ(display_name(DrmSystem::widevine), "Widevine");
    EXPECT_EQ(display_name(DrmSystem::play_ready), "PlayReady");
    EXPECT_EQ(display_name(DrmSystem::fair_play), "FairPlay");
    EXPECT_EQ(display_name(DrmSystem::unknown), "Unknown");
    EXPECT_EQ(json_name(DrmSystem::play_ready), "playReady");
    EXPECT_EQ(json_name(Container::unknown), "unknown");
    EXPECT_EQ(json_name(VariantKind::audio_only), "audioOnly");
}

}  // namespace
