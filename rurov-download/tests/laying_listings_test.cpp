// What the laying asks ffprobe to list of a stream's tracks, and where
// packed audio's stamps fall on the picture's clock: the steps of lay_runs
// that read nothing, one row for each shape.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "laying_rows.hpp"
#include "stream_clock.hpp"

namespace rurov::download {
namespace {

using laying_rows::pictures;
using media::RunSound;
using media::TimeSpan;

// A track of `runs` MPEG-TS runs of 1000 bytes each found in its file
// (none found: `found` false), with a picture and sound or not.
LayingTrack track(std::size_t runs, bool picture, bool sound, bool found = true) {
    // The layout keeps its default here; a row about packed audio sets it on the returned track.
    LayingTrack out;
    out.runs = runs;
    // For a track not found, the spans stay empty while the run count still says how many there
    // should be. Found, three runs give 0-1000, 1000-2000 and 2000-3000.
    if (found)
        out.spans = laying_rows::spans(runs);
    out.picture = picture;
    out.sound = sound;
    return out;
}

// An expected listing holds a flag, set where a rendition's sound is to be listed beside the
// picture, then the zero-based runs of muxed sound to list because no picture of any length was
// seen in them. An empty listing asks for neither.
TEST(LayingListings, TheSoundListedBesideTheListedPicture) {
    const auto three = pictures({TimeSpan{0, 4}, TimeSpan{10, 14}, TimeSpan{20, 24}});
    // The middle run shows no picture, or a picture of no length.
    const auto middle_unseen = pictures({TimeSpan{0, 4}, std::nullopt, TimeSpan{20, 24}});
    // The middle span is present but starts and ends at 10, so a check for presence alone would
    // take the run as seen. The row using it expects run 1, as for a run with no span.
    const auto middle_empty = pictures({TimeSpan{0, 4}, TimeSpan{10, 10}, TimeSpan{20, 24}});
    // Sound and spans are set as for the plain rendition of three runs, so the layout alone turns
    // the expected flag from true to false.
    LayingTrack packed = track(3, false, true);
    packed.layout = TrackLayout::packed;
    struct Row {
        std::string name;
        std::vector<LayingTrack> tracks;
        std::optional<media::PictureRuns> picture;
        SoundListing expected;
    };
    const std::vector<Row> rows = {
        {"a rendition beside the picture",
         {track(3, true, false), track(3, false, true)},
         three,
         {true, {}}},
        {"a rendition of another count of runs",
         {track(3, true, false), track(2, false, true)},
         three,
         {true, {}}},
        {"a rendition whose runs are not found in its file",
         {track(3, true, false), track(3, false, true, false)},
         three,
         {}},
        {"a rendition of no known rate or channels",
         {track(3, true, false), track(3, false, false)},
         three,
         {}},
        {"a packed rendition, placed by its stamps", {track(3, true, false), packed}, three, {}},
        {"a rendition beside a picture not listed",
         {track(3, true, false), track(3, false, true)},
         std::nullopt,
         {}},
        {"a rendition beside a track without a picture",
         {track(3, false, true), track(3, false, true)},
         three,
         {}},
        {"muxed sound, every run with its picture", {track(3, true, true)}, three, {}},
        {"muxed sound, a run without frames", {track(3, true, true)}, middle_unseen, {false, {1}}},
        {"muxed sound, a run whose picture has no length",
         {track(3, true, true)},
         middle_empty,
         {false, {1}}},
        {"muxed sound, the first and last runs without frames",
         {track(3, true, true)},
         pictures({std::nullopt, TimeSpan{10, 14}, std::nullopt}),
         {false, {0, 2}}},
        {"a picture without sound, a run without frames",
         {track(3, true, false)},
         middle_unseen,
         {}},
        {"no track", {}, three, {}},
        {"three tracks",
         {track(3, true, false), track(3, false, true), track(3, false, true)},
         three,
         {}},
    };
    for (const Row& row : rows) {
        // Built anew for each row, so no tracks or picture carry over from the row before.
        LayingFacts facts;
        facts.tracks = row.tracks;
        facts.picture = row.picture;
        EXPECT_EQ(sound_listing(facts), row.expected) << row.name;
    }
}

// The answer is the positions of the empty entries, counted from 0 in rising order: heard, none,
// none gives 1 and 2. An empty list gives an empty answer.
TEST(LayingListings, RunsTheRenditionsListingMissedAreAskedAlone) {
    // The same value serves all heard runs, since the rows differ in whether an entry is present
    // and not in what it holds.
    const RunSound heard{TimeSpan{0, 4}, true};
    struct Row {
        std::string name;
        std::vector<std::optional<RunSound>> listed;
        std::vector<std::size_t> expected;
    };
    const std::vector<Row> rows = {
        {"every run heard", {heard, heard, heard}, {}},
        {"the first missed", {std::nullopt, heard, heard}, {0}},
        {"the middle and the last missed", {heard, std::nullopt, std::nullopt}, {1, 2}},
        {"none heard", {std::nullopt, std::nullopt}, {0, 1}},
        {"no run", {}, {}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(unheard_runs(row.listed), row.expected) << row.name;
}

// Heads are matched to runs by position, so a list of another length changes nothing. A dropped
// run stays in the list as an entry without a span, which keeps the numbers of the runs after it.
TEST(LayingListings, FramesListedInARunOfSoundAloneAreDropped) {
    using Head = std::optional<media::RunHead>;
    const Head muxed = media::RunHead{"h264", "aac", std::nullopt};
    // An empty picture codec beside a named sound codec is what drops a run's frames. A head with
    // both names empty, or one that was not read, is no proof that the run lacks a picture.
    const Head alone = media::RunHead{"", "aac", std::nullopt};
    const Head picture_alone = media::RunHead{"h264", "", std::nullopt};
    // The middle run lasts 0.04 s, short but not zero, so its length does not mark it as unseen;
    // the head has to. Rows expecting this same value mean that the listing comes back unchanged.
    const auto three = pictures({TimeSpan{0, 4}, TimeSpan{10, 10.04}, TimeSpan{20, 24}});
    struct Row {
        std::string name;
        std::vector<Head> heads;
        media::PictureRuns expected;
    };
    const std::vector<Row> rows = {
        {"the middle run's head names sound alone",
         {muxed, alone, muxed},
         pictures({TimeSpan{0, 4}, std::nullopt, TimeSpan{20, 24}})},
        {"every head names a picture", {muxed, picture_alone, muxed}, three},
        {"a head not read keeps its frames", {muxed, std::nullopt, muxed}, three},
        {"a head naming nothing keeps its frames", {muxed, media::RunHead{}, muxed}, three},
        {"heads not one a run", {muxed, alone}, three},
        {"no head read", {}, three},
    };
    for (const Row& row : rows)
        EXPECT_EQ(frames_where_heads_name_picture(three, row.heads), row.expected) << row.name;
}

// A stamp is a tick count that starts again at 2^33, so it fits many times one wrap apart. The
// first is placed nearest the start of the first run's picture, or nearest 0 when that is not
// known, and a later one nearest the stamp before it.
TEST(LayingListings, PackedStampsFallInTheWrapNearestTheOneBefore) {
    constexpr std::uint64_t kWrap = std::uint64_t{1} << 33;  // ticks of 90 kHz
    // 2^33 / 90000 is about 95443.718 seconds, roughly 26.5 hours.
    constexpr double kWrapSeconds = static_cast<double>(kWrap) / 90000;
    const auto at = [](double seconds) { return static_cast<std::uint64_t>(seconds * 90000); };
    // The picture has a single run even in the row with two runs of sound, so the second run there
    // has no picture of its own to be placed by.
    const auto shown_from = [](double start) {
        return std::optional(pictures({TimeSpan{start, start + 4}}));
    };
    using Stamps = std::vector<std::vector<StampedPiece>>;
    // Mind the order inside the braces: an input piece is its bytes and then its stamp in ticks,
    // while an expected piece is its stamp in seconds and then its bytes.
    struct Row {
        std::string name;
        std::vector<std::vector<PackedPiece>> runs;
        std::optional<media::PictureRuns> picture;
        Stamps expected;
    };
    // In the row past the wrap, a raw stamp of 2 s follows one at about 95441.7 s, so it becomes
    // 95445.7 and not 2. In the negative row the raw stamp is about 95442.7 s and the picture
    // starts at 1 s; one wrap less gives -1, which is 2 s away.
    const std::vector<Row> rows = {
        {"stamps from the picture's start",
         {{{100, at(10)}, {200, at(12)}}},
         shown_from(10),
         {{{10.0, 100}, {12.0, 200}}}},
        {"a piece without a stamp keeps none",
         {{{100, at(10)}, {200, std::nullopt}, {300, at(14)}}},
         shown_from(10),
         {{{10.0, 100}, {std::nullopt, 200}, {14.0, 300}}}},
        {"runs apart, each in turn",
         {{{100, at(10)}}, {{200, at(1000)}}},
         shown_from(10),
         {{{10.0, 100}}, {{1000.0, 200}}}},
        {"a stamp past the wrap goes on after it",
         {{{100, kWrap - at(2)}, {200, at(2)}}},
         shown_from(kWrapSeconds - 2),
         {{{kWrapSeconds - 2, 100}, {kWrapSeconds + 2, 200}}}},
        {"a picture starting past the wrap takes a stamp just before it as negative",
         {{{100, kWrap - at(1)}}},
         shown_from(1),
         {{{-1.0, 100}}}},
        {"no picture listed: nearest 0", {{{100, at(3)}}}, std::nullopt, {{{3.0, 100}}}},
        {"a first run without frames: nearest 0",
         {{{100, at(3)}}},
         std::optional(pictures({std::nullopt})),
         {{{3.0, 100}}}},
        {"no run", {}, shown_from(10), {}},
    };
    for (const Row& row : rows) {
        const Stamps got = stamped_pieces(row.runs, row.picture);
        // The sizes must match before the loops index both lists by the same numbers. A failed
        // ASSERT ends the whole test, so the rows after it are not run.
        ASSERT_EQ(got.size(), row.expected.size()) << row.name;
        for (std::size_t r = 0; r < got.size(); ++r) {
            ASSERT_EQ(got[r].size(), row.expected[r].size()) << row.name;
            for (std::size_t p = 0; p < got[r].size(); ++p) {
                EXPECT_EQ(got[r][p].bytes, row.expected[r][p].bytes) << row.name;
                // The check below looks at the result's stamp alone, so this must stop the test
                // first if the expected stamp is empty, or the comparison would read an empty
                // optional.
                ASSERT_EQ(got[r][p].stamp.has_value(), row.expected[r][p].stamp.has_value())
                    << row.name;
                if (got[r][p].stamp) {
                    // The tolerance of 0.0001 s is nine ticks: wide enough for rounding in the
                    // floating-point sums, far too narrow to hide a wrong wrap.
                    EXPECT_NEAR(*got[r][p].stamp, *row.expected[r][p].stamp, 1e-4) << row.name;
                }
            }
        }
    }
}

}  // namespace
}  // namespace rurov::download
