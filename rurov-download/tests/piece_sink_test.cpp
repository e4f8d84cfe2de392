// The piece sink of a stream run, driven directly: one row per branch of
// where a piece's bytes go (into place in the joining file, held in memory
// until their place is known, to a file of their own past the held bound)
// and of what is kept for the next run (at a beat, a whole piece behind a
// slower one, at a stop). Each row opens, puts, completes, beats and
// finishes as the fetch would, on the real file system watched by
// DiskWatch, with a manual clock, and states the files the work folder then
// holds, byte for byte, the records stored and the notes of the kept
// beginnings. Every record is checked when it is stored: the bytes it
// counts are lasting by then. The rows where files grow only at their end
// run on the FAT-like stand-in with every refusal of fusefat (it does not
// watch the syncs).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "disk_watch.hpp"
#include "fat_like_files.hpp"
#include "manual_clock.hpp"
#include "runner_paths.hpp"
#include "rurov/platform/files.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "rurov/testing/wait_for.hpp"
#include "stream_kept.hpp"
#include "stream_sink.hpp"

namespace rurov::download {
namespace {

using detail::kPieceChunkBytes;
using detail::kPieceSyncBeat;
using detail::PieceSink;

// The pieces of the one track every row joins: their lengths.
constexpr std::uint64_t kSizes[] = {1000, 1500, 800};
constexpr std::size_t kPieces = std::size(kSizes);

// Byte k of piece i.
char piece_byte(std::size_t i, std::uint64_t k) {
    return static_cast<char>('a' + i * 7 + k % 13 + k / 97);
}

// Where piece i starts in the joining file: after the whole pieces before it.
std::uint64_t base_of(std::size_t i) {
    std::uint64_t base = 0;
    for (std::size_t j = 0; j < i; ++j)
        base += kSizes[j];
    return base;
}

// One step of a row, as the fetch takes it.
struct Step {
    enum Kind { open, put, complete, beat, keep, finish, look } kind = open;
    std::size_t piece = 0;
    // open: the length the answer states (none: not known before its end);
    // put: how many of the piece's next bytes.
    std::optional<std::uint64_t> bytes = std::nullopt;
    bool complete_run = false;  // finish
};

Step open_piece(std::size_t i, std::optional<std::uint64_t> stated = std::nullopt) {
    return {Step::open, i, stated};
}
Step put(std::size_t i, std::uint64_t n) {
    return {Step::put, i, n};
}
Step complete(std::size_t i) {
    return {Step::complete, i};
}
// A second of the run has gone by, and the sink beats.
Step beat() {
    return {Step::beat};
}
// The attempt of piece i was stopped.
Step keep(std::size_t i) {
    return {Step::keep, i};
}
Step finish(bool complete_run) {
    return {Step::finish, 0, std::nullopt, complete_run};
}
// The files are checked against the row's `look`.
Step look() {
    return {Step::look};
}

// Bytes [from, to) of piece `piece`; a span of no piece (-1) is a hole
// nothing was written to, read as zeros.
struct Bytes {
    int piece = -1;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
};
Bytes hole(std::uint64_t from, std::uint64_t to) {
    return {-1, from, to};
}
Bytes whole(std::size_t i) {
    return {static_cast<int>(i), 0, kSizes[i]};
}
Bytes first(std::size_t i, std::uint64_t n) {
    return {static_cast<int>(i), 0, n};
}

// A file of the work folder by its part in the run: "joining" (the track's
// joining file), "part {i}" or "tmp {i}" (piece i's file, and its ".tmp").
using Files = std::map<std::string, std::vector<Bytes>>;

struct Record {
    std::uint64_t size = 0;
    bool done = false;
    bool operator==(const Record&) const = default;
};
void PrintTo(const Record& r, std::ostream* os) {
    *os << r.size << (r.done ? " done" : " kept");
}
// The last record stored of each piece.
using Records = std::map<std::size_t, Record>;

// A note of a kept beginning: "tmp", "joining {base}", or "joining {base}
// whole {length}".
using Notes = std::map<std::size_t, std::string>;

struct Row {
    const char* name = "";
    std::vector<Step> steps = {};
    Files files = {};
    Records records = {};
    Notes notes = {};
    std::size_t held_limit = detail::kHeldPieceBytes;
    // A step `look` checks the files at that moment against these.
    Files look = {};
    // The work folder's files grow only at their end (FAT through FUSE).
    bool grows_only_at_end = false;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

std::string text_of(const std::vector<Bytes>& spans) {
    std::string out;
    for (const Bytes& b : spans) {
        for (std::uint64_t k = b.from; k < b.to; ++k)
            out += b.piece < 0 ? '\0' : piece_byte(static_cast<std::size_t>(b.piece), k);
    }
    return out;
}

std::string note_text(const KeptNote& note) {
    if (!note.in_joining)
        return "tmp";
    std::string out = "joining " + (note.base ? std::to_string(*note.base) : std::string("?"));
    if (note.whole)
        out += " whole " + std::to_string(*note.whole);
    return out;
}

class PieceSinkTable : public ::testing::TestWithParam<Row> {
  protected:
    PieceSinkTable() {
        track_.extension = "ts";
        for (std::size_t i = 0; i < kPieces; ++i) {
            StreamSegment& s = segments_.emplace_back();
            s.url = "http://127.0.0.1/" + std::to_string(i);
        }
        testing::refuse_as_fusefat(fat_);
        for (std::size_t i = 0; i < kPieces; ++i) {
            StreamPiece& p = pieces_.emplace_back();
            p.path = part_path(dir_.path(), 0, i);
            p.track = &track_;
            p.segment = &segments_[i];
            p.number = static_cast<std::uint32_t>(i);
        }
    }

