/*
 * Decides in which order the pieces of several tracks are fetched, and holds the checks around a
 * run's pieces. order_segment_fetches lists each (track, position) pair and sorts the list with
 * fetch_goes_before, so that tracks of different lengths advance at the same relative pace.
 * fresh_segment_records describes the pieces as records, which segment_lists_match can compare
 * with saved ones. The functions share no state.
 */
#include <algorithm>
#include <string_view>

#include "stream_piece.hpp"

namespace rurov::download {

std::vector<std::pair<std::uint64_t, std::uint64_t>> order_segment_fetches(
    std::span<const std::uint64_t> piece_counts) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> items;
    std::uint64_t total = 0;
    for (auto n : piece_counts)
        total += n;
    items.reserve(total);
    for (std::uint64_t t = 0; t < piece_counts.size(); ++t) {
        for (std::uint64_t k = 0; k < piece_counts[t]; ++k)
            items.emplace_back(t, k);
    }
    if (items.size() < 2)
        return items;
    // With counts {1, 3} the middles are 1/2 for track 0 and 1/6, 3/6, 5/6 for track 1, giving
    // (1,0), (0,0), (1,1), (1,2). A track without pieces adds no pair, so no count compared here
    // is 0.
    std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) {
        return detail::fetch_goes_before(a.first, a.second, piece_counts[a.first], b.first,
                                         b.second, piece_counts[b.first]);
    });
    return items;
}

namespace detail {

bool fetch_goes_before(std::uint64_t ta, std::uint64_t ka, std::uint64_t na, std::uint64_t tb,
                       std::uint64_t kb, std::uint64_t nb) {
    // Piece k of a track of n pieces sits at (2k + 1) / 2n: compared by
    // cross-multiplying in 128 bits, so nothing overflows and no division
    // rounds.
    using U128 = unsigned __int128;
    const U128 left = (U128{2} * ka + 1) * nb;
    const U128 right = (U128{2} * kb + 1) * na;
    if (left != right)
        return left < right;
    // Piece 0 of 1 against piece 1 of 3 gives 3 on both sides, so the track decides. Within one
    // track equal sides mean the same piece, and the false returned then keeps the ordering
    // strict, as the sort requires.
    return ta < tb;
}

}  // namespace detail

std::vector<core::SegmentRecord> fresh_segment_records(std::span<const StreamPiece> pieces) {
    std::vector<core::SegmentRecord> records;
    records.reserve(pieces.size());
    for (const auto& piece : pieces) {
        core::SegmentRecord r;
        r.idx = piece.number;
        r.url = piece.segment->url;
        if (const auto& range = piece.segment->byte_range) {
            r.range_start = range->offset;
            // The end is inclusive: offset 100 and length 50 give 100 to 149. For length 0 the
            // subtraction would put the end before the start.
            r.range_end = range->length == 0 ? range->offset : range->offset + range->length - 1;
        }
        records.push_back(std::move(r));
    }
    return records;
}

bool segment_lists_match(std::span<const core::SegmentRecord> saved,
                         std::span<const core::SegmentRecord> fresh) {
    if (saved.size() != fresh.size())
        return false;
    // Compared index by index, so the same pieces in another order do not match; two empty lists
    // do.
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (saved[i].idx != fresh[i].idx || saved[i].range_start != fresh[i].range_start ||
            saved[i].range_end != fresh[i].range_end) {
            return false;
        }
    }
    return true;
}

bool has_drm_marks(std::string_view bytes) {
    static constexpr std::string_view kMarks[] = {"encv", "enca", "tenc", "pssh", "sinf"};
    // A plain byte search that parses no boxes: one hit is enough, even where the four letters
    // occur by chance in other data.
    for (auto mark : kMarks) {
        if (bytes.find(mark) != std::string_view::npos)
            return true;
    }
    return false;
}

}  // namespace rurov::download
