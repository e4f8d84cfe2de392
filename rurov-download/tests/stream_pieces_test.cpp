// Pure parts of the stream download: fetch order, piece records, the resume
// match, DRM marks and AES-128-CBC decryption.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "stream_crypto.hpp"
#include "stream_fetch.hpp"

namespace rurov::download {
namespace {

using Order = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Piece k of a track of n pieces sits at its middle, (2k + 1) / (2n), and the fetches go by rising
// position, the lower track first where two are equal. For counts {3, 6}, track 0 sits at 2/12,
// 6/12 and 10/12 and track 1 at 1/12, 3/12, 5/12 and so on, so the order opens with {1, 0}, {0,
// 0}, {1, 1}.
TEST(StreamFetchOrder, InterleavesTracksByRelativePosition) {
    struct Case {
        std::vector<std::uint64_t> counts;
        Order expected;
    };
    // Ties are part of the table: in {1, 3} the only piece of track 0 and the middle one of track
    // 1 both sit at 1/2, and track 0 goes first. A track without pieces adds nothing, and no
    // tracks at all give an empty order.
    const std::vector<Case> cases = {
        {{3, 6}, {{1, 0}, {0, 0}, {1, 1}, {1, 2}, {0, 1}, {1, 3}, {1, 4}, {0, 2}, {1, 5}}},
        {{1, 3}, {{1, 0}, {0, 0}, {1, 1}, {1, 2}}},
        {{4, 2}, {{0, 0}, {1, 0}, {0, 1}, {0, 2}, {1, 1}, {0, 3}}},
        {{3, 3}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}}},
        {{2, 6}, {{1, 0}, {0, 0}, {1, 1}, {1, 2}, {1, 3}, {0, 1}, {1, 4}, {1, 5}}},
        {{3, 1}, {{0, 0}, {0, 1}, {1, 0}, {0, 2}}},
        {{10, 4},
         {{0, 0},
          {1, 0},
          {0, 1},
          {0, 2},
          {0, 3},
          {1, 1},
          {0, 4},
          {0, 5},
          {1, 2},
          {0, 6},
          {0, 7},
          {0, 8},
          {1, 3},
          {0, 9}}},
        {{0, 3}, {{1, 0}, {1, 1}, {1, 2}}},
        {{4}, {{0, 0}, {0, 1}, {0, 2}, {0, 3}}},
        {{}, {}},
        {{0, 0}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(order_segment_fetches(c.counts), c.expected) << "counts " << c.counts.size();
    }
}

TEST(StreamFetchOrder, ComparesExactlyFarBeyondThirtyTwoBits) {
    // Tracks of 2^62 and 2^62 - 1 pieces: neighbouring keys differ by far
    // less than a double can tell apart, and the products need 126 bits.
    const std::uint64_t n0 = std::uint64_t{1} << 62;
    const std::uint64_t n1 = n0 - 1;
    // Piece n0 - 1 of track 0 sits at 1 - 1/(2·n0); piece n1 - 1 of track 1
    // at 1 - 1/(2·n1), a little earlier.
    EXPECT_TRUE(detail::fetch_goes_before(1, n1 - 1, n1, 0, n0 - 1, n0));
    // The same pair the other way round must answer false, since a sort needs a strict order: two
    // pieces may not each go before the other.
    EXPECT_FALSE(detail::fetch_goes_before(0, n0 - 1, n0, 1, n1 - 1, n1));
    // Equal keys go to the lower track: the middle piece of 2^62 - 1 (odd)
    // pieces and the one piece of a single-piece track.
    EXPECT_TRUE(detail::fetch_goes_before(0, (n1 - 1) / 2, n1, 1, 0, 1));
    // The middle piece has k = 2^61 - 1, so 2k + 1 = 2^62 - 1 = n1 and its position is n1 /
    // (2·n1), exactly 1/2, as is the single piece's.
    EXPECT_FALSE(detail::fetch_goes_before(1, 0, 1, 0, (n1 - 1) / 2, n1));
}

// Lists the pieces track by track, the init segment first. The pieces point into `tracks`, so the
// caller must keep that vector alive and unchanged for as long as it uses them; a temporary would
// leave them dangling.
std::vector<StreamPiece> pieces_of(const std::vector<StreamTrack>& tracks) {
    std::vector<StreamPiece> pieces;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const auto& track = tracks[t];
        for (std::size_t k = 0; k < track.piece_count(); ++k) {
            StreamPiece p;
            p.track = &track;
            p.is_init = track.init_segment && k == 0;
            // An init segment takes k = 0 and shifts the media segments by one: with it, k = 1 is
            // media_segments[0]; without it, k = 0 is.
            p.segment = p.is_init ? &*track.init_segment
                                  : &track.media_segments[k - (track.init_segment ? 1 : 0)];
            // Each track's numbers start at its own million, so piece 1 of track 1 is 1,000,001.
            // The record indexes expected below rest on this.
            p.number = static_cast<std::uint32_t>(t * 1'000'000 + k);
            pieces.push_back(p);
        }
    }
    return pieces;
}