    std::filesystem::path joining() const { return track_joining_path(dir_.path(), 0, "ts"); }

    std::filesystem::path path_of(const std::string& name) const {
        if (name == "joining")
            return joining();
        const std::size_t i = std::stoul(name.substr(name.find(' ') + 1));
        return name.starts_with("tmp") ? piece_tmp_path(pieces_[i].path) : pieces_[i].path;
    }

    // Every file of the work folder but the notes, by its part in the run.
    Files::key_type name_of(const std::filesystem::path& path) const {
        if (path == joining())
            return "joining";
        for (std::size_t i = 0; i < kPieces; ++i) {
            if (path == pieces_[i].path)
                return "part " + std::to_string(i);
            if (path == piece_tmp_path(pieces_[i].path))
                return "tmp " + std::to_string(i);
        }
        return path.filename().string();  // the spill file, and anything unforeseen
    }

    std::map<std::string, std::string> folder() const {
        std::map<std::string, std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            if (entry.path() == kept_record_path(dir_.path(), 0))
                continue;
            auto text = platform::read_file_bounded(entry.path(), 1 << 20);
            out[name_of(entry.path())] = text ? *text : "(unreadable)";
        }
        return out;
    }

    static std::map<std::string, std::string> expected(const Files& files) {
        std::map<std::string, std::string> out;
        for (const auto& [name, spans] : files)
            out[name] = text_of(spans);
        return out;
    }

    Notes notes() const {
        Notes out;
        auto text = platform::read_file_bounded(kept_record_path(dir_.path(), 0), 1 << 20);
        if (!text)
            return out;
        for (const auto& [number, note] : parse_kept_records(*text))
            out[number] = note_text(note);
        return out;
    }

    // A record is stored only once the bytes it counts are lasting: in the
    // piece's file (and its move into the folder), its ".tmp" file, or its
    // place in the joining file.
    void check_lasting(std::size_t i, std::uint64_t size, bool done) {
        if (size == 0)
            return;
        const auto& part = pieces_[i].path;
        const auto tmp = piece_tmp_path(part);
        if (done && std::filesystem::exists(part)) {
            EXPECT_TRUE(watch_.lasting(part, 0, size, true)) << "piece " << i;
        } else if (!done && std::filesystem::exists(tmp)) {
            EXPECT_TRUE(watch_.lasting(tmp, 0, size)) << "piece " << i;
        } else {
            EXPECT_TRUE(watch_.lasting(joining(), base_of(i), base_of(i) + size)) << "piece " << i;
        }
    }

