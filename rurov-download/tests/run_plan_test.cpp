// What a stream's runs make of a track, from what each run's head says:
// where the runs start, the shape the output's sound is made in, the
// stretches made apart, and the codec changes refused.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "stream_sound.hpp"

namespace rurov::download {
namespace {

using media::AudioShape;
using media::RunHead;

constexpr AudioShape k48{48000, 2};
constexpr AudioShape k44{44100, 2};
// Same rate as k48 but one channel: the post-roll case shows that a change of channels alone
// starts a new stretch.
constexpr AudioShape k48Mono{48000, 1};

// A run of MPEG-TS pieces with H.264 and AAC in `shape`.
RunSeen ts(std::size_t first, std::optional<AudioShape> shape) {
    // No frames are given, so such a run weighs by its pieces, from `first` up to the next run's
    // first or the end of the track.
    return {first, RunHead{"h264", "aac", shape}, {}};
}

// A run of packed AAC whose frames come in `frames` (shape, bytes).
RunSeen packed(std::size_t first, AudioShape head,
               std::vector<std::pair<AudioShape, std::uint64_t>> frames) {
    // The empty picture codec makes this a run of sound alone. Its frames weigh by their bytes and
    // may hold shapes the head does not name, as where k44 frames sit inside a k48 run.
    return {first, RunHead{"", "aac", head}, std::move(frames)};
}

TEST(RunPlan, FromWhatEachRunsHeadSays) {
    struct Case {
        std::string name;
        std::vector<RunSeen> seen;
        // Closes the last run. With 4 segments, runs from 0 and 2 tie at two pieces each and the
        // first shape wins; with 6 the second run has four pieces and its shape wins.
        std::size_t segments;
        // Shape and stretches stay empty where no change of shape is known, and runs stay empty
        // where there is only one. The two are independent: a single packed run that changes shape
        // inside gives a shape and the stretch {0}, but no runs.
        TrackRuns expected;
    };
    std::vector<RunSeen> alternating;
    std::vector<std::size_t> every;
    for (std::size_t r = 0; r < 300; ++r) {
        // Each run is one piece long, so both shapes get 150 pieces and the tie goes to k48, which
        // comes first. Neighbours differ, so every run also starts a stretch.
        alternating.push_back(ts(r, r % 2 == 0 ? k48 : k44));
        every.push_back(r);
    }
    // A run without sound joins the stretch before but lends it no weight. In the picture-alone
    // case k48 has pieces 0 and 1 and k44 has 3 to 5, so k44 wins by three to two; counting piece
    // 2 for k48 would make a tie and give k48. Where frames are known, bytes decide: 5000 of k48
    // beat 200 of k44, though k44 has two of the three pieces.
    const std::vector<Case> cases = {
        {"no segment", {}, 0, {}},
        {"one run", {ts(0, k48)}, 6, {}},
        {"runs that agree: their starts alone", {ts(0, k48), ts(3, k48)}, 6, {{}, {}, {0, 3}}},
        {"pre-roll", {ts(0, k44), ts(2, k48)}, 6, {k48, {0, 2}, {0, 2}}},
        {"mid-roll", {ts(0, k48), ts(2, k44), ts(4, k48)}, 6, {k48, {0, 2, 4}, {0, 2, 4}}},
        {"post-roll of mono", {ts(0, k48), ts(4, k48Mono)}, 6, {k48, {0, 4}, {0, 4}}},
        {"as many of each: the first", {ts(0, k44), ts(2, k48)}, 4, {k44, {0, 2}, {0, 2}}},
        {"the most pieces, not the most runs",
         {ts(0, k44), ts(1, k48), ts(5, k44)},
         6,
         {k48, {0, 1, 5}, {0, 1, 5}}},
        {"a run unread goes with the stretch before",
         {ts(0, k48), {2, std::nullopt, {}}, ts(3, k44)},
         5,
         {k48, {0, 3}, {0, 2, 3}}},
        {"a run without a shape goes with the stretch before",
         {ts(0, k48), ts(2, std::nullopt), ts(3, k44), ts(4, k48)},
         6,
         {k48, {0, 3, 4}, {0, 2, 3, 4}}},
        {"a picture alone between runs of sound",
         {ts(0, k48), {2, RunHead{"h264", "", std::nullopt}, {}}, ts(3, k44)},
         6,
         {k44, {0, 3}, {0, 2, 3}}},
        {"no head read: the tags' runs alone",
         {{0, std::nullopt, {}}, {4, std::nullopt, {}}},
         8,
         {{}, {}, {0, 4}}},
        {"packed audio by its frames' bytes",
         {packed(0, k48, {{k48, 1000}, {k44, 300}, {k48, 500}})},
         3,
         {k48, {0}, {}}},
        {"packed audio: frames outweigh pieces",
         {packed(0, k44, {{k44, 100}}), packed(1, k48, {{k48, 5000}}),
          packed(2, k44, {{k44, 100}})},
         3,
         {k48, {0, 1, 2}, {0, 1, 2}}},
        {"frames of one shape in runs that agree",
         {packed(0, k48, {{k48, 100}}), packed(1, k48, {{k48, 100}})},
         2,
         {{}, {}, {0, 1}}},
        {"the shapes of packed audio joined earlier",
         {{0, std::nullopt, {{k48, 900}, {k44, 100}}}, {3, std::nullopt, {}}},
         6,
         {k48, {0}, {0, 3}}},
        {"hundreds of runs alternating", alternating, 300, {k48, every, every}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto planned = plan_runs(c.seen, c.segments);
        // Ends the test at the first refused case, since the checks below read a plan that a
        // refusal does not hold.
        ASSERT_TRUE(planned) << planned.error().text();
        EXPECT_EQ(planned->shape, c.expected.shape);
        EXPECT_EQ(planned->stretches, c.expected.stretches);
        EXPECT_EQ(planned->runs, c.expected.runs);
    }
}

TEST(RunPlan, ACodecChangeIsRefused) {
    struct Case {
        std::string name;
        std::vector<RunSeen> seen;
        std::string text;
    };
    // The shape is k48 wherever there is sound, so only the codec can cause the refusal. A missing
    // codec is no change: the second case passes from no sound to aac and is refused at mp3, with
    // aac named as the codec before.
    const std::vector<Case> cases = {
        {"picture",
         {ts(0, k48), {2, RunHead{"hevc", "aac", k48}, {}}},
         "Поток меняет кодек видео посреди записи (h264 → hevc) - такое RUROV пока не "
         "поддерживает"},
        {"sound, after a run without sound",
         {{0, RunHead{"h264", "", std::nullopt}, {}},
          ts(1, k48),
          {2, RunHead{"h264", "mp3", k48}, {}}},
         "Поток меняет кодек звука посреди записи (aac → mp3) - такое RUROV пока не "
         "поддерживает"},
        {"packed sound",
         {packed(0, k48, {{k48, 10}}), {1, RunHead{"", "ac3", k48}, {}}},
         "Поток меняет кодек звука посреди записи (aac → ac3) - такое RUROV пока не "
         "поддерживает"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto planned = plan_runs(c.seen, 4);
        ASSERT_FALSE(planned);
        EXPECT_EQ(planned.error(), DownloadError::other(c.text));
    }
}

}  // namespace
}  // namespace rurov::download

namespace rurov::download {
namespace {

// Groups of pieces found in the file joined of them: each from its first
// piece to the next group's; none where the file is not the pieces' length
// or a group is empty.
TEST(PieceGroupSpans, EachGroupFromItsFirstPieceToTheNext) {
    // The pieces start at 0, 10, 30 and 60 and end at 100. Groups from pieces 0, 1 and 3 thus give
    // 0 to 10, 10 to 60 and 60 to 100, each end being the next start.
    const std::vector<std::uint64_t> sizes = {10, 20, 30, 40};
    using Spans = std::vector<media::ByteSpan>;
    struct Row {
        const char* name;
        // Indexes into `sizes`, rising. A repeated index makes an empty group, and one bad group
        // empties the whole answer, not just its own span.
        std::vector<std::size_t> firsts;
        std::uint64_t file;
        Spans expected;
    };
    const Row rows[] = {
        {"one group", {0}, 100, {{0, 100}}},
        {"three groups", {0, 1, 3}, 100, {{0, 10}, {10, 60}, {60, 100}}},
        {"from a later piece", {2}, 100, {{30, 100}}},
        {"every piece its own", {0, 1, 2, 3}, 100, {{0, 10}, {10, 30}, {30, 60}, {60, 100}}},
        {"a file of another length", {0, 2}, 99, {}},
        {"an empty group", {0, 2, 2}, 100, {}},
        {"a group past the pieces", {0, 4}, 100, {}},
        {"no groups", {}, 100, {}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(piece_group_spans(sizes, row.firsts, row.file), row.expected) << row.name;
    // With no pieces even index 0 is past the end, so no span comes back although the file length
    // of 0 equals their sum.
    EXPECT_EQ(piece_group_spans({}, std::vector<std::size_t>{0}, 0), Spans{});
}

}  // namespace
}  // namespace rurov::download
