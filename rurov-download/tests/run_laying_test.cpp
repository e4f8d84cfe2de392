// Whether a stream's runs are laid end to end, and how: one row for each
// reason they are not, and the layings of the shapes stitched streams come
// in, from what the run check, the listings and the stamps say.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "laying_rows.hpp"
#include "run_laying.hpp"

namespace rurov::download {
namespace {

using laying_rows::pictures;
using laying_rows::spans;
using media::ByteSpan;
using media::RunPicture;
using media::RunSound;
using media::TimeSpan;

// A track of MPEG-TS runs found in its file, with a picture and sound or
// not.
LayingTrack ts(std::size_t runs, bool picture, bool sound) {
    LayingTrack track;
    track.runs = runs;
    track.spans = spans(runs);
    track.picture = picture;
    track.sound = sound;
    return track;
}

// Packed audio of runs whose pieces of 1000 bytes each are stamped
// `stamps`.
LayingTrack packed(const std::vector<std::vector<std::optional<double>>>& stamps) {
    LayingTrack track = ts(stamps.size(), false, true);
    track.layout = TrackLayout::packed;
    for (const auto& run : stamps) {
        auto& pieces = track.pieces.emplace_back();
        for (const auto& stamp : run)
            pieces.push_back({stamp, 1000});
    }
    return track;
}

// The sound's runs, each heard over its span (none: no packet).
std::vector<std::optional<RunSound>> sounds(std::vector<std::optional<TimeSpan>> heard) {
    std::vector<std::optional<RunSound>> out;
    for (const auto& span : heard)
        out.push_back(span ? std::optional(RunSound{*span, true}) : std::nullopt);
    return out;
}

// A picture's track of `shown` runs with a rendition of MPEG-TS runs
// `heard`.
LayingFacts rendition(std::vector<std::optional<TimeSpan>> shown,
                      std::vector<std::optional<TimeSpan>> heard) {
    LayingFacts facts;
    facts.tracks = {ts(shown.size(), true, false), ts(heard.size(), false, true)};
    facts.tracks[1].spans = spans(heard.size(), 100000);
    facts.picture = pictures(shown);
    facts.sound = sounds(std::move(heard));
    return facts;
}

struct DeclineRow {
    std::string name;
    LayingFacts facts;
    LayingDecline decline;
};

// Every reason the runs are not laid, each named, and named once.
TEST(PlanLaying, EachDeclineIsNamed) {
    const auto muxed = [](std::vector<std::optional<TimeSpan>> shown,
                          std::vector<std::optional<TimeSpan>> heard) {
        LayingFacts facts;
        facts.tracks = {ts(shown.size(), true, true)};
        facts.picture = pictures(shown);
        facts.sound = sounds(std::move(heard));
        return facts;
    };
    const LayingFacts laid = rendition({{{0, 12}}, {{12, 20}}}, {{{0, 6}}, {{6, 20}}});
    std::vector<DeclineRow> rows;
    rows.push_back({"one run each", rendition({{{0, 20}}}, {{{0, 20}}}), LayingDecline::one_run});
    rows.push_back({"packed alone",
                    {true, {packed({{0.0}, {10.0}})}, {}, {}},
                    LayingDecline::packed_sound_alone});
    rows.push_back({"no tools", laid, LayingDecline::tools_missing});
    rows.back().facts.tools = false;
    rows.push_back({"three tracks", laid, LayingDecline::tracks_not_one_or_two});
    rows.back().facts.tracks.push_back(ts(2, false, true));
    rows.push_back({"not probed", laid, LayingDecline::track_not_probed});
    rows.back().facts.tracks[1].probed = false;
    rows.push_back(
        {"neither", {true, {ts(2, false, false)}, {}, {}}, LayingDecline::nothing_to_lay});
    rows.push_back({"rendition without picture", laid, LayingDecline::rendition_without_picture});
    rows.back().facts.tracks[0].picture = false;
    rows.push_back({"pieces not in file", laid, LayingDecline::runs_not_found_in_file});
    rows.back().facts.tracks[1].spans.clear();
    rows.push_back({"picture not listed", laid, LayingDecline::picture_not_listed});
    rows.back().facts.picture.reset();
    rows.push_back({"picture listed for other runs", laid, LayingDecline::picture_not_listed});
    rows.back().facts.picture->runs.pop_back();
    rows.push_back({"rendition's picture run empty",
                    rendition({{{0, 12}}, std::nullopt}, {{{0, 6}}, {{6, 20}}}),
                    LayingDecline::picture_run_without_frames});
    rows.push_back({"no run with a picture",
                    muxed({std::nullopt, std::nullopt}, {{{0, 4}}, {{4, 8}}}),
                    LayingDecline::no_run_with_picture});
    rows.push_back({"run of nothing", muxed({{{0, 4}}, std::nullopt}, {{{0, 4}}, std::nullopt}),
                    LayingDecline::run_without_picture_or_sound});
    rows.push_back({"sound not listed", laid, LayingDecline::sound_not_listed});
    rows.back().facts.sound.reset();
    rows.push_back({"no run heard",
                    rendition({{{0, 12}}, {{12, 20}}}, {std::nullopt, std::nullopt}),
                    LayingDecline::sound_not_listed});
    rows.push_back({"packed without stamps", laid, LayingDecline::packed_sound_without_stamps});
    rows.back().facts.tracks[1] = packed({{std::nullopt, std::nullopt}, {6.0, 8.0}});
    rows.push_back({"packed pieces of no pace", laid, LayingDecline::packed_run_length_unknown});
    rows.back().facts.tracks[1] = packed({{0.0}, {12.0}});
    rows.push_back({"packed stamps step back", laid, LayingDecline::sound_jumps_inside_run});
    rows.back().facts.tracks[1] = packed({{0.0, 2.0}, {6.0, 3.0}});
    rows.push_back({"sound jumps inside", laid, LayingDecline::sound_jumps_inside_run});
    rows.back().facts.sound->back()->steady = false;
    rows.push_back({"sound of another clock",
                    rendition({{{0, 12}}, {{12, 20}}}, {{{0, 6}}, {{500, 514}}}),
                    LayingDecline::sound_run_outside_picture});

    std::vector<std::string> names;
    for (const DeclineRow& row : rows) {
        SCOPED_TRACE(row.name);
        const auto planned = plan_laying(row.facts);
        ASSERT_TRUE(std::holds_alternative<LayingDecline>(planned));
        EXPECT_EQ(std::get<LayingDecline>(planned), row.decline)
            << laying_decline_name(std::get<LayingDecline>(planned));
        EXPECT_EQ(keeps_one_clock_rightly(row.decline),
                  row.decline == LayingDecline::one_run ||
                      row.decline == LayingDecline::packed_sound_alone);
        const std::string name(laying_decline_name(row.decline));
        EXPECT_FALSE(name.empty());
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string::npos);
        if (std::ranges::find(names, name) == names.end())
            names.push_back(name);
    }
    // Every decline has a row, and a name of its own.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(LayingDecline::sound_run_outside_picture) + 1);
    EXPECT_EQ(laying_decline_name(LayingDecline::runs_not_found_in_file), "runs-not-found-in-file");
}

struct LaidRow {
    std::string name;
    LayingFacts facts;
    // Expected: the list's runs' shown spans, the sound pieces (run of the
    // sound track, cut), and the laid length.
    std::vector<TimeSpan> listed;
    std::vector<std::pair<std::size_t, TimeSpan>> pieces;
    double seconds;
    // Where the picture starts: after the runs of sound alone before it.
    double picture_from = 0;
};

// Each row's facts are laid as the row expects.
void expect_laid(const std::vector<LaidRow>& rows) {
    for (const LaidRow& row : rows) {
        SCOPED_TRACE(row.name);
        const auto planned = plan_laying(row.facts);
        ASSERT_TRUE(std::holds_alternative<Laying>(planned))
            << laying_decline_name(std::get<LayingDecline>(planned));
        const Laying& laying = std::get<Laying>(planned);
        std::vector<TimeSpan> listed;
        for (const auto& run : laying.picture)
            listed.push_back(run.picture.shown);
        ASSERT_EQ(listed.size(), row.listed.size());
        for (std::size_t i = 0; i < listed.size(); ++i) {
            EXPECT_NEAR(listed[i].start, row.listed[i].start, 1e-9) << i;
            EXPECT_NEAR(listed[i].end, row.listed[i].end, 1e-9) << i;
        }
        const std::size_t s = row.facts.tracks.size() - 1;
        ASSERT_EQ(laying.sound_track, std::optional(s));
        ASSERT_EQ(laying.sound_spans.size(), row.pieces.size());
        ASSERT_EQ(laying.cuts.size(), row.pieces.size());
        for (std::size_t i = 0; i < row.pieces.size(); ++i) {
            EXPECT_EQ(laying.sound_spans[i], row.facts.tracks[s].spans[row.pieces[i].first]) << i;
            EXPECT_NEAR(laying.cuts[i].start, row.pieces[i].second.start, 1e-9) << i;
            EXPECT_NEAR(laying.cuts[i].end, row.pieces[i].second.end, 1e-9) << i;
        }
        EXPECT_NEAR(laying.seconds, row.seconds, 1e-9);
        EXPECT_NEAR(laying.picture_from, row.picture_from, 1e-9);
    }
}

// The sound's pieces come from the runs whose clock holds them, cut at the
// picture runs' boundaries, silence where no sound is.
TEST(PlanLaying, SoundIsPlacedByItsOwnClock) {
    std::vector<LaidRow> rows;
    // One clock, the picture tagged at 12 s and the sound at 6 s.
    rows.push_back({"tags apart",
                    rendition({{{0, 12}}, {{12, 20}}}, {{{0, 6}}, {{6, 20}}}),
                    {{0, 12}, {12, 20}},
                    {{0, {0, 6}}, {1, {6, 12}}, {1, {12, 20}}},
                    20});
    // A run heard from its own start, where the one before it is reckoned
    // to reach past it.
    rows.push_back({"end reckoned past the next start",
                    rendition({{{0, 12}}, {{12, 20}}}, {{{0, 6.1}}, {{6, 20}}}),
                    {{0, 12}, {12, 20}},
                    {{0, {0, 6}}, {1, {6, 12}}, {1, {12, 20}}},
                    20});
    // The picture one run, the sound's rate changing untagged.
    rows.push_back({"picture one run",
                    rendition({{{1.4, 7.4}}}, {{{1.38, 3.4}}, {{3.4, 5.4}}, {{5.4, 7.42}}}),
                    {{1.4, 7.4}},
                    {{0, {1.4, 3.4}}, {1, {3.4, 5.4}}, {2, {5.4, 7.4}}},
                    6});
    rows.back().facts.tracks[0].runs = 1;
    // An advert whose clock goes back to where the programme's next run
    // stands: each run of sound with the picture run in its place.
    rows.push_back({"jump back",
                    rendition({{{1.4, 5.4}}, {{13.42, 17.42}}, {{13.4, 17.4}}},
                              {{{1.38, 5.4}}, {{13.4, 17.4}}, {{13.38, 17.4}}}),
                    {{1.4, 5.4}, {13.42, 17.42}, {13.4, 17.4}},
                    {{0, {1.4, 5.4}}, {1, {13.42, 17.42}}, {2, {13.4, 17.4}}},
                    12});
    // A tag more in the sound than in the picture.
    rows.push_back({"tag more",
                    rendition({{{0, 4}}, {{20, 24}}}, {{{0, 2}}, {{2, 4}}, {{20, 24}}}),
                    {{0, 4}, {20, 24}},
                    {{0, {0, 2}}, {1, {2, 4}}, {2, {20, 24}}},
                    8});
    // A picture run no sound covers: silence, read past a run's end.
    rows.push_back({"silent run",
                    rendition({{{0, 4}}, {{50, 54}}, {{8, 12}}}, {{{0, 4}}, {{8, 12}}}),
                    {{0, 4}, {50, 54}, {8, 12}},
                    {{0, {0, 4}}, {0, {5, 9}}, {1, {8, 12}}},
                    12});
    // Packed audio, decoded from each run's first frame at 0; a short
    // last piece lasts as its bytes do, and its run does not reach into
    // the picture's next run, whose clock goes on where the advert's
    // stops.
    {
        LayingFacts facts = rendition({{{1.4, 3.4}}, {{1.4, 3.4}}, {{3.4, 5.4}}}, {});
        facts.tracks[1] = packed({{1.4, 2.4}, {1.4, 2.4, 3.4}, {3.4, 4.4}});
        facts.tracks[1].pieces[1].back().bytes = 2;
        facts.sound.reset();
        rows.push_back({"packed short piece",
                        facts,
                        {{1.4, 3.4}, {1.4, 3.4}, {3.4, 5.4}},
                        {{0, {0, 2}}, {1, {0, 2}}, {2, {0, 2}}},
                        6});
    }
    {
        LayingFacts facts = rendition({{{10, 22}}, {{22, 30}}}, {});
        facts.tracks[1] = packed({{10.0, 12.0, 14.0}, {16.0, 18.0, 20.0, 22.0, 24.0, 26.0, 28.0}});
        facts.sound.reset();
        rows.push_back(
            {"packed", facts, {{10, 22}, {22, 30}}, {{0, {0, 6}}, {1, {0, 6}}, {1, {6, 14}}}, 20});
    }
    // A run of sound alone in the picture's track: the picture before it
    // held as long as its sound lasts.
    {
        LayingFacts facts;
        facts.tracks = {ts(3, true, true)};
        facts.picture = pictures({{{1.4, 5.4}}, std::nullopt, {{13.4, 17.4}}});
        facts.sound = sounds({{{1.38, 5.4}}, {{5.42, 9.42}}, {{13.38, 17.4}}});
        rows.push_back({"sound alone run",
                        facts,
                        {{1.4, 9.4}, {13.4, 17.4}},
                        {{0, {1.4, 5.4}}, {1, {5.42, 9.42}}, {2, {13.4, 17.4}}},
                        12});
    }
    // Runs of sound alone before the first picture: black the while, the
    // picture starting after them; one after the last: its last frame
    // held.
    const auto muxed = [](std::vector<std::optional<TimeSpan>> shown,
                          std::vector<std::optional<TimeSpan>> heard) {
        LayingFacts facts;
        facts.tracks = {ts(shown.size(), true, true)};
        facts.picture = pictures(std::move(shown));
        facts.sound = sounds(std::move(heard));
        return facts;
    };
    rows.push_back({"sound alone first",
                    muxed({std::nullopt, {{10, 14}}, {{14, 18}}},
                          {{{0.02, 4.02}}, {{9.98, 14}}, {{13.98, 18}}}),
                    {{10, 14}, {14, 18}},
                    {{0, {0.02, 4.02}}, {1, {10, 14}}, {2, {14, 18}}},
                    12,
                    4});
    rows.push_back(
        {"two runs of sound alone first",
         muxed({std::nullopt, std::nullopt, {{10, 14}}}, {{{0, 2}}, {{30, 33}}, {{10, 14}}}),
         {{10, 14}},
         {{0, {0, 2}}, {1, {30, 33}}, {2, {10, 14}}},
         9,
         5});
    rows.push_back({"sound alone last",
                    muxed({{{0, 4}}, {{4, 8}}, std::nullopt}, {{{0, 4}}, {{4, 8}}, {{50, 53}}}),
                    {{0, 4}, {4, 11}},
                    {{0, {0, 4}}, {1, {4, 8}}, {2, {50, 53}}},
                    11});
    expect_laid(rows);
}

// A packed run whose first piece has no stamp starts where the stamps and
// frames about it put it; a muxed run whose first decode time is not
// believed has its sound read as its bytes state its times; a run of sound
// too short to go with any picture run is left out where no run holds it.
TEST(PlanLaying, WhatNoStampOrRunHoldsIsReckoned) {
    std::vector<LaidRow> rows;
    const auto stamped = [](std::vector<std::vector<std::optional<double>>> stamps) {
        LayingFacts facts = rendition({{{10, 22}}, {{22, 30}}}, {});
        facts.tracks[1] = packed(stamps);
        facts.sound.reset();
        return facts;
    };
    // By a later stamp of its run, less its frames before it.
    rows.push_back(
        {"packed first piece unstamped",
         stamped({{10.0, 12.0, 14.0}, {std::nullopt, 18.0, 20.0, 22.0, 24.0, 26.0, 28.0}}),
         {{10, 22}, {22, 30}},
         {{0, {0, 6}}, {1, {0, 6}}, {1, {6, 14}}},
         20});
    // By its frames' length where their headers were read, whatever the
    // pace of its bytes.
    {
        LayingFacts facts =
            stamped({{10.0, 12.0, 14.0}, {std::nullopt, 18.0, 20.0, 22.0, 24.0, 26.0, 28.0}});
        facts.tracks[1].piece_seconds = {{}, {1.8}};
        rows.push_back({"packed first piece unstamped, its frames read",
                        facts,
                        {{10, 22}, {22, 30}},
                        {{0, {0, 6.2}}, {1, {0, 5.8}}, {1, {5.8, 13.8}}},
                        20});
    }
    // By the frames before it, in a run of no stamp.
    rows.push_back({"packed run unstamped",
                    stamped({{10.0, 12.0, 14.0}, std::vector<std::optional<double>>(7)}),
                    {{10, 22}, {22, 30}},
                    {{0, {0, 6}}, {1, {0, 6}}, {1, {6, 14}}},
                    20});
    // A muxed run whose first frame's decode time is not believed: its
    // sound read as the run's own clock reads it, as every run's.
    {
        LayingFacts facts;
        facts.tracks = {ts(2, true, true)};
        facts.picture = pictures({{{1.48, 7.48}}, {{7.48, 13.48}}});
        facts.picture->runs[1]->first_misdated = true;
        facts.sound = sounds({{{1.4, 7.4}}, {{7.4, 13.4}}});
        rows.push_back({"misdated first frame",
                        facts,
                        {{1.48, 7.48}, {7.48, 13.48}},
                        {{0, {1.48, 7.48}}, {1, {7.48, 13.48}}},
                        12});
    }
    // The advert's last frame of sound, cut from its run by a tag, past
    // the end of its picture.
    rows.push_back({"a frame past the advert",
                    rendition({{{0, 4}}, {{100, 104}}, {{8, 12}}},
                              {{{0, 4}}, {{100, 104}}, {{104, 104.023}}, {{8, 12}}}),
                    {{0, 4}, {100, 104}, {8, 12}},
                    {{0, {0, 4}}, {1, {100, 104}}, {3, {8, 12}}},
                    12});
    expect_laid(rows);
}

// Sound alone is laid run by run, each whole; a picture without sound is
// laid without it.
TEST(PlanLaying, ATrackOfOneKindIsLaidAlone) {
    // As long as its runs' own clocks say, whatever their timestamps jump
    // between them; unknown where they were not read.
    LayingFacts sound;
    sound.tracks = {ts(3, false, true)};
    const auto alone = plan_laying(sound);
    ASSERT_TRUE(std::holds_alternative<Laying>(alone));
    EXPECT_EQ(std::get<Laying>(alone), (Laying{{}, 0, 0, spans(3), {}, {}}));
    sound.tracks[0].seconds = 12.5;
    const auto timed = plan_laying(sound);
    ASSERT_TRUE(std::holds_alternative<Laying>(timed));
    EXPECT_EQ(std::get<Laying>(timed), (Laying{{}, 12.5, 0, spans(3), {}, {}}));

    LayingFacts picture;
    picture.tracks = {ts(2, true, false)};
    picture.picture = pictures({{{0, 4}}, {{10, 14}}});
    const auto silent = plan_laying(picture);
    ASSERT_TRUE(std::holds_alternative<Laying>(silent));
    EXPECT_EQ(std::get<Laying>(silent).picture.size(), 2U);
    EXPECT_EQ(std::get<Laying>(silent).sound_track, std::nullopt);
    EXPECT_NEAR(std::get<Laying>(silent).seconds, 8, 1e-9);
}

// The tools read each run against its own first packet, so a run of sound
// and the picture it goes with may be read a wrap of MPEG-TS's 33-bit clock
// apart: each run of sound is placed a whole number of wraps from where it
// was read, nearest the picture, and cut on its own reading.
TEST(PlanLaying, SoundIsPlacedAcrossTheWrap) {
    constexpr double kWrap = 8589934592.0 / 90000;
    std::vector<LaidRow> rows;
    // The picture's run read as negative, in the minute before the wrap;
    // the sound's as a run starting earlier reads it.
    rows.push_back({"sound a wrap above",
                    rendition({{{-8, -4}}, {{1.4, 5.4}}}, {{{kWrap - 8, kWrap - 4}}, {{1.4, 5.4}}}),
                    {{-8, -4}, {1.4, 5.4}},
                    {{0, {kWrap - 8, kWrap - 4}}, {1, {1.4, 5.4}}},
                    8});
    // The picture read a wrap on (its first decode time an hour before
    // it is shown), the sound beside it where it lies.
    rows.push_back({"picture a wrap above",
                    rendition({{{kWrap + 1.4, kWrap + 5.4}}, {{kWrap + 5.4, kWrap + 9.4}}},
                              {{{1.38, 5.4}}, {{5.38, 9.4}}}),
                    {{kWrap + 1.4, kWrap + 5.4}, {kWrap + 5.4, kWrap + 9.4}},
                    {{0, {1.4, 5.4}}, {1, {5.4, 9.4}}},
                    8});
    // Packed audio stamped a wrap below the picture it goes with.
    {
        LayingFacts facts = rendition({{{-8, -6}}, {{-6, -4}}}, {});
        facts.tracks[1] = packed({{kWrap - 8, kWrap - 7}, {kWrap - 6, kWrap - 5}});
        facts.sound.reset();
        rows.push_back(
            {"packed a wrap above", facts, {{-8, -6}, {-6, -4}}, {{0, {0, 2}}, {1, {0, 2}}}, 4});
    }
    expect_laid(rows);
}

}  // namespace
}  // namespace rurov::download
