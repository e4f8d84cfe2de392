// The run check's pure steps: where a stream's runs start (tags, heads,
// jumps of the timestamps), which runs a tool is asked about, and what the
// runs make of a track from what each run's head says (plan_runs): the
// shape the output's sound is made in, the stretches made apart, and the
// codec changes refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "run_check.hpp"
#include "stream_sound.hpp"

namespace rurov::download {
namespace {

using media::AudioShape;
using media::RunHead;

constexpr AudioShape k48{48000, 2};
constexpr AudioShape k44{44100, 2};
constexpr AudioShape k48Mono{48000, 1};

// A run of MPEG-TS pieces with H.264 and AAC in `shape`.
RunSeen ts(std::size_t first, std::optional<AudioShape> shape) {
    return {first, RunHead{"h264", "aac", shape}, {}};
}

// A run of packed AAC whose frames come in `frames` (shape, bytes).
RunSeen packed(std::size_t first, AudioShape head,
               std::vector<std::pair<AudioShape, std::uint64_t>> frames) {
    return {first, RunHead{"", "aac", head}, std::move(frames)};
}

// Where runs start, piece by piece: at the first, at each tag, at each
// change of head, and where a piece's timestamps do not go on from where
// the piece before ended.
TEST(RunStarts, AtTagsHeadsAndJumps) {
    constexpr std::uint64_t kWrap = std::uint64_t{1} << 33;
    constexpr std::int64_t kPiece = 180000;  // 2 s
    constexpr std::int64_t kFrame = 3600;
    constexpr std::int64_t k20Min = std::int64_t{1200} * 90000;
    const RunHead h48{"h264", "aac", k48};
    const RunHead h44{"h264", "aac", k44};
    // `count` pieces of 2 s one after another from `base`, each moved by
    // `moves` (piece, ticks: the piece and all after it) and tagged where
    // `tags` say.
    const auto stream = [&](std::size_t count, std::uint64_t base,
                            std::vector<std::pair<std::size_t, std::int64_t>> moves = {},
                            std::vector<std::size_t> tags = {}) {
        std::vector<PieceSeen> out;
        std::int64_t moved = 0;
        for (std::size_t k = 0; k < count; ++k) {
            for (const auto& [at, by] : moves) {
                if (at == k)
                    moved += by;
            }
            const auto wrap = static_cast<std::int64_t>(kWrap);
            const auto at =
                static_cast<std::int64_t>(base) + static_cast<std::int64_t>(k) * kPiece + moved;
            const auto first = static_cast<std::uint64_t>((at % wrap + wrap) % wrap);
            out.push_back({std::ranges::count(tags, k) > 0, h48, std::nullopt,
                           media::PieceClock{first, (first + kPiece) % kWrap, kFrame}});
        }
        return out;
    };
    const auto with = [](std::vector<PieceSeen> pieces, std::size_t k, auto change) {
        change(pieces[k]);
        return pieces;
    };
    const auto jitter = [&](std::int64_t by) {
        // Every piece 2 s long but starting `by` ticks after the one before
        // ended.
        std::vector<PieceSeen> pieces = stream(6, 900000);
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            pieces[k].clock->first += k * static_cast<std::uint64_t>(by);
            pieces[k].clock->end += k * static_cast<std::uint64_t>(by);
        }
        return pieces;
    };
    using enum RunStart;
    struct Case {
        std::string name;
        std::vector<PieceSeen> pieces;
        std::vector<RunStartAt> expected;
    };
    const std::vector<Case> cases = {
        {"one clock", stream(4, 126000), {{0, first}}},
        {"a tag where nothing jumps", stream(4, 126000, {}, {2}), {{0, first}, {2, tag}}},
        {"20 min ahead, untagged", stream(4, 126000, {{2, k20Min}}), {{0, first}, {2, jump}}},
        {"20 min back, untagged",
         stream(4, k20Min + 126000, {{2, -k20Min}}),
         {{0, first}, {2, jump}}},
        {"a tag, and a jump elsewhere",
         stream(6, 126000, {{4, k20Min}}, {2}),
         {{0, first}, {2, tag}, {4, jump}}},
        {"a jump at a tag is the tag's",
         stream(4, 126000, {{2, k20Min}}, {2}),
         {{0, first}, {2, tag}}},
        {"the clock wraps between pieces", stream(4, kWrap - kPiece - 5), {{0, first}}},
        {"the clock wraps inside a piece", stream(4, kWrap - kPiece / 2), {{0, first}}},
        {"20 min ahead across the wrap",
         stream(4, kWrap - 2 * kPiece, {{2, k20Min}}),
         {{0, first}, {2, jump}}},
        {"two frames and 0.1 s: one run",
         stream(4, 126000, {{2, 2 * kFrame + 9000}}),
         {{0, first}}},
        {"a tick more: a jump",
         stream(4, 126000, {{2, 2 * kFrame + 9001}}),
         {{0, first}, {2, jump}}},
        {"a tick more back: a jump",
         stream(4, 126000, {{2, -(2 * kFrame + 9001)}}),
         {{0, first}, {2, jump}}},
        {"pieces 0.3 s apart as a stream's usual jitter", jitter(27000), {{0, first}}},
        {"a jump beside the usual jitter",
         with(jitter(27000), 3,
              [&](PieceSeen& p) {
                  p.clock->first += static_cast<std::uint64_t>(k20Min);
                  p.clock->end += static_cast<std::uint64_t>(k20Min);
              }),
         {{0, first}, {3, jump}, {4, jump}}},
        {"usual jitter counts at most 1 s",
         jitter(3 * 90000),
         {{0, first}, {1, jump}, {2, jump}, {3, jump}, {4, jump}, {5, jump}}},
        {"a frame of ten hours counts as a second",
         with(stream(4, 126000, {{2, k20Min}}), 1,
              [&](PieceSeen& p) { p.clock->step = std::uint64_t{10} * 3600 * 90000; }),
         {{0, first}, {2, jump}}},
        {"no clock, no jump",
         with(stream(4, 126000, {{2, k20Min}}), 2, [](PieceSeen& p) { p.clock.reset(); }),
         {{0, first}}},
        {"no clock before, no jump",
         with(stream(4, 126000, {{2, k20Min}}), 1, [](PieceSeen& p) { p.clock.reset(); }),
         {{0, first}}},
        {"another shape",
         with(stream(4, 126000), 2, [&](PieceSeen& p) { p.head = h44; }),
         {{0, first}, {2, head}, {3, head}}},
        {"another shape at a jump is the head's",
         with(stream(4, 126000, {{2, k20Min}}), 2, [&](PieceSeen& p) { p.head = h44; }),
         {{0, first}, {2, head}, {3, head}}},
        {"a piece ending in the next one's shape",
         with(with(stream(4, 126000), 1, [&](PieceSeen& p) { p.ends_in = h44; }), 2,
              [&](PieceSeen& p) { p.head = h44; }),
         {{0, first}, {3, head}}},
        {"an unread head is passed over",
         with(with(stream(4, 126000), 1, [](PieceSeen& p) { p.head.reset(); }), 2,
              [&](PieceSeen& p) { p.head = h44; }),
         {{0, first}, {2, head}, {3, head}}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_starts(c.pieces), c.expected);
    }
}

// Packed audio encoded piece by piece: each piece padded to whole frames
// lasts a little longer than its stamps step. Where those steps add up to
// more than half a frame, the stamp starts a run, to be placed where it
// says;
// a clock not counted (MPEG-TS, whose last packet's length is a guess)
// never adds up.
TEST(RunStarts, WhereCountedFramesLeaveTheirStamps) {
    constexpr std::uint64_t kPiece = 180000;  // 2 s
    constexpr std::uint64_t kFrame = 2880;    // AC-3's 1,536 samples at 48 kHz
    // `count` pieces stamped 2 s apart, each lasting `over` ticks more.
    const auto stream = [&](std::size_t count, std::uint64_t over, bool counted) {
        std::vector<PieceSeen> out;
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint64_t first = 126000 + k * kPiece;
            PieceSeen piece{false, RunHead{"", "ac3", k48}, std::nullopt,
                            media::PieceClock{first, first + kPiece + over, kFrame}};
            piece.counted = counted;
            out.push_back(piece);
        }
        return out;
    };
    using enum RunStart;
    EXPECT_EQ(run_starts(stream(7, kFrame / 2, true)),
              (std::vector<RunStartAt>{{0, first}, {2, stamp}, {4, stamp}, {6, stamp}}));
    EXPECT_EQ(run_starts(stream(7, 0, true)), (std::vector<RunStartAt>{{0, first}}));
    EXPECT_EQ(run_starts(stream(7, 10, true)), (std::vector<RunStartAt>{{0, first}}));
    EXPECT_EQ(run_starts(stream(7, kFrame / 2, false)), (std::vector<RunStartAt>{{0, first}}));
}

