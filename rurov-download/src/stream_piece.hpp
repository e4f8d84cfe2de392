#pragma once

// One piece of a stream run, as every part of the run names it (the fetch,
// the sink, the kept notes, the resume), and the order the pieces are
// fetched in.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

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

}  // namespace detail

}  // namespace rurov::download
