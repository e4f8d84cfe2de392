/*
 * Pins down what the playlist parser returns for texts written inline: whether a text is a master
 * or a media playlist, which values its segments, keys and initialisation sections get, and the
 * exact wording of refusals. Whole playlists mostly go through media(), master() or error_of(),
 * which call parse_playlist() with one fixed base URL and unwrap the result or the error. The
 * attribute list reader, the key classification and the packed audio check are also called
 * directly. The tests share no state that changes, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hls/m3u8.hpp"
#include "rurov/providers/hls.hpp"

namespace rurov::providers {
namespace {

// Relative links resolve against the directory /v/: `low.m3u8` becomes /v/low.m3u8 and
// `../keys/k1` becomes /keys/k1 on the same host.
const url::Url kBase = *url::Url::parse("https://cdn.example/v/master.m3u8");

std::string parse_message(std::string_view m) {
    return "Не удалось разобрать ответ источника: " + std::string(m);
}

// Returns a value, so it cannot use the ASSERT macros, which need a void function. A refusal or a
// master playlist is recorded as a failure, and the test goes on with an empty playlist.
HlsMedia media(std::string_view text) {
    auto r = parse_playlist(text, kBase);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    if (!r || !std::holds_alternative<HlsMedia>(*r)) {
        ADD_FAILURE() << "not a media playlist";
        return {};
    }
    return std::get<HlsMedia>(*r);
}

HlsMaster master(std::string_view text) {
    auto r = parse_playlist(text, kBase);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    if (!r || !std::holds_alternative<HlsMaster>(*r)) {
        ADD_FAILURE() << "not a master playlist";
        return {};
    }
    return std::get<HlsMaster>(*r);
}

// Text that parses gives a marker string instead of a failure here, so the caller's comparison
// fails and shows it beside the expected message.
std::string error_of(std::string_view text) {
    auto r = parse_playlist(text, kBase);
    if (r)
        return "<no error>";
    return r.error().text();
}

// An implicit IV is the segment's sequence number as a 16-byte big-endian value, so numbers up to
// 255 fill the last byte alone: 9 gives fifteen zero bytes and then 9.
std::array<std::uint8_t, 16> iv_with_last(std::uint8_t last) {
    std::array<std::uint8_t, 16> iv{};
    iv[15] = last;
    return iv;
}

TEST(HlsParse, HeaderAndKindDecisions) {
    // Blank line before the header passes the header test but not the parser.
    EXPECT_TRUE(error_of("\n#EXTM3U\n#EXTINF:1,\na.ts\n")
                    .starts_with(parse_message("Это не HLS-плейлист: ")));
    EXPECT_EQ(error_of("hello"), parse_message("Это не HLS-плейлист: нет заголовка #EXTM3U"));
    EXPECT_EQ(error_of(""), parse_message("Это не HLS-плейлист: нет заголовка #EXTM3U"));

    auto empty = media("#EXTM3U");
    EXPECT_TRUE(empty.segments.empty());
    EXPECT_TRUE(empty.keys.empty());
    EXPECT_FALSE(empty.end_list);

    // An ENDLIST before the first variant does not make it a media playlist.
    auto m = master("#EXTM3U\n#EXT-X-ENDLIST\n#EXT-X-STREAM-INF:BANDWIDTH=1000\nlow.m3u8\n");
    ASSERT_EQ(m.variants.size(), 1u);
    EXPECT_EQ(m.variants[0].url.href(), "https://cdn.example/v/low.m3u8");

    // The I-frame tag marks the text as a master playlist but adds no variant, and a master
    // without variants is refused.
    EXPECT_EQ(error_of("#EXTM3U\n#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"i.m3u8\"\n"),
              parse_message("Это не HLS-плейлист: в master-плейлисте нет вариантов"));
}

// The target duration bounds the segments' durations; an unreadable one
// bounds nothing and refuses nothing.
TEST(HlsParse, TargetDuration) {
    // The segment lasts 86399.9 seconds, far beyond either target, and still parses: the target is
    // recorded and not enforced here. A trailing space is tolerated, but 2.5 gives no value rather
    // than 2.
    const struct {
        const char* line;
        std::optional<std::uint64_t> target;
    } cases[] = {
        {"#EXT-X-TARGETDURATION:2", 2},
        {"#EXT-X-TARGETDURATION:10 ", 10},
        {"#EXT-X-TARGETDURATION:2.5", std::nullopt},
        {"#EXT-X-TARGETDURATION:", std::nullopt},
        {"#EXT-X-VERSION:3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto m = media(std::string("#EXTM3U\n") + c.line + "\n#EXTINF:86399.9,\na.ts\n");
        EXPECT_EQ(m.target_duration, c.target);
        EXPECT_EQ(m.segments.size(), 1u);
    }
}

TEST(HlsParse, MasterVariantsAndRenditions) {
    auto m = master(
        "#EXTM3U\r\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",LANGUAGE=\"en\",DEFAULT=YES,URI="
        "\"a/en.m3u8\"\r\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Main\"\r\n"
        "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"x\",URI=\"http://[bad\"\r\n"
        "#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"k\"\r\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=800000,AVERAGE-BANDWIDTH=900000,RESOLUTION=1280x720,"
        "CODECS=\"avc1.4d401f,mp4a.40.2\",AUDIO=\"aud\"\r\n"
        "hi/index.m3u8\r\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=800000,AVERAGE-BANDWIDTH=700000,RESOLUTION=4294967297x720\r\n"
        "https://other.example/lo.m3u8\r\n");
    ASSERT_EQ(m.variants.size(), 2u);
    // The larger of the two rates counts: 900000 over 800000 here, and 800000 over 700000 for the
    // second variant.
    EXPECT_EQ(m.variants[0].bandwidth, 900000u);
    EXPECT_EQ(m.variants[0].resolution, (HlsResolution{1280, 720}));
    EXPECT_EQ(m.variants[0].codecs, "avc1.4d401f,mp4a.40.2");
    EXPECT_EQ(m.variants[0].audio_group, "aud");
    EXPECT_EQ(m.variants[0].url.href(), "https://cdn.example/v/hi/index.m3u8");
    EXPECT_EQ(m.variants[1].bandwidth, 800000u);
    EXPECT_EQ(m.variants[1].resolution, (HlsResolution{1, 720}));  // low 32 bits
    EXPECT_EQ(m.variants[1].url.href(), "https://other.example/lo.m3u8");
    ASSERT_EQ(m.audio.size(), 2u);  // the subtitle rendition and its bad URI are not looked at
    EXPECT_EQ(m.audio[0].url->href(), "https://cdn.example/v/a/en.m3u8");
    EXPECT_EQ(m.audio[0].language, "en");
    EXPECT_TRUE(m.audio[0].is_default);
    // A rendition without a URI is kept; in HLS its audio is carried in the variant stream itself,
    // so there is no address to fetch.
    EXPECT_FALSE(m.audio[1].url);
    EXPECT_EQ(m.audio[1].name, "Main");
    EXPECT_FALSE(m.audio[1].language);
    EXPECT_EQ(m.session_keys, std::vector<KeyMethod>{KeyMethod::aes128()});
}

TEST(HlsParse, SegmentsSequencesAndImplicitIvs) {
    // Numbering starts at 7, so the three segments are 7, 8 and 9. The key has no IV, so the third
    // segment gets IV 9. Spaces around a segment's URI are dropped before it is resolved.
    auto m = media(
        "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"../keys/k1\"\n"
        "#EXTINF:4.5,\n  s0.ts  \n#EXTINF:4,\ns1.ts\n#EXTINF:2.25,\ns2.ts\n#EXT-X-ENDLIST\n");
    ASSERT_EQ(m.segments.size(), 3u);
    EXPECT_TRUE(m.end_list);
    EXPECT_EQ(m.segments[0].url.href(), "https://cdn.example/v/s0.ts");
    EXPECT_DOUBLE_EQ(m.segments[0].duration, 4.5);
    EXPECT_EQ(m.segments[2].sequence, 9u);
    ASSERT_TRUE(m.segments[2].key);
    EXPECT_EQ(m.segments[2].key->url.href(), "https://cdn.example/keys/k1");
    EXPECT_EQ(m.segments[2].key->iv, iv_with_last(9));
    EXPECT_EQ(m.keys, std::vector<KeyMethod>{KeyMethod::aes128()});
}

// Packed audio is told by the extension of every piece's path: each codec
// of the family by its demuxer's name, ASCII case ignored, the query and
// the fragment not read; pieces of two kinds, or a name that only ends in
// the letters, are not packed audio.
TEST(HlsParse, PackedAudioTypeOfEveryCodec) {
    struct Case {
        std::vector<std::string> pieces;
        std::optional<std::string_view> type;
    };
    // `.ec3` and `.eac3` name one codec, so a pair of them still agrees, while .ac3 next to .aac
    // does not. The last case has .ac3 in a query alone; the path ends in .ts.
    const std::vector<Case> cases = {
        {{"a.aac", "b.AAC"}, "aac"},
        {{"a.mp3", "b.mp3?x=1"}, "mp3"},
        {{"a.ac3", "b.Ac3#t"}, "ac3"},
        {{"a.ec3", "b.EC3"}, "eac3"},
        {{"a.eac3", "b.ec3"}, "eac3"},
        {{"a.ac3", "b.aac"}, std::nullopt},
        {{"a.ac3", "b.ts"}, std::nullopt},
        {{"ac3", "eac3"}, std::nullopt},
        {{"a.ts?f=.ac3", "b.ts"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string text = "#EXTM3U\n";
        for (const auto& piece : c.pieces)
            text += "#EXTINF:2,\n" + piece + "\n";
        const auto m = media(text + "#EXT-X-ENDLIST\n");
        EXPECT_EQ(packed_audio_type(m.segments), c.type) << c.pieces[0] << " " << c.pieces[1];
    }
}

// Each EXT-X-DISCONTINUITY marks the segment after it; one before the first
// segment starts nothing new, and the longer tag is not it.
TEST(HlsParse, DiscontinuitiesMarkTheSegmentAfterThem) {
    // Segments a to e have indices 0 to 4. The tag before a is dropped, and the next two mark c
    // (2) and d (3). The key line between a tag and its segment does not cancel the mark, and
    // neither does a space after the tag.
    const auto m = media(
        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-DISCONTINUITY-SEQUENCE:3\n"
        "#EXT-X-DISCONTINUITY\n#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n"
        "#EXT-X-DISCONTINUITY\n#EXT-X-KEY:METHOD=NONE\n#EXTINF:1,\nc.ts\n"
        "#EXT-X-DISCONTINUITY \n#EXTINF:1,\nd.ts\n#EXTINF:1,\ne.ts\n#EXT-X-ENDLIST\n");
    EXPECT_EQ(m.segments.discontinuities(), (std::vector<std::size_t>{2, 3}));
    EXPECT_TRUE(media("#EXTM3U\n#EXTINF:1,\na.ts\n").segments.discontinuities().empty());
}

TEST(HlsParse, ExplicitIvs) {
    struct Case {
        std::string iv;
        bool ok;
    };
    // Accepted is 0x or 0X followed by one to 32 hex digits, which make at most 16 bytes. A
    // missing prefix, a prefix without digits, a 33rd digit and a letter outside hex are refused.
    const Case cases[] = {
        {"0x1", true},
        {"0X" + std::string("0123456789abcdefABCDEF0123456789"), true},
        {"1234", false},
        {"0x", false},
        {"0x" + std::string(33, '1'), false},
        {"0x12g4", false},
    };
    for (const auto& c : cases) {
        std::string text =
            "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=" + c.iv + "\n#EXTINF:1,\na.ts\n";
        auto r = parse_playlist(text, kBase);
        if (c.ok) {
            ASSERT_TRUE(r) << c.iv;
        } else {
            ASSERT_FALSE(r) << c.iv;
            EXPECT_EQ(r.error().text(),
                      parse_message("В HLS-плейлисте некорректный IV ключа: «" + c.iv + "»"));
        }
    }
    // A short IV is a number, aligned to the right: 0x1 sets the last byte and leaves the others
    // zero.
    auto one = media("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x1\n#EXTINF:1,\na.ts\n");
    EXPECT_EQ(one.segments[0].key->iv, iv_with_last(1));
    auto mixed = media(
        "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0X0123456789abcdefABCDEF0123456789\n"
        "#EXTINF:1,\na.ts\n");
    // Two digits make a byte, counted from the left, so byte 0 is 01, byte 7 is the pair `ef` and
    // byte 15 is 89.
    EXPECT_EQ(mixed.segments[0].key->iv[0], 0x01);
    EXPECT_EQ(mixed.segments[0].key->iv[7], 0xEF);
    EXPECT_EQ(mixed.segments[0].key->iv[15], 0x89);
}

TEST(HlsParse, KeySetsFollowTheKeyScan) {
    // Two AES keys between the same segments: a key holds until the next key
    // line of its format, so the later one counts, also when the formats are
    // written differently; a key of another format stands beside it.
    auto two = media(
        "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\n"
        "#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n");
    ASSERT_TRUE(two.segments[0].key);
    EXPECT_EQ(two.segments[0].key->url.href(), "https://cdn.example/v/k2");
    EXPECT_EQ(two.segments[1].key->url.href(), "https://cdn.example/v/k2");
    // The playlist's own list has one entry for each key line read, including k1, which no segment
    // uses.
    EXPECT_EQ(two.keys, (std::vector<KeyMethod>{KeyMethod::aes128(), KeyMethod::aes128()}));
    // KEYFORMAT is compared trimmed and without regard to case, so " Identity " equals the default
    // that k1 has by leaving it out, and k2 replaces k1. The IV of k1 goes with it: the segment
    // gets the IV of its sequence number 0.
    auto spelled = media(
        "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k1\",IV=0x1\n"
        "#EXT-X-KEY:METHOD=AES-128,KEYFORMAT=\" Identity \",URI=\"k2\"\n#EXTINF:1,\na.ts\n");
    ASSERT_TRUE(spelled.segments[0].key);
    EXPECT_EQ(spelled.segments[0].key->url.href(), "https://cdn.example/v/k2");
    EXPECT_EQ(spelled.segments[0].key->iv, iv_with_last(0));
    // The AES-128 key is still in force beside the other format's key, yet the segment gets no
    // key: the AES-128 one is not offered on its own.
    auto beside = media(
        "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n"
        "#EXT-X-KEY:METHOD=SAMPLE-AES,KEYFORMAT=\"com.apple.streamingkeydelivery\",URI=\"skd://"
        "x\"\n"
        "#EXTINF:1,\na.ts\n");
    EXPECT_FALSE(beside.segments[0].key);

    // A key line before a segment starts a set of its own, whether or not it
    // repeats the URI; a set's implicit IV still follows each segment.
    auto rotating = media(
        "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:4\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\",IV=0x1\n#EXTINF:1,\na.ts\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\",IV=0x2\n#EXTINF:1,\nb.ts\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\n#EXTINF:1,\nc.ts\n#EXTINF:1,\nd.ts\n");
    // Sequence numbers run from 4 to 7. Segments a and b use the explicit IVs 1 and 2; k2 has
    // none, so c and d, under the same key line, take their own numbers 6 and 7.
    const std::pair<std::string_view, std::uint8_t> keys[] = {
        {"https://cdn.example/v/k1", 1},
        {"https://cdn.example/v/k1", 2},
        {"https://cdn.example/v/k2", 6},
        {"https://cdn.example/v/k2", 7},
    };
    ASSERT_EQ(rotating.segments.size(), std::size(keys));
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        ASSERT_TRUE(rotating.segments[i].key) << i;
        EXPECT_EQ(rotating.segments[i].key->url.href(), keys[i].first) << i;
        EXPECT_EQ(rotating.segments[i].key->iv, iv_with_last(keys[i].second)) << i;
    }

    // AES, segment, NONE, segment.
    auto none = media(
        "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:1,\na.ts\n"
        "#EXT-X-KEY:METHOD=NONE\n#EXTINF:1,\nb.ts\n");
    EXPECT_TRUE(none.segments[0].key);
    EXPECT_FALSE(none.segments[1].key);
    EXPECT_EQ(none.keys, (std::vector<KeyMethod>{KeyMethod::aes128(), KeyMethod::none()}));

    // A DRM key format: no key on the segment.
    auto fair = media(
        "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,KEYFORMAT=\"com.apple.streamingkeydelivery\",URI=\"skd:"
        "//x\"\n"
        "#EXTINF:1,\na.ts\n");
    EXPECT_FALSE(fair.segments[0].key);
    EXPECT_EQ(fair.keys, std::vector<KeyMethod>{KeyMethod::drm(core::DrmSystem::fair_play)});

    EXPECT_EQ(error_of("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128\n#EXTINF:1,\na.ts\n"),
              parse_message("В HLS-плейлисте ключ AES-128 без адреса (URI)"));
}

TEST(HlsParse, AttributeListsSplitAtCommasOutsideQuotes) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string_view text;
        Pairs expected;
    };
    // Names and unquoted values are trimmed, while text inside quotes is kept with its spaces. A
    // quote left open runs to the end, commas included; a piece without `=` is dropped, and a
    // repeated name stays as two pairs in order.
    const Case cases[] = {
        {"", {}},
        {"METHOD=AES-128", {{"METHOD", "AES-128"}}},
        {"BANDWIDTH=1280000,CODECS=\"avc1.4d401f,mp4a.40.2\",RESOLUTION=640x360",
         {{"BANDWIDTH", "1280000"},
          {"CODECS", "avc1.4d401f,mp4a.40.2"},
          {"RESOLUTION", "640x360"}}},
        {"URI=\"a,b,c\",IV=0x01", {{"URI", "a,b,c"}, {"IV", "0x01"}}},
        {" method = aes-128 , URI=\"  kept  \" ", {{"method", "aes-128"}, {"URI", "  kept  "}}},
        {"A=,B=\"\"", {{"A", ""}, {"B", ""}}},
        {"URI=\"unterminated,still", {{"URI", "unterminated,still"}}},
        {"A=1, junk", {{"A", "1"}}},
        {"A=1,A=2", {{"A", "1"}, {"A", "2"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::read_attribute_list(c.text), c.expected) << c.text;
}

TEST(HlsParse, KeyMethodClassification) {
    struct Case {
        std::string_view attrs;
        KeyMethod expected;
    };
    // NONE comes out as none even with a DRM format beside it. Otherwise a missing, empty or
    // `identity` format leaves the method to decide, and another format makes the key DRM, with
    // the system taken from the format or unknown. Names, methods and formats ignore ASCII case.
    // No METHOD at all is told apart from an empty one, and of two METHODs the first counts.
    const Case cases[] = {
        {"METHOD=aes-128,URI=\"k\"", KeyMethod::aes128()},
        {"METHOD=AES-128,KEYFORMAT=\"IDENTITY\"", KeyMethod::aes128()},
        {"METHOD=AES-128,KEYFORMAT=\"\"", KeyMethod::aes128()},
        {"METHOD=SAMPLE-AES", KeyMethod::sample_aes()},
        {"METHOD=SAMPLE-AES-CTR", KeyMethod::drm(core::DrmSystem::unknown)},
        {"METHOD=NONE,KEYFORMAT=\"com.apple.streamingkeydelivery\"", KeyMethod::none()},
        {"METHOD=SAMPLE-AES,KEYFORMAT=\"urn:uuid:EDEF8BA9-79D6-4ACE-A3C8-27DCD51D21ED\"",
         KeyMethod::drm(core::DrmSystem::widevine)},
        {"METHOD=SAMPLE-AES,KEYFORMAT=\"urn:uuid:9a04f079-9840-4286-ab92-e65be0885f95\"",
         KeyMethod::drm(core::DrmSystem::play_ready)},
        {"METHOD=SAMPLE-AES,KEYFORMAT=\"com.microsoft.playready.x\"",
         KeyMethod::drm(core::DrmSystem::play_ready)},
        {"METHOD=AES-128,KEYFORMAT=\"something\"", KeyMethod::drm(core::DrmSystem::unknown)},
        {"URI=\"k\"", KeyMethod::other("без METHOD")},
        {"METHOD= chacha ", KeyMethod::other("CHACHA")},
        {"METHOD=", KeyMethod::other("")},
        {"method=aes-128, method=NONE", KeyMethod::aes128()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_key_attributes(c.attrs).method, c.expected) << c.attrs;

    auto attrs = parse_key_attributes(" METHOD=AES-128 , URI=\"a,b\" ,iv=0x01, junk");
    EXPECT_EQ(attrs.uri, "a,b");
    EXPECT_EQ(attrs.iv, "0x01");
    auto open_quote = parse_key_attributes("METHOD=AES-128,URI=\"unterminated");
    EXPECT_EQ(open_quote.uri, "unterminated");
}

TEST(HlsParse, ByteRangesAndInitSections) {
    auto m = media(
        "#EXTM3U\n"
        "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n"
        "#EXT-X-BYTERANGE:1000@0\n#EXTINF:1,\nall.mp4\n"
        "#EXT-X-BYTERANGE:500\n#EXTINF:1,\nall.mp4\n"
        "#EXT-X-BYTERANGE:10\n#EXTINF:1,\nother.mp4\n"
        "#EXTINF:1,\nall.mp4\n"
        "#EXT-X-BYTERANGE:7\n#EXTINF:1,\nall.mp4\n"
        "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"300\"\n"
        "#EXTINF:1,\nall.mp4\n");
    ASSERT_EQ(m.segments.size(), 6u);
    // A range without an offset continues where the previous segment's range of the same URL
    // ended: 1000@0 covers bytes 0 to 999, so 500 starts at 1000. HlsByteRange holds the offset
    // first and then the length, the reverse of the tag's order. Another URL or a segment without
    // a range breaks the chain, and the next range starts at 0.
    EXPECT_EQ(m.segments[0].byte_range, (HlsByteRange{0, 1000}));
    EXPECT_EQ(m.segments[1].byte_range, (HlsByteRange{1000, 500}));
    EXPECT_EQ(m.segments[2].byte_range, (HlsByteRange{0, 10}));  // another URL
    EXPECT_FALSE(m.segments[3].byte_range);
    EXPECT_EQ(m.segments[4].byte_range,
              (HlsByteRange{0, 7}));  // a segment without range came between
    ASSERT_TRUE(m.segments[0].init_section);
    EXPECT_EQ(m.segments[0].init_section->url.href(), "https://cdn.example/v/init.mp4");
    EXPECT_EQ(m.segments[0].init_section->byte_range, (HlsByteRange{0, 720}));
    // A section is set on the first segment after its tag and not repeated on those that follow.
    EXPECT_FALSE(m.segments[1].init_section);
    ASSERT_TRUE(m.segments[5].init_section);
    // Sections have a chain of their own: 300 continues after the earlier section's 720@0,
    // although segment ranges with other offsets came between.
    EXPECT_EQ(m.segments[5].init_section->byte_range, (HlsByteRange{720, 300}));
}

// An initialisation section is encrypted with the key in force where its
// EXT-X-MAP tag stands, not with a key line between the tag and the segment.
TEST(HlsParse, InitSectionTakesTheKeyBeforeItsTag) {
    auto m = media(
        "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\",IV=0x000102030405060708090a0b0c0d0e0f\n"
        "#EXT-X-MAP:URI=\"init1.mp4\"\n"
        "#EXTINF:1,\na.m4s\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\n"
        "#EXT-X-MAP:URI=\"init2.mp4\"\n"
        "#EXTINF:1,\nb.m4s\n"
        "#EXT-X-KEY:METHOD=NONE\n"
        "#EXT-X-MAP:URI=\"init3.mp4\"\n"
        "#EXTINF:1,\nc.m4s\n"
        "#EXT-X-MAP:URI=\"init4.mp4\"\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"k3\"\n"
        "#EXTINF:1,\nd.m4s\n");
    ASSERT_EQ(m.segments.size(), 4u);
    // Both a missing section and a section without a key come back as no key; the check inside
    // makes the first one fail.
    const auto init_key = [&](std::size_t i) {
        EXPECT_TRUE(m.segments[i].init_section) << i;
        return m.segments[i].init_section ? m.segments[i].init_section->key : std::nullopt;
    };
    const auto first = init_key(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->url.href(), "https://cdn.example/v/k1");
    EXPECT_EQ(first->iv,
              (std::array<std::uint8_t, 16>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(m.segments[0].key, first);
    // Without an IV, that of the segment the section goes with.
    const auto second = init_key(1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->url.href(), "https://cdn.example/v/k2");
    // The second segment has number 7 + 1 = 8, and its section uses the same IV.
    EXPECT_EQ(second->iv[15], 8);
    EXPECT_EQ(m.segments[1].key, second);
    EXPECT_FALSE(init_key(2));
    // The key line after the tag is the segment's alone.
    EXPECT_FALSE(init_key(3));
    ASSERT_TRUE(m.segments[3].key);
    EXPECT_EQ(m.segments[3].key->url.href(), "https://cdn.example/v/k3");
}

TEST(HlsParse, SegmentsReadTheSameFromCopiesAndMoves) {
    // Segments view the text of their list; short texts live inside the
    // string object itself, so a move must not leave views behind.
    const auto base = *url::Url::parse("http://a/");
    // The first text has a single bare segment; the second adds a section, a key and a byte range,
    // so that the parts of a segment besides its URL are compared as well.
    for (std::string_view text :
         {"#EXTM3U\n#EXTINF:1,\nx\n",
          "#EXTM3U\n#EXT-X-MAP:URI=\"i\"\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n"
          "#EXTINF:1,\nx\n#EXT-X-BYTERANGE:5@3\n#EXTINF:2,\nx\n"}) {
        const auto reference = parse_playlist(text, base);
        ASSERT_TRUE(reference);
        const auto& expected = std::get<HlsMedia>(*reference).segments;
        // The parser's temporary result ends with this statement and `copy` is moved from in the
        // next, so a view still pointing into either old string would show in the comparisons
        // below.
        HlsMedia copy = std::get<HlsMedia>(*parse_playlist(text, base));
        HlsMedia moved = std::move(copy);
        ASSERT_EQ(moved.segments.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(moved.segments[i], expected[i]) << text << " #" << i;
            EXPECT_EQ(moved.segments[i].url.href(), "http://a/x");
        }
    }
}

TEST(HlsParse, NumericLimitsAndDurations) {
    const std::string overflow = parse_message(
        "В HLS-плейлисте недопустимо большие числа (номер сегмента или диапазон байтов)");
    // 18446744073709551615 is 2^64 - 1, the largest number that fits 64 bits. The first segment
    // could hold it, but the second would need 2^64. In the next check the range would end at 2^64
    // + 1.
    EXPECT_EQ(error_of("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:18446744073709551615\n#EXTINF:1,\na.ts\n#"
                       "EXTINF:1,\nb.ts\n"),
              overflow);
    EXPECT_EQ(error_of("#EXTM3U\n#EXT-X-BYTERANGE:2@18446744073709551615\n#EXTINF:1,\na.ts\n"),
              overflow);

    struct Case {
        std::string_view extinf;
        std::string_view shown;
    };
    const Case bad[] = {
        {"-1", "-1"}, {"-2.5", "-2.5"}, {"NaN", "NaN"}, {"inf", "inf"}, {"-inf", "-inf"}};
    for (const auto& c : bad) {
        EXPECT_EQ(error_of("#EXTM3U\n#EXTINF:" + std::string(c.extinf) + ",\na.ts\n"),
                  parse_message("Это не HLS-плейлист: некорректная длительность сегмента " +
                                std::string(c.shown)))
            << c.extinf;
    }
    // Negative zero passes the check and compares equal to 0.0. A URI line with no EXTINF before
    // it still makes a segment, of duration 0.
    auto zero = media("#EXTM3U\n#EXTINF:-0,\na.ts\nb.ts\n");
    EXPECT_EQ(zero.segments[0].duration, 0.0);
    EXPECT_EQ(zero.segments[1].duration, 0.0);  // no EXTINF
}

TEST(HlsParse, UnusableUrisAreQuotedAsWritten) {
    // The quote keeps the space before the second link, although such spaces are dropped when a
    // link is resolved. Port 99999 is above the limit of 65535, and the last link never closes its
    // IPv6 bracket. That last text goes through a variant line, the others through a segment line,
    // with the same wording for both.
    EXPECT_EQ(
        error_of("#EXTM3U\n#EXTINF:1,\nhttp://:80/a.ts\n"),
        parse_message(
            "Некорректная ссылка в HLS-плейлисте «http://:80/a.ts»: в адресе нет имени сервера"));
    EXPECT_EQ(
        error_of("#EXTM3U\n#EXTINF:1,\n http://h:99999/a.ts\n"),
        parse_message(
            "Некорректная ссылка в HLS-плейлисте « http://h:99999/a.ts»: неверный номер порта"));
    EXPECT_EQ(
        error_of("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nhttp://[::1/x\n"),
        parse_message("Некорректная ссылка в HLS-плейлисте «http://[::1/x»: неверный адрес IPv6"));
}

}  // namespace
}  // namespace rurov::providers