// Pieces last as their own clocks say, a jump between them left out,
// across the clock's wrap too; unknown where one clock is.
TEST(PiecesSeconds, EachPieceAsItsClockSays) {
    constexpr std::uint64_t kWrap = std::uint64_t{1} << 33;
    const auto piece = [](std::uint64_t first, std::uint64_t end) {
        PieceSeen seen;
        seen.clock = media::PieceClock{first % kWrap, end % kWrap, 3600};
        return seen;
    };
    constexpr std::uint64_t k10Hours = std::uint64_t{36000} * 90000;
    EXPECT_EQ(pieces_seconds({}), 0.0);
    const std::vector<PieceSeen> jumped = {piece(126000, 306000),
                                           piece(306000 + k10Hours, 486000 + k10Hours)};
    EXPECT_EQ(pieces_seconds(jumped), 4.0);
    const std::vector<PieceSeen> wrapped = {piece(kWrap - 90000, kWrap + 90000)};
    EXPECT_EQ(pieces_seconds(wrapped), 2.0);
    std::vector<PieceSeen> unread = jumped;
    unread.push_back(PieceSeen{});
    EXPECT_EQ(pieces_seconds(unread), std::nullopt);
    const std::vector<PieceSeen> backwards = {piece(306000, 126000)};
    EXPECT_EQ(pieces_seconds(backwards), std::nullopt);
}

