#pragma once

// Fetching the pieces of a stream download: one piece per segment (the init
// segment of a track first), AES-128 segments decrypted on the way, the
// bytes handed to the run's piece sink (stream_sink.hpp), which writes them
// into the track's joining file as they come or into each piece's own file,
// and records in the task store what a sync has made lasting: whole pieces
// and the beginnings of pieces half-way, so that a later run (also after a
// crash) fetches only what is missing, as stream_resume.hpp plans it.
//
// All pieces in flight are driven by one curl multi handle on the job's
// thread; no thread is started per piece.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/job.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/download/task.hpp"
#include "stream.hpp"

namespace rurov::download {

// A piece's number is its track × kTrackStride + its position in the track.
inline constexpr std::uint32_t kTrackStride = 1'000'000;

// One piece to fetch. Borrows its track and segment.
struct StreamPiece {
    std::filesystem::path path;  // part_path(work folder, track, position)
    const StreamTrack* track = nullptr;
    const StreamSegment* segment = nullptr;
    std::uint32_t number = 0;  // track × 1,000,000 + position: the record's idx
    bool is_init = false;      // the track's init segment: checked for DRM marks
};

// Whether each piece's first bytes must be its track's media. The job's
// road checks them: a piece answered with a page, a playlist or nothing is a
// passing server fault, fetched again like a failed transfer, and one that
// stays so fails the run naming the piece. Without the check the bytes are
// taken as they come.
enum class PieceCheck : std::uint8_t { none, media };

// The keys fetched during one run, by the key URL's full text. Entries are
// only added, after a successful key request; a failed request stores nothing.
using KeyCache = std::map<std::string, std::array<std::uint8_t, 16>, std::less<>>;

// The longest key body read; a longer one is refused without reading on.
inline constexpr std::size_t kMaxKeyBodyBytes = 4096;

// Fetches one piece once (no retry) into its piece file, through its ".tmp"
// file: the body under the job's speed limit and byte counter, decrypted when
// the segment has a key (the key taken from `keys`, or fetched and stored
// there), searched for DRM marks when it is an init segment. Returns the size
// of the piece file.
[[nodiscard]] Result<std::uint64_t, DownloadError> fetch_segment(
    const JobContext& context, const StreamPiece& piece, KeyCache& keys,
    FileOps& files = *system_file_ops());

// Fetches every piece of every track that is not complete yet, at most
// `context.connections` at once on one TransferLoop, each retried on network
// failures and 429/5xx statuses up to 6 fetches. Resumes as
// plan_stream_resume plans it from what the last run left (the task's
// segment records when they still describe the same pieces, the kept
// beginnings, an interrupted join); otherwise stores fresh records and
// starts afresh. Ends
// at the first piece that fails for good, with its error, or with Stopped.
// Piece files are written and renamed through `files`. With `join_as_done`,
// each track's pieces are appended to its joining file (and their files
// deleted) as soon as every piece before them is done, so the join that
// follows only finishes the file. With PieceCheck::media no byte of a piece
// reaches the sink before its head was found to be media.
[[nodiscard]] Status<DownloadError> download_stream(const JobContext& context,
                                                    std::span<const StreamTrack> tracks,
                                                    const std::filesystem::path& work_dir,
                                                    FileOps& files = *system_file_ops(),
                                                    bool join_as_done = false,
                                                    PieceCheck check = PieceCheck::none);

// The fetch order of the pieces of tracks with `piece_counts` pieces:
// ascending by the middle of each piece within its track, (2k + 1) / n,
// compared exactly; ties go to the lower track index. Pairs are (track,
// position).
[[nodiscard]] std::vector<std::pair<std::uint64_t, std::uint64_t>> order_segment_fetches(
    std::span<const std::uint64_t> piece_counts);

// One not-done record per piece, in the pieces' order.
[[nodiscard]] std::vector<core::SegmentRecord> fresh_segment_records(
    std::span<const StreamPiece> pieces);

// Whether saved records still describe the fresh ones: the same length and,
// position by position, the same idx and byte bounds (URLs and progress
// aside).
[[nodiscard]] bool segment_lists_match(std::span<const core::SegmentRecord> saved,
                                       std::span<const core::SegmentRecord> fresh);

// Whether an init segment carries a mark of protected content ("encv",
// "enca", "tenc", "pssh", "sinf") at any byte offset.
[[nodiscard]] bool has_drm_marks(std::string_view bytes);

namespace detail {

// Whether piece `ka` of track `ta` (of `na` pieces) is fetched before piece
// `kb` of track `tb` (of `nb` pieces): (2ka + 1)·nb < (2kb + 1)·na in 128-bit
// arithmetic, ties to the lower track.
[[nodiscard]] bool fetch_goes_before(std::uint64_t ta, std::uint64_t ka, std::uint64_t na,
                                     std::uint64_t tb, std::uint64_t kb, std::uint64_t nb);

// AES-128-CBC decryption with PKCS#7 unpadding, fed in pieces. OpenSSL picks
// the processor's AES instructions when it has them.
class Aes128CbcDecryptor {
  public:
    Aes128CbcDecryptor(const std::array<std::uint8_t, 16>& key,
                       const std::array<std::uint8_t, 16>& iv);
    ~Aes128CbcDecryptor();
    Aes128CbcDecryptor(const Aes128CbcDecryptor&) = delete;
    Aes128CbcDecryptor& operator=(const Aes128CbcDecryptor&) = delete;

    // Decrypts `in` into `out` (which needs room for in.size() + 16 bytes) and
    // returns the bytes written; the last block is held back for the padding.
    [[nodiscard]] std::size_t update(std::span<const std::uint8_t> in, std::uint8_t* out);
    // Checks and strips the padding: the last plaintext bytes (at most 15),
    // or nothing when the input was not a positive multiple of 16 bytes or
    // the padding is wrong.
    [[nodiscard]] std::optional<std::size_t> finish(std::uint8_t* out);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The whole of `ciphertext` decrypted and unpadded; nothing when it does not
// decrypt.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> aes128_cbc_decrypt(
    std::span<const std::uint8_t> ciphertext, const std::array<std::uint8_t, 16>& key,
    const std::array<std::uint8_t, 16>& iv);

// The last ciphertext block of `plaintext` (a positive multiple of 16
// bytes) encrypted with AES-128-CBC without padding: the IV with which the
// ciphertext after it decrypts. Nothing for any other length.
[[nodiscard]] std::optional<std::array<std::uint8_t, 16>> aes128_cbc_last_block(
    std::span<const std::uint8_t> plaintext, const std::array<std::uint8_t, 16>& key,
    const std::array<std::uint8_t, 16>& iv);

}  // namespace detail

}  // namespace rurov::download