TEST(StreamRecords, FreshRecordsCarryIndexUrlAndInclusiveRange) {
    std::vector<StreamTrack> tracks(2);
    // A byte range is given as start and length, while a record holds the first and last byte: {0,
    // 700} becomes 0 to 699, and {1000, 500} becomes 1000 to 1499.
    tracks[0].init_segment =
        StreamSegment{"http://a/init.mp4", StreamByteRange{0, 700}, std::nullopt};
    tracks[0].media_segments = {{"http://a/1.m4s", std::nullopt, std::nullopt}};
    tracks[1].media_segments = {{"http://a/a.ts", StreamByteRange{1000, 500}, std::nullopt},
                                {"http://a/a.ts", StreamByteRange{1500, 0}, std::nullopt}};
    const auto pieces = pieces_of(tracks);
    const auto records = fresh_segment_records(pieces);
    // Fatal on a mismatch, because the lines below index four records.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].idx, 0u);
    EXPECT_EQ(records[0].range_start, 0u);
    EXPECT_EQ(records[0].range_end, 699u);
    EXPECT_EQ(records[1].idx, 1u);
    EXPECT_EQ(records[1].url, "http://a/1.m4s");
    // A segment without a byte range leaves both bounds unset, which is different from a range
    // that starts at 0.
    EXPECT_FALSE(records[1].range_start);
    EXPECT_FALSE(records[1].range_end);
    EXPECT_EQ(records[2].idx, 1'000'000u);
    EXPECT_EQ(records[2].range_end, 1499u);
    EXPECT_EQ(records[3].idx, 1'000'001u);
    EXPECT_EQ(records[3].range_start, 1500u);
    EXPECT_EQ(records[3].range_end, 1500u);  // a zero length ends where it starts
    for (const auto& r : records) {
        EXPECT_FALSE(r.done);
        EXPECT_EQ(r.bytes_done, 0u);
    }
}

TEST(StreamRecords, SavedListMatchesOnIndexAndBoundsOnly) {
    std::vector<core::SegmentRecord> fresh(2);
    fresh[0].idx = 0;
    fresh[0].url = "http://a/0.ts";
    fresh[1].idx = 1;
    fresh[1].url = "http://a/1.ts";
    fresh[1].range_start = 10;
    fresh[1].range_end = 19;

    auto saved = fresh;
    saved[0].url = "http://elsewhere/0.ts";  // URLs and progress do not count
    saved[0].done = true;
    saved[0].bytes_done = 5;
    EXPECT_TRUE(segment_lists_match(saved, fresh));
    EXPECT_TRUE(segment_lists_match(std::vector<core::SegmentRecord>{},
                                    std::vector<core::SegmentRecord>{}));

    // Each change breaks one thing the match must look at: the index, either bound, whether a
    // bound is set at all, or the length of the list.
    const std::vector<std::function<void(std::vector<core::SegmentRecord>&)>> breaks = {
        [](auto& s) { s[1].idx = 2; },
        [](auto& s) { s[1].range_start = 11; },
        [](auto& s) { s[1].range_end = 20; },
        [](auto& s) { s[0].range_start = 0; },  // a range where the fresh one has none
        [](auto& s) { s[1].range_end.reset(); },
        [](auto& s) { s.pop_back(); },
        [](auto& s) { s.push_back(s.back()); },
    };
    for (std::size_t i = 0; i < breaks.size(); ++i) {
        // A new copy each time, so that a refusal comes from this one change and not from an
        // earlier one.
        auto changed = fresh;
        breaks[i](changed);
        EXPECT_FALSE(segment_lists_match(changed, fresh)) << "change " << i;
    }
}

TEST(StreamDrmMarks, FoundAtAnyOffset) {
    for (std::string mark : {"encv", "enca", "tenc", "pssh", "sinf"}) {
        EXPECT_TRUE(has_drm_marks(mark));
        EXPECT_TRUE(has_drm_marks("xx" + mark + "yy"));
        // The explicit length keeps the zero bytes; without it the string would end at the first
        // one and be empty. The mark then starts at offset 3, not on a four-byte boundary.
        EXPECT_TRUE(has_drm_marks(std::string("\0\0\0", 3) + mark));
    }
    EXPECT_FALSE(has_drm_marks(""));
    // A mark cut short does not count, nor do the ordinary MP4 box names in the next line.
    EXPECT_FALSE(has_drm_marks("pss"));
    EXPECT_FALSE(has_drm_marks("ftypisommoovtrak"));
}