// Which runs a tool is asked about: none for a stream of one run in one
// shape; else the first of each head that tells its kind apart, the later
// ones taking its report, and every run whose head does not or was not
// read.
TEST(HeadsToAsk, OnceForEachHeadThatTellsItsKind) {
    const RunHead latm{"h264", "aac_latm", std::nullopt};
    const RunHead picture{"h264", "", std::nullopt};
    const auto run = [](std::optional<RunHead> head,
                        std::vector<std::pair<AudioShape, std::uint64_t>> frames = {}) {
        return RunSeen{0, std::move(head), std::move(frames)};
    };
    using enum HeadFrom;
    struct Case {
        std::string name;
        std::vector<RunSeen> runs;
        std::vector<HeadAsk> expected;
    };
    const std::vector<Case> cases = {
        {"one run", {ts(0, k48)}, {{own, 0}}},
        {"one run of packed frames in one shape",
         {packed(0, k48, {{k48, 100}, {k48, 200}})},
         {{own, 0}}},
        {"one run of packed frames in two shapes",
         {packed(0, k48, {{k48, 100}, {k44, 200}})},
         {{tool, 0}}},
        {"one run whose head was not read", {run(std::nullopt)}, {{tool, 0}}},
        {"runs of one head",
         {ts(0, k48), ts(2, k48), ts(4, k48)},
         {{tool, 0}, {like, 0}, {like, 0}}},
        {"two heads in turn",
         {ts(0, k48), ts(2, k44), ts(4, k48), ts(6, k44)},
         {{tool, 0}, {tool, 0}, {like, 0}, {like, 1}}},
        {"a picture alone tells its kind", {run(picture), run(picture)}, {{tool, 0}, {like, 0}}},
        {"sound whose shape is not stated is asked each time",
         {run(latm), run(latm)},
         {{tool, 0}, {tool, 0}}},
        {"no shape stated: each asked",
         {ts(0, std::nullopt), ts(2, std::nullopt)},
         {{tool, 0}, {tool, 0}}},
        {"an unread head between",
         {ts(0, k48), run(std::nullopt), ts(4, k48)},
         {{tool, 0}, {tool, 0}, {like, 0}}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(heads_to_ask(c.runs), c.expected);
    }
}

TEST(PlanRuns, FromWhatEachRunsHeadSays) {
    struct Case {
        std::string name;
        std::vector<RunSeen> seen;
        std::size_t segments;
        // What plan_runs makes of them: the shape, stretches and runs.
        struct {
            std::optional<media::AudioShape> shape;
            std::vector<std::size_t> stretches;
            std::vector<std::size_t> runs;
        } expected;
    };
    std::vector<RunSeen> alternating;
    std::vector<std::size_t> every;
    for (std::size_t r = 0; r < 300; ++r) {
        alternating.push_back(ts(r, r % 2 == 0 ? k48 : k44));
        every.push_back(r);
    }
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
        ASSERT_TRUE(planned) << planned.error().text();
        EXPECT_EQ(planned->shape, c.expected.shape);
        EXPECT_EQ(planned->stretches, c.expected.stretches);
        EXPECT_EQ(planned->runs, c.expected.runs);
    }
}

