#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "manager_internal.hpp"
#include "rurov/download/manager.hpp"
#include "rurov/download/progress.hpp"
#include "track_estimate.hpp"

namespace rurov::download {
namespace {

constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

// One row of a table of one track's counts and the size they give.
struct TrackCase {
    const char* name;
    TrackCounts counts;
    std::optional<std::uint64_t> size;
};

struct ProgressCase {
    const char* name;
    std::uint64_t done;
    std::uint64_t total;
    std::uint64_t parts_done;
    std::uint64_t parts_total;
    std::optional<double> speed;
    std::optional<std::uint64_t> bytes_total;
    bool estimated;
    std::optional<std::uint64_t> eta;
};

TEST(MakeProgress, TotalsEstimatesAndRemainingTime) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<ProgressCase> cases = {
        {"known total", 0, 1000, 0, 0, 500.0, 1000, false, 2},
        {"ceil", 1, 1000, 0, 0, 3.0, 1000, false, 333},
        {"ceil up", 2, 1000, 0, 0, 3.0, 1000, false, 333},
        {"speed 1.0", 10, 1000, 0, 0, 1.0, 1000, false, std::nullopt},
        {"speed 0.5", 10, 1000, 0, 0, 0.5, 1000, false, std::nullopt},
        {"no speed", 10, 1000, 0, 0, std::nullopt, 1000, false, std::nullopt},
        {"done", 1000, 1000, 0, 0, std::nullopt, 1000, false, 0},
        // A total below what is done is no total: no share past 100 %.
        {"past done", 1200, 1000, 0, 0, 10.0, std::nullopt, false, std::nullopt},
        {"estimated", 5'000'000, kUnknown, 5, 20, 1'000'000.0, 20'000'000, true, 15},
        {"no parts done", 100, kUnknown, 0, 20, 10.0, std::nullopt, false, std::nullopt},
        {"no parts", 100, kUnknown, 3, 0, 10.0, std::nullopt, false, std::nullopt},
        {"estimate saturates", 1ull << 63, kUnknown, 1, 4, 10.0, kUnknown, true,
         922337203685477632},
        {"more parts than planned", 900, kUnknown, 3, 2, 10.0, 900, true, 0},
        {"nan speed", 10, 1000, 0, 0, nan, 1000, false, std::nullopt},
        {"infinite speed", 10, 1000, 0, 0, inf, 1000, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::JobProgress p;
        p.bytes_done = c.done;
        p.bytes_total = c.total;
        p.parts_done = c.parts_done;
        p.parts_total = c.parts_total;
        const TaskProgress r = make_progress("id1", p, c.speed);
        EXPECT_EQ(r.id, "id1");
        EXPECT_EQ(r.bytes_done, c.done);
        EXPECT_EQ(r.bytes_total, c.bytes_total);
        EXPECT_EQ(r.total_estimated, c.estimated);
        EXPECT_EQ(r.eta_secs, c.eta);
        EXPECT_EQ(r.parts_done, c.parts_done);
        EXPECT_EQ(r.parts_total, c.parts_total);
    }
}

// Bytes of parts still in flight count in done but not in parts done: the
// estimate stands on the finished parts alone.
TEST(MakeProgress, EstimateStandsOnFinishedPartsOnly) {
    struct Case {
        const char* name;
        std::uint64_t done;
        std::uint64_t finished;
        std::uint64_t parts_done;
        std::uint64_t parts_total;
        std::uint64_t bytes_total;
    };
    const Case cases[] = {
        // 100 parts of 472 KB, 42 finished and 36 more half-way or further:
        // 37.0 MB done of 47.2 MB, not of 88 MB.
        {"many in flight", 37'000'000, 19'824'000, 42, 100, 47'200'000},
        {"nothing in flight", 19'824'000, 19'824'000, 42, 100, 47'200'000},
        {"estimate below done", 1000, 100, 1, 2, 1000},
        {"saturates", 1ull << 63, 1ull << 63, 1, 4, kUnknown},
        {"no finished bytes counted", 5'000'000, 0, 5, 20, 20'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::JobProgress p;
        p.bytes_done = c.done;
        p.parts_bytes = c.finished;
        p.parts_done = c.parts_done;
        p.parts_total = c.parts_total;
        const TaskProgress r = make_progress("id1", p, 1000.0);
        EXPECT_EQ(r.bytes_total, c.bytes_total);
        EXPECT_TRUE(r.total_estimated);
        EXPECT_EQ(r.bytes_done, c.done);
    }
}

// A stream's tracks are estimated apart: a video track's pieces are many
// times an audio track's, and the small audio pieces finish first.
TEST(MakeProgress, StreamTotalAddsOneEstimatePerTrack) {
    struct Track {
        std::uint64_t media_pieces;
        std::optional<std::uint64_t> size;
        std::optional<std::uint64_t> guess;
        std::optional<std::uint64_t> init;  // a finished init section's bytes
        std::uint64_t finished;             // media pieces finished
        std::uint64_t piece_bytes;          // bytes of each of them
        std::uint64_t flying;               // media pieces in flight
        std::uint64_t flight_bytes;         // the bytes they hold together
    };
    struct Case {
        const char* name;
        std::vector<Track> tracks;
        std::uint64_t done;  // finished and in-flight bytes
        std::optional<std::uint64_t> bytes_total;
        bool estimated;
    };
    const Case cases[] = {
        // 2 of 40 video pieces and 15 of 40 audio pieces finished, six video
        // pieces of 200 KB in flight: 10.3 MB, not the 2.7 MB that all
        // finished pieces together would give.
        {"audio pieces finish first",
         {{40, {}, {}, 800, 2, 250'000, 6, 1'200'000}, {40, {}, {}, 600, 15, 8'000, 0, 0}},
         1'821'400,
         10'321'400,
         true},
        {"before any piece, the manifest's bit rates",
         {{40, {}, 1'000'000, {}, 0, 0, 16, 150'000}, {40, {}, 64'000, {}, 0, 0, 0, 0}},
         150'000,
         1'064'000,
         true},
        {"one track in flight against its bit rate",
         {{30, {}, 5'000'000, {}, 0, 0, 6, 700'000}},
         700'000,
         5'000'000,
         true},
        {"in flight past the bit rate: never reached while pieces remain",
         {{10, {}, 100'000, {}, 0, 0, 10, 300'000}},
         300'000,
         300'001,
         true},
        {"finished pieces four times the bit rate's outweigh it",
         {{10, {}, 100'000, 500, 2, 40'000, 0, 0}},
         80'500,
         373'833,
         true},
        {"a track with neither pieces nor bit rate: no total",
         {{40, {}, {}, {}, 3, 250'000, 0, 0}, {40, {}, {}, {}, 0, 0, 0, 0}},
         900'000,
         std::nullopt,
         false},
        {"a track of byte ranges beside one estimated",
         {{20, 1'000'000, {}, {}, 0, 0, 0, 0}, {10, {}, {}, {}, 1, 5'000, 0, 0}},
         5'000,
         1'050'000,
         true},
        {"a track of byte ranges alone is exact while pieces remain",
         {{20, 1'000'000, {}, {}, 0, 0, 0, 0}},
         5'000,
         1'000'000,
         false},
        {"below done while pieces remain", {{2, {}, {}, {}, 1, 100, 1, 900}}, 1'000, 1'001, true},
        // Twelve pieces finished; pieces to come kept 1,500 bytes of an
        // attempt that failed and wait for a retry: those bytes count on
        // top of the pieces still to come at the mean.
        {"kept bytes of pieces waiting for a retry",
         {{20, {}, {}, {}, 12, 300, 0, 0}},
         5'100,
         7'500,
         true},
        {"every piece finished: their sum, no estimate",
         {{3, {}, 9'999, 10, 3, 100, 0, 0}, {2, {}, {}, {}, 2, 20, 0, 0}},
         350,
         350,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::JobProgress p;
        std::vector<TrackPlan> plans;
        for (const auto& t : c.tracks)
            plans.push_back(TrackPlan{t.media_pieces, t.size, t.guess, std::nullopt});
        begin_track_counts(p, plans);
        std::uint64_t parts_total = 0;
        for (std::size_t i = 0; i < c.tracks.size(); ++i) {
            const Track& t = c.tracks[i];
            parts_total += t.media_pieces + (t.init ? 1 : 0);
            if (t.init) {
                count_track_piece(p, i, true, *t.init);
                p.parts_done += 1;
            }
            for (std::uint64_t k = 0; k < t.finished; ++k)
                count_track_piece(p, i, false, t.piece_bytes);
            p.parts_done += t.finished;
            for (std::uint64_t k = 0; k < t.flying; ++k) {
                const std::uint64_t share = t.flight_bytes / t.flying;
                count_track_flight(p, i, false, 0,
                                   k + 1 < t.flying ? share : t.flight_bytes - k * share);
            }
        }

        p.parts_total = parts_total;
        p.bytes_done = c.done;
        const TaskProgress r = make_progress("id1", p, 1000.0);
        EXPECT_EQ(r.bytes_total, c.bytes_total);
        EXPECT_EQ(r.total_estimated, c.estimated);
        EXPECT_EQ(r.bytes_done, c.done);
        if (r.bytes_total && r.parts_done < r.parts_total) {
            EXPECT_GT(*r.bytes_total, r.bytes_done);
            EXPECT_NE(r.eta_secs, 0u);
        }
    }
}

// One track's size from its counts: with and without the playlist's bit
// rate, before and after the first piece, with pieces in flight.
TEST(EstimateTrackSize, BitRateFinishedPiecesAndPiecesInFlight) {
    const std::optional<std::uint64_t> none;
    // 38 pieces of 1.3 MB on average: 49.4 MB at the bit rate.
    const std::optional<std::uint64_t> rate = 49'400'000;
    const TrackCase cases[] = {
        {"no bit rate, before the first piece: nothing to tell",
         {38, 0, 0, 0, none, none, 16, 12'000'000, none, 0, 0},
         none},
        {"bit rate before the first piece: its whole estimate",
         {38, 0, 0, 0, none, rate, 16, 12'000'000, none, 0, 0},
         49'400'000},
        {"bit rate, the pieces in flight past their share count against it",
         {38, 0, 0, 0, none, rate, 16, 24'000'000, none, 0, 0},
         56'304'397},
        {"bit rate, a first piece of 1.5 MB moves the estimate a step",
         {38, 1, 1'500'000, 0, none, rate, 15, 15'000'000, none, 0, 0},
         51'447'948},
        {"no bit rate, a first piece of 1.5 MB stands for every piece",
         {38, 1, 1'500'000, 0, none, none, 15, 15'000'000, none, 0, 0},
         57'000'000},
        {"no bit rate, pieces in flight above the mean join it",
         {10, 1, 100'000, 0, none, none, 2, 300'000, none, 0, 0},
         1'333'333},
        {"bit rate, most pieces finished: they decide",
         {38, 30, 36'000'000, 800, none, rate, 8, 4'000'000, none, 0, 0},
         45'682'415},
        {"a rate that another track's covers: the bytes in flight decide",
         {40, 0, 0, 0, none, 0, 3, 30'000, none, 0, 0},
         400'000},
        {"every piece finished: their sum and the init section",
         {5, 5, 500, 7, none, 999, 0, 0, none, 0, 0},
         507},
        {"byte ranges: exact", {10, 0, 0, 0, 1234, none, 3, 5, none, 0, 0}, 1234},
        {"saturates", {1000, 1, kUnknown / 2, 0, none, kUnknown, 0, 0, none, 0, 0}, kUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(estimate_track_size(c.counts), c.size);
    }
}

// With the bit rate, no finished piece moves the total by more than a
// twentieth of the true size, though the pieces differ by a third.
TEST(EstimateTrackSize, PiecesLandingDoNotJumpTheTotal) {
    constexpr std::uint64_t kPieces = 38;
    std::vector<std::uint64_t> sizes;
    std::uint64_t truth = 0;
    for (std::uint64_t k = 0; k < kPieces; ++k) {
        sizes.push_back(k % 2 == 0 ? 1'500'000 : 1'100'000);
        truth += sizes.back();
    }
    TrackCounts counts{kPieces, 0, 0, 0, std::nullopt, truth, 0, 0, std::nullopt, 0, 0};
    std::uint64_t last = *estimate_track_size(counts);
    EXPECT_EQ(last, truth);
    for (std::uint64_t k = 0; k < kPieces; ++k) {
        counts.pieces_done += 1;
        counts.pieces_bytes += sizes[k];
        const std::uint64_t now = *estimate_track_size(counts);
        EXPECT_LT(now > last ? now - last : last - now, truth / 20) << k;
        last = now;
    }
    EXPECT_EQ(last, truth);
}

// Fetches the pieces of `sizes`, one track counted in `p`, `connections`
// at a time in slices of `slice` bytes, each counted as the fetch counts it
// (its answer stating the piece's length when `stated`); after every slice
// calls `look` with whether every piece has bytes in.
void fetch_in_slices(core::JobProgress& p, const std::vector<std::uint64_t>& sizes,
                     std::size_t connections, std::uint64_t slice, bool stated,
                     const std::function<void(bool)>& look) {
    std::vector<std::uint64_t> have(sizes.size(), 0);
    std::vector<std::size_t> flying;
    std::size_t next = 0;
    while (p.parts_done.load() < sizes.size()) {
        while (flying.size() < connections && next < sizes.size())
            flying.push_back(next++);
        for (std::size_t i = 0; i < flying.size();) {
            const std::size_t k = flying[i];
            const std::uint64_t length = stated ? sizes[k] : 0;
            const std::uint64_t bytes = std::min(slice, sizes[k] - have[k]);
            count_track_flight(p, 0, false, have[k], bytes, 0, length);
            have[k] += bytes;
            p.bytes_done += bytes;
            if (have[k] == sizes[k]) {
                end_track_flight(p, 0, false, sizes[k], 0, length);
                count_track_piece(p, 0, false, sizes[k]);
                p.parts_done += 1;
                flying.erase(flying.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
            look(std::ranges::all_of(have, [](std::uint64_t h) { return h > 0; }));
        }
    }
}

// Ten pieces of 0.9-1.6 MB fetched four at a time, each in slices of
// 100 kB, counted as the fetch counts them. At every slice the row shows done
// ÷ the total; the manifest's bit rate is ten times too high, ten times too
// low, right, or missing. Whatever the rate, the row shows at least 45 % once
// 60 % of the bytes are in, and once half the pieces are finished the total
// is within a quarter of the truth.
TEST(EstimateTrackSize, FarOffBitRateGivesWayToThePieces) {
    const std::vector<std::uint64_t> sizes{1'500'000, 1'100'000, 1'300'000, 900'000,   1'600'000,
                                           1'200'000, 1'000'000, 1'400'000, 1'300'000, 1'200'000};
    std::uint64_t truth = 0;
    for (const std::uint64_t size : sizes)
        truth += size;
    constexpr std::size_t kConnections = 4;
    constexpr std::uint64_t kSlice = 100'000;
    const std::pair<const char*, std::optional<std::uint64_t>> rates[] = {
        {"ten times too high", truth * 10},
        {"ten times too low", truth / 10},
        {"right", truth},
        {"none", std::nullopt},
    };
    for (const auto& [name, guess] : rates) {
        SCOPED_TRACE(name);
        core::JobProgress p;
        const std::vector<TrackPlan> plan{{sizes.size(), std::nullopt, guess, std::nullopt}};
        begin_track_counts(p, plan);
        p.parts_total = sizes.size();
        double lowest_past_60 = 1.0;
        double furthest_past_half = 0.0;
        fetch_in_slices(p, sizes, kConnections, kSlice, false, [&](bool) {
            const TaskProgress shown = make_progress("x", p, std::nullopt);
            if (!shown.bytes_total)
                return;
            const auto done = static_cast<double>(p.bytes_done.load());
            const auto total = static_cast<double>(*shown.bytes_total);
            if (p.parts_done.load() < sizes.size()) {
                EXPECT_LT(done, total);
            }
            if (done >= 0.6 * static_cast<double>(truth))
                lowest_past_60 = std::min(lowest_past_60, done / total);
            if (p.parts_done.load() * 2 >= sizes.size()) {
                furthest_past_half = std::max(furthest_past_half,
                                              std::abs(total / static_cast<double>(truth) - 1.0));
            }
        });
        EXPECT_GE(lowest_past_60, 0.45);
        EXPECT_LE(furthest_past_half, 0.25);
        EXPECT_EQ(make_progress("x", p, std::nullopt).bytes_total, truth);
    }
}

// Pieces in flight whose answers state their length count at it; those of
// no stated length count as the pieces of known size say of them, at no
// less than what they hold.
TEST(EstimateTrackSize, PiecesInFlightCountAtTheLengthTheirAnswersState) {
    constexpr std::uint64_t kSec = 1'000'000;
    const std::optional<std::uint64_t> none;
    const auto counts = [](TrackCounts c, std::uint64_t sized, std::uint64_t length,
                           std::uint64_t held, std::uint64_t secs = 0) {
        c.sized_pieces = sized;
        c.sized_length = length;
        c.sized_bytes = held;
        c.sized_duration = secs;
        return c;
    };
    const TrackCase cases[] = {
        // Ten small pieces done, the ten pieces fifteen times their size all
        // in flight with a tenth of their bytes: their sum, not one byte
        // above what is done.
        {"every piece left in flight with its length: their sum",
         counts({20, 10, 200'000, 0, none, none, 10, 300'000, none, 0, 0}, 10, 3'000'000, 300'000),
         3'200'000},
        {"the pieces still to come count at the mean of those of known size",
         counts({20, 10, 200'000, 0, none, none, 6, 180'000, none, 0, 0}, 6, 1'800'000, 180'000),
         2'000'000 + 4 * 125'000},
        {"a piece in flight of no stated length counts at that mean",
         counts({4, 1, 100, 0, none, none, 2, 20, none, 0, 0}, 1, 1'000, 10), 1'100 + 550 + 550},
        {"before any piece is finished, the stated lengths alone",
         counts({4, 0, 0, 0, none, none, 2, 40, none, 0, 0}, 2, 1'000, 40), 2'000},
        {"a length below the bytes held counts at the bytes",
         counts({2, 1, 100, 0, none, none, 1, 150, none, 0, 0}, 1, 100, 150), 250},
        {"the known pieces' bytes per second tell a longer piece to come",
         counts({3, 1, 100, 0, none, none, 1, 10, 12 * kSec, 1 * kSec, 1 * kSec}, 1, 100, 10,
                1 * kSec),
         200 + 1'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(estimate_track_size(c.counts), c.size);
    }
}

// Twenty pieces, the last ten fifteen times the size of the first ten,
// fetched at 16 connections and at 2, each in slices of 4 KiB counted as
// the fetch counts them, every answer stating its length: the total never
// falls below done, and once every piece has bytes in it is the truth.
TEST(MakeProgress, StatedLengthsTellTheTotalAtAnyConnections) {
    std::vector<std::uint64_t> sizes(10, 20'000);
    sizes.resize(20, 300'000);
    std::uint64_t truth = 0;
    for (const std::uint64_t size : sizes)
        truth += size;
    constexpr std::uint64_t kSlice = 4096;
    for (const std::size_t connections : {std::size_t{16}, std::size_t{2}}) {
        SCOPED_TRACE(connections);
        core::JobProgress p;
        const std::vector<TrackPlan> plan{{sizes.size(), std::nullopt, std::nullopt, std::nullopt}};
        begin_track_counts(p, plan);
        p.parts_total = sizes.size();
        int judged = 0;
        fetch_in_slices(p, sizes, connections, kSlice, true, [&](bool all_begun) {
            const TaskProgress shown = make_progress("x", p, std::nullopt);
            ASSERT_TRUE(shown.bytes_total);
            EXPECT_LE(shown.bytes_done, *shown.bytes_total);
            if (all_begun) {
                ++judged;
                EXPECT_EQ(*shown.bytes_total, truth) << p.bytes_done.load() << " done";
            }
        });
        EXPECT_GT(judged, 0);
        EXPECT_EQ(p.tracks[0].sized_pieces.load(), 0u);
        EXPECT_EQ(p.tracks[0].sized_length.load(), 0u);
        EXPECT_EQ(p.tracks[0].sized_bytes.load(), 0u);
    }
}

// The pieces in flight are counted per track, and a new count forgets them.
TEST(MakeProgress, PiecesInFlightCountPerTrack) {
    core::JobProgress p;
    const std::vector<TrackPlan> plans{{10, std::nullopt, 1'000, std::nullopt},
                                       {10, std::nullopt, 0, std::nullopt}};
    begin_track_counts(p, plans);
    p.parts_total = 20;
    count_track_flight(p, 1, false, 0, 600);
    count_track_flight(p, 1, false, 600, 600);
    count_track_flight(p, 1, true, 0, 50);  // an init section is not counted
    EXPECT_EQ(p.tracks[1].flight_pieces.load(), 1u);
    EXPECT_EQ(p.tracks[1].flight_bytes.load(), 1'200u);
    p.bytes_done = 1'250;
    // 1,000 for the video; the audio's one piece in flight holds 1,200
    // bytes, and a rate of 0 weighs nothing against them: ten such pieces.
    // The 50 bytes of the init section in flight lie in no counted piece.
    EXPECT_EQ(make_progress("x", p, std::nullopt).bytes_total, 1'000u + 10u * 1'200u + 50u);
    end_track_flight(p, 1, false, 1'200);
    EXPECT_EQ(p.tracks[1].flight_pieces.load(), 0u);
    EXPECT_EQ(p.tracks[1].flight_bytes.load(), 0u);
    count_track_flight(p, 0, false, 0, 5);
    begin_track_counts(p, plans);
    EXPECT_EQ(p.tracks[0].flight_pieces.load(), 0u);
    EXPECT_EQ(p.tracks[0].flight_bytes.load(), 0u);
}

// A stream of more tracks than are counted apart falls back to the parts of
// all of them; a new count forgets the last run's pieces.
TEST(MakeProgress, TrackCountsStartAfresh) {
    core::JobProgress p;
    const std::vector<TrackPlan> three(3, TrackPlan{4, std::nullopt, std::nullopt, std::nullopt});
    begin_track_counts(p, three);
    EXPECT_EQ(p.track_count.load(), 0);
    count_track_piece(p, 0, false, 100);
    EXPECT_EQ(p.tracks[0].pieces_done.load(), 0u);

    const std::vector<TrackPlan> two(2, TrackPlan{4, std::nullopt, 400, std::nullopt});
    begin_track_counts(p, two);
    count_track_piece(p, 1, false, 100);
    count_track_piece(p, 1, true, 7);
    begin_track_counts(p, two);
    EXPECT_EQ(p.track_count.load(), 2);
    EXPECT_EQ(p.tracks[1].pieces_done.load(), 0u);
    EXPECT_EQ(p.tracks[1].init_done.load(), 0u);
    p.parts_total = 8;
    p.bytes_done = 10;
    // No piece counted: the 10 bytes done lie in pieces still to come.
    EXPECT_EQ(make_progress("x", p, std::nullopt).bytes_total, 810u);
}

// Pieces that state their durations: the pieces to come count at no less
// than the finished pieces' bytes per second times their own duration, nor
// below the finished pieces' mean size.
TEST(EstimateTrackSize, StatedDurationsTellLongerPiecesToCome) {
    constexpr std::uint64_t kSec = 1'000'000;
    const std::optional<std::uint64_t> none;
    const TrackCase cases[] = {
        // Five pieces of 2 s and 100 kB done (an advert), five of 10 s to
        // come at the same 50 kB/s.
        {"short pieces done, long ones to come",
         {10, 5, 500'000, 0, none, none, 0, 0, 60 * kSec, 10 * kSec, 0},
         3'000'000},
        {"the same without durations: the mean size",
         {10, 5, 500'000, 0, none, none, 0, 0, none, 0, 0},
         1'000'000},
        {"long pieces done, short ones to come: never below the mean",
         {10, 5, 2'500'000, 0, none, none, 0, 0, 60 * kSec, 50 * kSec, 0},
         5'000'000},
        {"a long piece in flight counts by its duration too",
         {10, 5, 500'000, 0, none, none, 1, 200'000, 60 * kSec, 10 * kSec, 10 * kSec},
         3'000'000},
        {"finished durations past the stated whole: the mean size",
         {10, 5, 500'000, 0, none, none, 0, 0, 10 * kSec, 60 * kSec, 0},
         1'000'000},
        {"a bit rate weighed in beside the durations",
         {10, 5, 500'000, 0, none, 600'000, 0, 0, 60 * kSec, 10 * kSec, 0},
         3'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(estimate_track_size(c.counts), c.size);
    }

    // Through the job's counters: a plan's durations and each piece's own.
    core::JobProgress p;
    const std::vector<TrackPlan> plan{{10, std::nullopt, std::nullopt, 60 * kSec}};
    begin_track_counts(p, plan);
    p.parts_total = 10;
    for (int k = 0; k < 5; ++k)
        count_track_piece(p, 0, false, 100'000, 2 * kSec);
    count_track_flight(p, 0, false, 0, 200'000, 10 * kSec);
    p.parts_done = 5;
    p.bytes_done = 700'000;
    EXPECT_EQ(make_progress("x", p, std::nullopt).bytes_total, 3'000'000u);
    end_track_flight(p, 0, false, 200'000, 10 * kSec);
    EXPECT_EQ(p.tracks[0].flight_duration.load(), 0u);
}

// A total the source only estimates (yt-dlp's) is marked as one.
TEST(MakeProgress, TotalTheSourceGuessesIsMarked) {
    core::JobProgress p;
    p.bytes_done = 100;
    p.bytes_total = 1'000;
    EXPECT_FALSE(make_progress("x", p, std::nullopt).total_estimated);
    p.total_guessed = true;
    const TaskProgress r = make_progress("x", p, std::nullopt);
    EXPECT_EQ(r.bytes_total, 1'000u);
    EXPECT_TRUE(r.total_estimated);
}

TEST(MakeProgress, NewJobAndStages) {
    core::JobProgress p;
    const TaskProgress fresh = make_progress("x", p, std::nullopt);
    TaskProgress expected;
    expected.id = "x";
    EXPECT_EQ(fresh, expected);
    p.stage = 7;
    p.stage_done = 3;
    p.stage_total = 9;
    const TaskProgress odd = make_progress("x", p, std::nullopt);
    EXPECT_EQ(odd.stage, ProgressStage::download);
    EXPECT_EQ(odd.stage_done, 3u);
    EXPECT_EQ(odd.stage_total, 9u);
    p.stage = 1;
    EXPECT_EQ(stage_name(make_progress("x", p, std::nullopt).stage), "join");
    p.stage = 2;
    EXPECT_EQ(stage_name(make_progress("x", p, std::nullopt).stage), "convert");
}

TEST(WriteProgress, WritesEveryKeyInOrder) {
    json::Writer empty;
    write_progress(empty, {});
    EXPECT_EQ(empty.text(), "[]");

    std::vector<TaskProgress> list(2);
    list[0] = {"a", 5, 20, true, 1.5, 10, 1, 4, ProgressStage::join, 2, 3, 1'765'000'000'123};
    list[1].id = "b";
    list[1].speed = std::nan("");
    json::Writer out;
    write_progress(out, list);
    EXPECT_EQ(
        out.text(),
        R"([{"id":"a","bytesDone":5,"bytesTotal":20,"totalEstimated":true,"speed":1.5,)"
        R"("etaSecs":10,"partsDone":1,"partsTotal":4,"stage":"join","stageDone":2,"stageTotal":3,)"
        R"("retryAt":1765000000123},)"
        R"({"id":"b","bytesDone":0,"bytesTotal":null,"totalEstimated":false,"speed":null,)"
        R"("etaSecs":null,"partsDone":0,"partsTotal":0,"stage":"download","stageDone":0,"stageTotal":0,)"
        R"("retryAt":null}])");
}

TEST(SampleSpeed, FirstSampleRecordsThenSmoothsAtHalfSecondSteps) {
    using namespace std::chrono_literals;
    RunningJob job;
    const Clock::Instant t0{};
    job.last_sample_at = t0;

    job.progress->bytes_done = 1000;
    EXPECT_EQ(sample_speed(job, "a", t0 + 2s).speed, std::nullopt);  // only records
    EXPECT_FALSE(job.first_sample);

    job.progress->bytes_done = 2000;
    EXPECT_EQ(sample_speed(job, "a", t0 + 2s + 400ms).speed, std::nullopt);  // too soon
    EXPECT_EQ(sample_speed(job, "a", t0 + 3s).speed, 1000.0);                // first rate as it is

    job.progress->bytes_done = 3000;  // 2000 B/s over 0.5 s
    EXPECT_EQ(sample_speed(job, "a", t0 + 3500ms).speed, 1300.0);

    job.progress->bytes_done = 10;  // a restarted download: rate 0
    EXPECT_DOUBLE_EQ(*sample_speed(job, "a", t0 + 4500ms).speed, 910.0);
}

}  // namespace
}  // namespace rurov::download