// Sixteen consecutive values from `first`, so bytes16(100) is 100 to 115. Different starts give
// different keys and IVs.
std::array<std::uint8_t, 16> bytes16(std::uint8_t first) {
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// Encrypts without padding, so the test decides what the last block holds.
std::vector<std::uint8_t> encrypt_raw(const std::vector<std::uint8_t>& plain,
                                      const std::array<std::uint8_t, 16>& key,
                                      const std::array<std::uint8_t, 16>& iv) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    // With padding off, `plain` must be a multiple of 16 bytes, or the final call fails. Left on,
    // OpenSSL would add a block of its own: 1,024 bytes would become 1,040.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<std::uint8_t> out(plain.size() + 16);
    int n = 0;
    int last = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &last);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + last));
    return out;
}

TEST(StreamDecrypt, StripsPkcs7Padding) {
    const auto key = bytes16(1);
    const auto iv = bytes16(100);
    // 1,008 bytes of data and a whole block of padding: 1,024 bytes.
    std::vector<std::uint8_t> plain(1008, 0x5A);
    // 1,008 is 63 whole blocks, and PKCS#7 always pads, so a full block of sixteen bytes of value
    // 16 follows.
    plain.insert(plain.end(), 16, 0x10);
    const auto cipher = encrypt_raw(plain, key, iv);
    ASSERT_EQ(cipher.size(), 1024u);
    const auto out = detail::aes128_cbc_decrypt(cipher, key, iv);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, std::vector<std::uint8_t>(1008, 0x5A));

    // Only padding: the plaintext is empty.
    const auto empty = detail::aes128_cbc_decrypt(
        encrypt_raw(std::vector<std::uint8_t>(16, 0x10), key, iv), key, iv);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(StreamDecrypt, FedInOddPiecesGivesTheSameBytes) {
    const auto key = bytes16(7);
    const auto iv = bytes16(9);
    std::vector<std::uint8_t> plain(5000);
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<std::uint8_t>(i * 31);
    // Between 1 and 16, never 0: 5,000 leaves 8 over, so 8 bytes of value 8 make 5,008.
    const std::size_t pad = 16 - plain.size() % 16;
    auto padded = plain;
    padded.insert(padded.end(), pad, static_cast<std::uint8_t>(pad));
    const auto cipher = encrypt_raw(padded, key, iv);

    // One decryptor takes all the pieces, since a block may be split between two calls and CBC
    // needs the ciphertext block before it.
    detail::Aes128CbcDecryptor d(key, iv);
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> scratch(cipher.size() + 32);
    // `at` moves on by the old step before the next one is worked out: 1, 4, 13, 40, 24, 73 and so
    // on, between 1 and 97. Most pieces therefore start or end inside a block.
    for (std::size_t at = 0, step = 1; at < cipher.size(); at += step, step = step * 3 % 97 + 1) {
        const std::size_t len = std::min(step, cipher.size() - at);
        // The count returned need not be `len`: one byte of ciphertext cannot give any plaintext
        // yet. Every call writes from the start of `scratch`, so its bytes are copied out before
        // the next.
        const std::size_t n = d.update({cipher.data() + at, len}, scratch.data());
        out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // Only at the end is it known which bytes are padding, so the last data bytes may come from
    // here.
    const auto tail = d.finish(scratch.data());
    ASSERT_TRUE(tail);
    out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*tail));
    EXPECT_EQ(out, plain);
}

TEST(StreamDecrypt, RefusesWhatDoesNotDecrypt) {
    const auto key = bytes16(1);
    const auto iv = bytes16(2);
    EXPECT_FALSE(detail::aes128_cbc_decrypt(std::vector<std::uint8_t>(1000, 1), key,
                                            iv));  // not whole blocks
    EXPECT_FALSE(detail::aes128_cbc_decrypt(std::vector<std::uint8_t>{}, key, iv));  // nothing
    // Two whole blocks under the right key and IV, so the length is fine and only the padding can
    // be the reason to refuse.
    std::vector<std::uint8_t> bad(32, 0x33);
    bad.back() = 0x00;  // a padding byte of 0
    EXPECT_FALSE(detail::aes128_cbc_decrypt(encrypt_raw(bad, key, iv), key, iv));
    bad.back() = 0x11;  // more than a block
    EXPECT_FALSE(detail::aes128_cbc_decrypt(encrypt_raw(bad, key, iv), key, iv));
    bad.back() = 0x03;  // the two bytes before it are not 3
    EXPECT_FALSE(detail::aes128_cbc_decrypt(encrypt_raw(bad, key, iv), key, iv));
}

}  // namespace
}  // namespace rurov::download
