// The verdict on a piece's first bytes, fed whole and a byte at a time.

#include "piece_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rurov/media/input_format.hpp"
#include "stream_fixture.hpp"

namespace rurov::download::detail {
namespace {

using stream_testing::id3_tag;

// `packets` MPEG-TS packets of `stride` bytes, the sync byte `offset` in.
std::string ts(std::size_t packets, std::size_t stride = 188, std::size_t offset = 0) {
    std::string out;
    for (std::size_t i = 0; i < packets; ++i) {
        std::string packet(stride, '\x11');
        packet[offset] = '\x47';
        out += packet;
    }
    return out;
}

// An ADTS frame of `length` bytes (44.1 kHz, stereo).
std::string adts(std::size_t length) {
    std::string frame(length, '\x21');
    frame[0] = '\xFF';
    frame[1] = '\xF1';
    frame[2] = '\x50';
    frame[3] = static_cast<char>(0x80 | ((length >> 11) & 0x03));
    frame[4] = static_cast<char>((length >> 3) & 0xFF);
    frame[5] = static_cast<char>(((length & 0x07) << 5) | 0x1F);
    frame[6] = '\xFC';
    return frame;
}

std::string box(const std::string& type, std::size_t size = 600) {
    std::string b(size, '\0');
    b[2] = static_cast<char>(size >> 8);
    b[3] = static_cast<char>(size & 0xFF);
    b.replace(4, 4, type);
    return b;
}

std::string binary(std::size_t size) {
    std::string b(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<char>(i * 7 + 3);
    return b;
}

struct Fed {
    HeadVerdict whole;
    HeadVerdict bytewise;
};

Fed feed(const std::string& bytes, bool starts = true) {
    PieceHeadCheck whole(starts, false);
    whole.plain(bytes);
    whole.end();
    PieceHeadCheck bytewise(starts, false);
    for (const char c : bytes)
        bytewise.plain({&c, 1});
    bytewise.end();
    return {whole.verdict(), bytewise.verdict()};
}

TEST(PieceCheckTest, MediaHeadsAndOthers) {
    using enum HeadVerdict;
    const std::string html = "<!DOCTYPE html><html><body>Access denied</body></html>\n";
    const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\nseg1.ts\n";
    struct Case {
        const char* name;
        std::string bytes;
        HeadVerdict verdict;
    };
    const Case cases[] = {
        {"MPEG-TS", ts(4), media},
        {"one TS packet", ts(1), media},
        {"M2TS", ts(4, 192, 4), media},
        {"204-byte packets", ts(4, 204), media},
        {"TS with a broken stride", ts(1) + std::string(10, 'x') + ts(2), foreign},
        {"ADTS behind two tags", id3_tag("PRIV", 73) + id3_tag("", 300) + adts(200) + adts(200),
         media},
        {"ADTS behind a 70,000-byte tag", id3_tag("", 70000) + adts(300), media},
        {"MPEG audio",
         std::string("\xFF\xFB\x90\x64") + binary(413) + "\xFF\xFB\x90\x64" + binary(413), media},
        {"AC-3", std::string("\x0B\x77\x00\x00\x14\x40", 6) + binary(600), media},
        {"E-AC-3", std::string("\x0B\x77\x01\xFF\x3F\x86", 6) + binary(600), media},
        {"a tag running past the piece", id3_tag("", 100000).substr(0, 5000), media},
        {"only a tag", id3_tag("PRIV", 73), foreign},
        {"a page behind a tag", id3_tag("PRIV", 73) + html, text},
        {"a page", html, text},
        {"a page with a byte-order mark", "\xEF\xBB\xBF" + html + "Доступ запрещён", text},
        {"a playlist", playlist, text},
        {"an image", "\x89PNG\r\n\x1A\n" + binary(600), foreign},
        {"a fragment", box("styp", 24) + box("moof"), media},
        {"an init segment", box("ftyp", 24) + box("moov"), media},
        {"a fragment led by sidx", box("sidx", 44) + box("moof"), media},
        {"a WebM header", "\x1A\x45\xDF\xA3" + binary(600), media},
        {"a WebM cluster", "\x1F\x43\xB6\x75" + binary(600), media},
        {"nothing", "", empty},
        {"bytes of no container", binary(600), foreign},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Fed fed = feed(c.bytes);
        EXPECT_EQ(fed.whole, c.verdict);
        EXPECT_EQ(fed.bytewise, c.verdict);
    }
}

// An MPEG audio frame (MPEG-1 layer III, 128 kb/s, 44.1 kHz: 417 bytes).
std::string mpeg_audio() {
    return std::string("\xFF\xFB\x90\x64") + binary(413);
}

// An AC-3 frame (48 kHz, 128 kb/s, stereo: 512 bytes).
std::string ac3() {
    return std::string("\x0B\x77\x00\x00\x10\x40\x40", 7) + binary(505);
}

// An E-AC-3 independent frame (48 kHz, six blocks, stereo: 512 bytes).
std::string eac3() {
    return std::string("\x0B\x77\x00\xFF\x34\x80", 6) + binary(506);
}

// MPEG-TS packets of `stride` bytes, as the piece check's ts() writes them,
// but full of what a page could hold between the sync bytes.
std::string ts_of_text(std::size_t packets) {
    std::string out;
    for (std::size_t i = 0; i < packets; ++i)
        out += "G" + std::string(187, 'a');
    return out;
}

// Every head a piece is taken with is one the joined track's sniff names,
// and every head the sniff names is taken as a piece: a stream whose pieces
// pass is read as what they are once joined. (A tag that runs on past a
// piece passes the piece and is the sniff's to refuse.)
TEST(PieceCheckTest, ThePieceCheckAndTheJoinedTracksSniffAgree) {
    const std::string html = "<!DOCTYPE html><html><body>Access denied</body></html>\n";
    struct Case {
        const char* name;
        std::string bytes;
        const char* demuxer;  // the sniff's; empty: no media
    };
    const Case cases[] = {
        {"MPEG-TS", ts(4), "mpegts"},
        {"M2TS", ts(4, 192, 4), "mpegts"},
        {"204-byte packets", ts(4, 204), "mpegts"},
        {"MPEG-TS of printable bytes", ts_of_text(4), "mpegts"},
        {"TS with a broken stride", ts(1) + std::string(10, 'x') + ts(2), ""},
        {"TS behind a tag", id3_tag("PRIV", 73) + ts(4), ""},
        {"a fragment", box("styp", 24) + box("moof"), "mp4"},
        {"an init segment", box("ftyp", 24) + box("moov"), "mp4"},
        {"a WebM header", "\x1A\x45\xDF\xA3" + binary(600), "matroska"},
        {"a WebM cluster", "\x1F\x43\xB6\x75" + binary(600), "matroska"},
        {"ADTS", adts(200) + adts(200), "aac"},
        {"ADTS behind two tags", id3_tag("PRIV", 73) + id3_tag("", 300) + adts(200) + adts(200),
         "aac"},
        {"ADTS and junk", adts(200) + binary(300), ""},
        {"MPEG audio with its next frame", mpeg_audio() + mpeg_audio(), "mp3"},
        {"MPEG audio, one frame and the end", mpeg_audio(), "mp3"},
        {"MPEG audio and junk", mpeg_audio() + binary(300), ""},
        {"MPEG audio behind a tag", id3_tag("PRIV", 73) + mpeg_audio() + mpeg_audio(), "mp3"},
        {"AC-3", ac3() + ac3(), "ac3"},
        {"AC-3 behind a tag", id3_tag("PRIV", 73) + ac3() + ac3(), "ac3"},
        {"AC-3 and junk", ac3() + binary(300), ""},
        {"E-AC-3", eac3() + eac3(), "eac3"},
        {"E-AC-3 behind a tag", id3_tag("PRIV", 73) + eac3(), "eac3"},
        {"only a tag", id3_tag("PRIV", 73), ""},
        {"a page", html, ""},
        {"a page behind a tag", id3_tag("PRIV", 73) + html, ""},
        {"an image", "\x89PNG\r\n\x1A\n" + binary(600), ""},
        {"bytes of no container", binary(600), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(media::input_format_from_bytes(bytes), c.demuxer);
        const Fed fed = feed(c.bytes);
        const bool taken = *c.demuxer != '\0';
        EXPECT_EQ(fed.whole == HeadVerdict::media, taken);
        EXPECT_EQ(fed.bytewise == HeadVerdict::media, taken);
    }
}

// A range inside a resource starts anywhere in it: only text and nothing
// are refused there.
TEST(PieceCheckTest, APieceInsideItsResourceIsOnlyRefusedAsText) {
    EXPECT_EQ(feed(std::string(600, '\0'), false).whole, HeadVerdict::media);
    EXPECT_EQ(feed(binary(600), false).whole, HeadVerdict::media);
    EXPECT_EQ(feed("<html>Forbidden</html>", false).whole, HeadVerdict::text);
    EXPECT_EQ(feed("", false).whole, HeadVerdict::empty);
}

// The verdict comes once the head is full, before the piece ends.
TEST(PieceCheckTest, TheVerdictComesWithTheHead) {
    PieceHeadCheck check(true, false);
    const std::string bytes = ts(kPieceHeadBytes / 188 + 1);
    check.plain(std::string_view(bytes).substr(0, kPieceHeadBytes - 1));
    EXPECT_EQ(check.verdict(), HeadVerdict::undecided);
    check.plain(std::string_view(bytes).substr(kPieceHeadBytes - 1, 1));
    EXPECT_EQ(check.verdict(), HeadVerdict::media);

    // Inside long tags nothing is decided until the memory it may take is
    // used up.
    PieceHeadCheck tagged(true, false);
    tagged.plain(id3_tag("", 300000).substr(0, 200000));
    EXPECT_EQ(tagged.verdict(), HeadVerdict::undecided);
    tagged.settle();
    EXPECT_EQ(tagged.verdict(), HeadVerdict::media);
}

// An encrypted piece's bytes as sent are never text; its plaintext shows
// whether the key fits.
TEST(PieceCheckTest, EncryptedPieces) {
    const std::string html = "<html><body>Access denied</body></html>\n";
    PieceHeadCheck page(true, true);
    page.sent(html);
    page.plain(binary(html.size() - 9));
    page.end();
    EXPECT_EQ(page.verdict(), HeadVerdict::text);

    PieceHeadCheck wrong_key(true, true);
    wrong_key.sent(binary(kPieceHeadBytes + 16));
    wrong_key.plain(binary(kPieceHeadBytes));
    EXPECT_EQ(wrong_key.verdict(), HeadVerdict::undecryptable);

    PieceHeadCheck right_key(true, true);
    right_key.sent(binary(kPieceHeadBytes + 16));
    right_key.plain(ts(kPieceHeadBytes / 188 + 1));
    EXPECT_EQ(right_key.verdict(), HeadVerdict::media);

    PieceHeadCheck nothing(true, true);
    nothing.end();
    EXPECT_EQ(nothing.verdict(), HeadVerdict::empty);
}

}  // namespace
}  // namespace rurov::download::detail