    testing::DiskWatch watch_;
    testing::FatLikeFiles fat_;
    testing::ManualClock clock_;
    rurov::testing::TempDir dir_;
    StreamTrack track_;
    std::vector<StreamSegment> segments_;
    std::vector<StreamPiece> pieces_;
};

TEST_P(PieceSinkTable, PutsEachPieceWhereItsBranchSaysAndRecordsWhatIsLasting) {
    const Row& row = GetParam();
    Records records;
    FileOps& files = row.grows_only_at_end ? static_cast<FileOps&>(fat_) : watch_;
    PieceSink sink(
        files, pieces_, true,
        [&](std::size_t index, std::uint64_t size, bool done) {
            if (!row.grows_only_at_end)
                check_lasting(index, size, done);
            records[index] = {size, done};
        },
        row.held_limit);
    sink.add_track(kPieces, joining());
    sink.set_track(0, 0, 0);
    std::vector<std::uint64_t> sent(kPieces, 0);
    // A beat before the first step: the next one, a second later, takes a
    // round.
    ASSERT_TRUE(sink.beat(clock_.now()));
    for (const Step& step : row.steps) {
        switch (step.kind) {
            case Step::open: {
                ASSERT_TRUE(sink.open(step.piece, step.bytes));
                // A strong entity tag: what the piece keeps may be continued.
                PieceVersion version;
                version.length = kSizes[step.piece];
                version.etag = "\"v" + std::to_string(step.piece) + "\"";
                sink.set_version(step.piece, version);
                break;
            }
            case Step::put: {
                ASSERT_LE(*step.bytes, kPieceChunkBytes);
                auto chunk = sink.take_chunk();
                for (std::uint64_t k = 0; k < *step.bytes; ++k)
                    chunk[k] = piece_byte(step.piece, sent[step.piece] + k);
                sent[step.piece] += *step.bytes;
                auto next = sink.put(step.piece, std::move(chunk), *step.bytes);
                ASSERT_TRUE(next);
                sink.give_chunk(std::move(*next));
                break;
            }
            case Step::complete:
                ASSERT_TRUE(sink.complete(step.piece));
                break;
            case Step::beat: {
                clock_.advance(kPieceSyncBeat);
                ASSERT_TRUE(sink.beat(clock_.now()));
                // The round's syncs run beside the transfers; its records
                // are stored once they returned.
                const auto next = clock_.now() + kPieceSyncBeat;
                ASSERT_TRUE(rurov::testing::wait_for([&] { return sink.round_due(next); }));
                break;
            }
            case Step::keep:
                sink.keep(step.piece);
                break;
            case Step::finish:
                ASSERT_TRUE(sink.finish(step.complete_run));
                break;
            case Step::look:
                EXPECT_EQ(folder(), expected(row.look)) << "at the look";
                break;
        }
    }
    EXPECT_EQ(folder(), expected(row.files));
    EXPECT_EQ(records, row.records);
    EXPECT_EQ(notes(), row.notes);
}

// The end of a row whose run completes: piece 2 comes after the others are
// joined, and the run finishes with the three pieces joined and recorded
// done.
std::vector<Step> to_the_end(std::vector<Step> steps) {
    for (Step step : {open_piece(2, 800), put(2, 800), complete(2), finish(true)})
        steps.push_back(step);
    return steps;
}
const Files kAllJoined = {{"joining", {whole(0), whole(1), whole(2)}}};
const Records kAllDone = {{0, {1000, true}}, {1, {1500, true}}, {2, {800, true}}};

const Row kRows[] = {
    {
        .name = "PlacedInTheJoiningFile",
        // Piece 1's place is known from piece 0's stated length: it is
        // written there, past the file's end, before piece 0 arrives.
        .steps = to_the_end({open_piece(0, 1000), open_piece(1, 1500), put(1, 1500), complete(1),
                             look(), put(0, 1000), complete(0)}),
        .files = kAllJoined,
        .records = kAllDone,
        .notes = {},
        .look = {{"joining", {hole(0, 1000), whole(1)}}},
    },
    {
        .name = "HeldUntilPlaced",
        // Piece 0 states no length: piece 1 waits in memory until piece 0
        // ends, then goes to its place.
        .steps = to_the_end({open_piece(0), open_piece(1, 1500), put(1, 1500), complete(1), look(),
                             put(0, 1000), complete(0)}),
        .files = kAllJoined,
        .records = kAllDone,
        .notes = {},
        .look = {{"joining", {}}},
    },
    {
        .name = "OverTheHeldBound",
        // The bound holds one chunk: piece 1's second chunk sends it to its
        // own file, moved onto its piece file when complete and copied in
        // at its turn (the piece file going once the joining file is
        // synced).
        .steps = to_the_end({open_piece(0), open_piece(1, 1500), put(1, 1000), put(1, 500),
                             complete(1), look(), put(0, 1000), complete(0)}),
        .files = kAllJoined,
        .records = kAllDone,
        .notes = {},
        .held_limit = kPieceChunkBytes,
        .look = {{"joining", {}}, {"part 1", {whole(1)}}},
    },
    {
        .name = "KeptAtABeatInPlace",
        // A piece still arriving in place has its lasting beginning
        // recorded at the beat, noted where it is.
        .steps = {open_piece(0, 1000), put(0, 600), beat()},
        .files = {{"joining", {first(0, 600)}}},
        .records = {{0, {600, false}}},
        .notes = {{0, "joining 0"}},
    },
    {
        .name = "KeptAtABeatFromMemory",
        // A piece waiting in memory at a beat goes to its own file first,
        // and keeps what it has there.
        .steps = {open_piece(0), open_piece(1, 1500), put(1, 700), beat()},
        .files = {{"joining", {}}, {"tmp 1", {first(1, 700)}}},
        .records = {{1, {700, false}}},
        .notes = {{1, "tmp"}},
    },
    {
        .name = "WholeBehindASlowerPiece",
        // Piece 1 is all in place while piece 0 still arrives: recorded at
        // the beat with all its bytes (not done: the joined front stays
        // where the done records say), noted with its place and length.
        .steps = {open_piece(0, 1000), open_piece(1, 1500), put(0, 400), put(1, 1500), complete(1),
                  beat()},
        .files = {{"joining", {first(0, 400), hole(400, 1000), whole(1)}}},
        .records = {{0, {400, false}}, {1, {1500, false}}},
        .notes = {{0, "joining 0"}, {1, "joining 1000 whole 1500"}},
    },
    {
        .name = "StopKeepsAndRecordsWhatItWrote",
        // Stopped half-way: the piece at the joined front keeps its bytes in
        // place; the one after it is copied out to its own file, and so is
        // the whole one that waits for both, onto its piece file (the next
        // run cuts the joining file back to its whole pieces).
        .steps = {open_piece(0, 1000), open_piece(1, 1500), open_piece(2, 800), put(0, 400),
                  put(1, 900), put(2, 800), complete(2), keep(0), keep(1), finish(false)},
        .files = {{"joining",
                   {first(0, 400), hole(400, 1000), first(1, 900), hole(1900, 2500), whole(2)}},
                  {"tmp 1", {first(1, 900)}},
                  {"part 2", {whole(2)}}},
        .records = {{0, {400, false}}, {1, {900, false}}, {2, {800, true}}},
        .notes = {{0, "joining 0"}, {1, "tmp"}},
    },
    {
        .name = "StopMovesAWholePieceOutOfMemory",
        // A whole piece waiting in memory when the run stops goes to its
        // piece file, recorded done.
        .steps = {open_piece(0), open_piece(1, 1500), put(1, 1500), complete(1), put(0, 300),
                  keep(0), finish(false)},
        .files = {{"joining", {first(0, 300)}}, {"part 1", {whole(1)}}},
        .records = {{0, {300, false}}, {1, {1500, true}}},
        .notes = {{0, "joining 0"}},
    },
    {
        .name = "InOrderWhereFilesGrowOnlyAtTheirEnd",
        // Piece 1's place lies past the joining file's end: it waits in
        // memory (nothing of it is kept at a beat) and goes in once piece 0
        // ends there; piece 2's place is the file's end by then.
        .steps = to_the_end({open_piece(0, 1000), open_piece(1, 1500), put(1, 1500), complete(1),
                             put(0, 400), beat(), look(), put(0, 600), complete(0)}),
        .files = kAllJoined,
        .records = kAllDone,
        .notes = {},
        .look = {{"joining", {first(0, 400)}}},
        .grows_only_at_end = true,
    },
    {
        .name = "SpilledPastTheHeldBoundWhereFilesGrowOnlyAtTheirEnd",
        // Past the bound a waiting piece goes to the one spill file, not a
        // file of its own, and from there to its place; the spill file goes
        // with the run.
        .steps = to_the_end({open_piece(0, 1000), open_piece(1, 1500), put(1, 1000), put(1, 500),
                             complete(1), look(), put(0, 1000), complete(0)}),
        .files = kAllJoined,
        .records = kAllDone,
        .notes = {},
        .held_limit = kPieceChunkBytes,
        .look = {{"joining", {}}, {std::string(detail::kSpillFileName), {whole(1)}}},
        .grows_only_at_end = true,
    },
    {
        .name = "TheSpillFileIsWrittenOverOnceNothingWaitsThere",
        // Piece 1 goes to the spill file behind piece 0 and out of it when
        // piece 0 ends; piece 2 then spills behind piece 1 from the file's
        // start, over piece 1's old bytes.
        .steps = {open_piece(0, 1000), open_piece(1, 1500), put(1, 1000), put(1, 200), put(0, 1000),
                  complete(0), open_piece(2, 800), put(2, 400), put(2, 400), complete(2), look(),
                  put(1, 300), complete(1), finish(true)},
        .files = kAllJoined,
        .records = kAllDone,
        .notes = {},
        .held_limit = kPieceChunkBytes,
        .look = {{"joining", {whole(0), first(1, 1200)}},
                 {std::string(detail::kSpillFileName), {whole(2), {1, 800, 1200}}}},
        .grows_only_at_end = true,
    },
};

INSTANTIATE_TEST_SUITE_P(Branches, PieceSinkTable, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rurov::download