TEST(PlanRuns, ACodecChangeIsRefused) {
    struct Case {
        std::string name;
        std::vector<RunSeen> seen;
        std::string text;
    };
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
    const std::vector<std::uint64_t> sizes = {10, 20, 30, 40};
    using Spans = std::vector<media::ByteSpan>;
    struct Row {
        const char* name;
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
    EXPECT_EQ(piece_group_spans({}, std::vector<std::size_t>{0}, 0), Spans{});
}

// A track's runs found in its file: each from its first piece, or from
// within it where the clock jumps inside the piece, to the next run's
// start; none where the file is not the pieces' length or a run does not
// start after the one before.
TEST(RunSpans, EachRunFromWhereItStarts) {
    const std::vector<std::uint64_t> sizes = {10, 20, 30, 40};
    using Spans = std::vector<media::ByteSpan>;
    const auto runs = [](std::vector<std::size_t> firsts, std::vector<std::uint64_t> within) {
        TrackRuns out;
        out.runs = std::move(firsts);
        out.within = std::move(within);
        return out;
    };
    struct Row {
        const char* name;
        TrackRuns runs;
        std::uint64_t file;
        Spans expected;
    };
    const Row rows[] = {
        {"one run", runs({}, {}), 100, {{0, 100}}},
        {"at pieces", runs({0, 1, 3}, {}), 100, {{0, 10}, {10, 60}, {60, 100}}},
        {"one within a piece", runs({0, 1, 1}, {0, 0, 12}), 100, {{0, 10}, {10, 22}, {22, 100}}},
        {"two within one piece", runs({0, 2, 2}, {0, 4, 12}), 100, {{0, 34}, {34, 42}, {42, 100}}},
        {"a file of another length", runs({0, 2}, {}), 99, {}},
        {"within past its piece", runs({0, 1}, {0, 20}), 100, {}},
        {"within going back", runs({0, 2, 2}, {0, 12, 4}), 100, {}},
        {"a run past the pieces", runs({0, 4}, {}), 100, {}},
        {"not one each", runs({0, 1}, {0}), 100, {}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(run_spans(sizes, row.runs, row.file), row.expected) << row.name;
}

}  // namespace
}  // namespace rurov::download
