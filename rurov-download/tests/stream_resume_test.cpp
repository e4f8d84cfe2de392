// The resume of a stream run. Its plan, as a table of what a last run may
// have left and what this run makes of it, without a server; the record
// file of the kept notes; and runs resumed from what a stopped one kept,
// against a paced server on 127.0.0.1: kept bytes go on only under the key
// and IV that decrypted them, and only after an answer that is the same
// version of the piece; any other answer has the piece start over, so the
// track always ends as the server's bytes.

#include <gtest/gtest.h>

#include <charconv>
#include <mutex>
#include <set>
#include <thread>

#include "disk_watch.hpp"
#include "runner_paths.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "rurov/testing/wait_for.hpp"
#include "stream_fetch.hpp"
#include "stream_fixture.hpp"
#include "stream_kept.hpp"
#include "stream_resume.hpp"

namespace rurov::download {
namespace {

using namespace std::chrono_literals;
using stream_testing::read_file;

using Key = std::array<std::uint8_t, 16>;
constexpr Key kRightKey = {0x61, 0x0f, 0x42, 0x9c, 0x11, 0xe0, 0x7a, 0x35,
                           0xc8, 0x06, 0x5b, 0xd2, 0x93, 0x2e, 0x44, 0xf1};
constexpr Key kWrongKey = {0x0d, 0x77, 0x3a, 0x58, 0xb6, 0x21, 0x9e, 0xc4,
                           0x05, 0x6f, 0xe2, 0x18, 0x7b, 0xa9, 0x30, 0x5c};

std::string media_bytes(std::size_t size, int seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(seed * 31 + i % 241 + i / 3001);
    return s;
}

// Two tracks in "/w": track 0 of four clear pieces, track 1 of two AES-128
// pieces with an IV of each one's own.
class ResumePlanTable : public ::testing::Test {
  protected:
    ResumePlanTable() {
        tracks_[0].extension = "ts";
        tracks_[1].extension = "ts";
        for (int k = 0; k < 4; ++k)
            tracks_[0].media_segments.push_back({"http://h/" + std::to_string(k), {}, {}});
        for (int k = 0; k < 2; ++k) {
            StreamKey key{"http://h/key", {}};
            key.iv[15] = static_cast<std::uint8_t>(k + 1);
            tracks_[1].media_segments.push_back({"http://h/a" + std::to_string(k), {}, key});
        }
        for (std::uint32_t t = 0; t < 2; ++t) {
            for (std::uint32_t k = 0; k < tracks_[t].piece_count(); ++k) {
                pieces_.push_back({part_path("/w", t, k), &tracks_[t],
                                   &tracks_[t].media_segments[k], t * kTrackStride + k, false});
            }
        }
    }

    // Nothing left but the records of these very pieces.
    LeftBehind nothing_left() const {
        LeftBehind left;
        left.records = fresh_segment_records(pieces_);
        left.pieces.resize(pieces_.size());
        left.tracks.resize(2);
        return left;
    }

    StreamResumePlan plan(const LeftBehind& left, bool join_as_done = true) const {
        return plan_stream_resume(left, pieces_, counts_, join_as_done);
    }

    StreamTrack tracks_[2];
    std::vector<StreamPiece> pieces_;
    const std::vector<std::uint64_t> counts_ = {4, 2};
};

// A whole piece whose record says done with `size` bytes: in its piece file,
// or (without it) appended to the joining file.
void whole(LeftBehind& left, std::size_t i, std::uint64_t size, bool with_file = true) {
    left.records[i].done = true;
    left.records[i].bytes_done = size;
    if (with_file)
        left.pieces[i].file_size = size;
}

// A beginning of `bytes` whose record and note say so.
void kept(LeftBehind& left, std::size_t i, std::uint64_t bytes, KeptNote note) {
    left.records[i].bytes_done = bytes;
    left.pieces[i].note = std::move(note);
}

KeptNote in_tmp(PieceVersion version = {std::uint64_t{900}, "\"e\"", "", std::nullopt}) {
    return {false, std::nullopt, std::move(version)};
}

KeptNote in_joining(std::optional<std::uint64_t> base) {
    return {true, base, {std::uint64_t{900}, "\"e\"", "", std::nullopt}};
}

// A note of a piece all there in the joining file, `size` bytes at `base`,
// of a resource of `length` bytes (the piece's own by default).
KeptNote whole_in_place(std::uint64_t base, std::uint64_t size,
                        std::optional<std::uint64_t> length = std::nullopt) {
    KeptNote note = in_joining(base);
    note.whole = size;
    note.version.length = length ? length : size;
    return note;
}

// What the run makes of a piece that a note says is whole: its record
// says done once the plan is applied.
PieceResume settled(std::uint64_t size) {
    PieceResume p = PieceResume::complete(size);
    p.settle = true;
    return p;
}

// What the run makes of a piece that keeps `bytes` from `from`.
PieceResume keeps(std::uint64_t bytes, KeptFrom from, KeptNote note, bool trim = false) {
    PieceResume p;
    p.kept = bytes;
    p.from = from;
    p.note = std::move(note);
    p.trim = trim;
    return p;
}

TEST_F(ResumePlanTable, EveryPieceAndTrackAfterWhatTheLastRunLeft) {
    const std::string digest(64, 'a');
    PieceVersion aes = {std::uint64_t{900}, "\"e\"", digest, std::array<std::uint8_t, 16>{}};
    aes.iv->at(15) = 1;  // piece 4's
    PieceVersion other_iv = aes;
    other_iv.iv->at(15) = 9;
    // Whole in place at the start of track 1's joining file: a piece of 896
    // bytes before its decryption, `size` after it.
    PieceVersion aes_896 = aes;
    aes_896.length = 896;
    const auto aes_whole = [&](std::uint64_t size) { return KeptNote{true, 0, aes_896, size}; };
    PieceVersion no_key = aes;  // an older run's note
    no_key.key_digest.clear();
    no_key.iv.reset();

    struct Row {
        std::string name;
        std::function<void(LeftBehind&)> left;
        std::size_t piece;  // the piece whose plan is checked
        PieceResume expected;
        TrackResume track;        // track 0's
        std::size_t fetched = 6;  // pieces in the queue
        bool join_as_done = true;
        bool afresh = false;  // the records describe other pieces
    };
    const auto track = [](std::optional<std::uint64_t> cut, std::size_t first_missing,
                          std::uint64_t whole_bytes, std::vector<JoiningMove> moves = {}) {
        TrackResume t;
        t.cut_to = cut;
        t.first_missing = first_missing;
        t.whole_bytes = whole_bytes;
        t.moves = std::move(moves);
        return t;
    };
    // Pieces 0 and 1 (100 and 200 bytes) appended to the joining file.
    const auto joined_two = [](LeftBehind& left, std::uint64_t joining_size) {
        whole(left, 0, 100, false);
        whole(left, 1, 200, false);
        left.tracks[0].joining_size = joining_size;
    };
    // Piece 2 keeps 300 bytes in its own file, which has these sizes.
    const auto own_files = [](std::optional<std::uint64_t> tmp, std::optional<std::uint64_t> file) {
        return [=](LeftBehind& l) {
            kept(l, 2, 300, in_tmp());
            l.pieces[2].tmp_size = tmp;
            l.pieces[2].file_size = file;
        };
    };
    // Recorded done, but in a joining file that goes: its record says so no
    // more.
    PieceResume removed_with_joining;
    removed_with_joining.forget = true;
    PieceResume stale;  // its file is deleted once it is appended
    stale.stale = true;
    PieceResume stale_done = stale;  // and its record that says done is reset
    stale_done.forget = true;
    TrackResume removed = track(std::nullopt, 0, 0);
    removed.remove_joining = true;
    TrackResume joined = track(std::nullopt, 4, 0);
    joined.joined = true;

    const std::vector<Row> rows = {
        {"nothing left", [](LeftBehind&) {}, 0, {}, track(std::nullopt, 0, 0)},
        {"a whole piece in its file", [](LeftBehind& l) { whole(l, 2, 300); }, 2,
         PieceResume::complete(300), track(std::nullopt, 0, 0), 5},
        {"a done piece whose file is shorter",
         [](LeftBehind& l) {
             whole(l, 2, 300);
             l.pieces[2].file_size = 299;
         },
         2, stale_done, track(std::nullopt, 0, 0)},
        {"a changed piece list",
         [](LeftBehind& l) {
             whole(l, 2, 300);
             l.records.pop_back();
         },
         2, stale, track(std::nullopt, 0, 0), 6, true, true},
        {"a beginning in its .tmp", own_files(300, {}), 2, keeps(300, KeptFrom::tmp, in_tmp()),
         track(std::nullopt, 0, 0)},
        {"a longer .tmp is cut to the record", own_files(512, {}), 2,
         keeps(300, KeptFrom::tmp, in_tmp(), true), track(std::nullopt, 0, 0)},
        {"a short .tmp keeps nothing", own_files(200, {}), 2, PieceResume::forgotten(),
         track(std::nullopt, 0, 0)},
        {"a piece moved into its piece file before its record said done", own_files({}, 900), 2,
         keeps(300, KeptFrom::piece_file, in_tmp(), true), track(std::nullopt, 0, 0)},
        {"a beginning without a note keeps nothing",
         [](LeftBehind& l) {
             l.records[2].bytes_done = 300;
             l.pieces[2].tmp_size = 300;
         },
         2, PieceResume::forgotten(), track(std::nullopt, 0, 0)},
        {"an interrupted join is cut to its whole pieces",
         [&](LeftBehind& l) { joined_two(l, 450); }, 1, PieceResume::complete(200),
         track(300, 2, 300), 4},
        {"a joining file shorter than its whole pieces goes",
         [&](LeftBehind& l) { joined_two(l, 250); }, 1, removed_with_joining, removed},
        {"an older run's joining note, right after the whole pieces",
         [&](LeftBehind& l) {
             joined_two(l, 350);
             kept(l, 2, 50, in_joining(std::nullopt));
         },
         2, keeps(50, KeptFrom::joining, in_joining(300)), track(350, 2, 300), 4},
        {"an older run's joining note further on keeps nothing",
         [&](LeftBehind& l) {
             joined_two(l, 900);
             kept(l, 3, 50, in_joining(std::nullopt));
         },
         3, PieceResume::forgotten(), track(300, 2, 300), 4},
        {"an offset inside the joining file is taken out into the .tmp",
         [&](LeftBehind& l) {
             joined_two(l, 800);
             kept(l, 3, 40, in_joining(700));
         },
         3, keeps(40, KeptFrom::joining, in_tmp()), track(300, 2, 300, {{3, 700, 40}}), 4},
        {"a whole piece noted right after the joined ones is joined too",
         [&](LeftBehind& l) {
             joined_two(l, 800);
             kept(l, 2, 300, whole_in_place(300, 300));
         },
         2, settled(300), track(600, 3, 600), 3},
        {"a whole piece noted behind a slower one goes to its piece file",
         [&](LeftBehind& l) {
             joined_two(l, 1000);
             kept(l, 2, 40, in_joining(300));
             kept(l, 3, 400, whole_in_place(600, 400));
         },
         3, settled(400), track(340, 2, 300, {{3, 600, 400, true}}), 3},
        {"a whole piece whose record keeps less is that beginning",
         [&](LeftBehind& l) {
             joined_two(l, 1000);
             kept(l, 3, 100, whole_in_place(600, 400));
         },
         3, keeps(100, KeptFrom::joining, in_tmp({std::uint64_t{400}, "\"e\"", "", std::nullopt})),
         track(300, 2, 300, {{3, 600, 100}}), 4},
        {"a whole note short of its piece's length is the beginning it was",
         [&](LeftBehind& l) {
             joined_two(l, 1000);
             kept(l, 2, 300, whole_in_place(300, 300, 900));
         },
         2, keeps(300, KeptFrom::joining, in_joining(300)), track(600, 2, 300), 4},
        {"a whole note of a piece of no stated length is a beginning",
         [&](LeftBehind& l) {
             joined_two(l, 1000);
             KeptNote note = whole_in_place(300, 300);
             note.version.length.reset();
             kept(l, 2, 300, note);
         },
         2,
         keeps(300, KeptFrom::joining,
               {true, std::uint64_t{300}, {std::nullopt, "\"e\"", "", std::nullopt}}),
         track(600, 2, 300), 4},
        {"an AES-128 piece whole in place, less its padding",
         [&](LeftBehind& l) {
             l.tracks[1].joining_size = 1000;
             kept(l, 4, 890, aes_whole(890));
         },
         4, settled(890), track(std::nullopt, 0, 0), 5},
        {"an AES-128 piece whole in place but for more than a block is a beginning",
         [&](LeftBehind& l) {
             l.tracks[1].joining_size = 1000;
             kept(l, 4, 879, aes_whole(879));
         },
         4, keeps(879, KeptFrom::joining, {true, 0, aes_896}), track(std::nullopt, 0, 0)},
        {"kept bytes claimed by two pieces keep nothing",
         [&](LeftBehind& l) {
             joined_two(l, 1000);
             kept(l, 2, 300, whole_in_place(400, 300));
             kept(l, 3, 100, in_joining(650));
         },
         3, PieceResume::forgotten(), track(300, 2, 300), 4},
        {"an offset past the joining file keeps nothing",
         [&](LeftBehind& l) {
             joined_two(l, 800);
             kept(l, 3, 40, in_joining(790));
         },
         3, PieceResume::forgotten(), track(300, 2, 300), 4},
        {"without appending a joining file holds no beginning",
         [&](LeftBehind& l) {
             joined_two(l, 350);
             kept(l, 2, 50, in_joining(300));
         },
         2, PieceResume::forgotten(), track(300, 2, 300), 4, false},
        {"where a file grows only at its end, the joining file starts over",
         [&](LeftBehind& l) {
             joined_two(l, 350);
             kept(l, 2, 50, in_joining(300));
             l.grows_only_at_end = true;
         },
         2, PieceResume::forgotten(), removed},
        {"where a file grows only at its end, a .tmp beginning starts over",
         [&](LeftBehind& l) {
             own_files(300, {})(l);
             l.grows_only_at_end = true;
         },
         2, PieceResume::forgotten(), track(std::nullopt, 0, 0)},
        {"where a file grows only at its end, a whole piece file stays",
         [&](LeftBehind& l) {
             whole(l, 3, 400);
             l.grows_only_at_end = true;
         },
         3, PieceResume::complete(400), track(std::nullopt, 0, 0), 5},
        {"a track file makes every piece of its track whole",
         [](LeftBehind& l) { l.tracks[0].joined = true; }, 3, PieceResume::complete(0), joined, 2},
        {"an AES-128 beginning under its IV (its key is checked as it comes)",
         [&](LeftBehind& l) {
             kept(l, 4, 64, in_tmp(aes));
             l.pieces[4].tmp_size = 64;
         },
         4, keeps(64, KeptFrom::tmp, in_tmp(aes)), track(std::nullopt, 0, 0)},
        {"an AES-128 beginning under another IV keeps nothing",
         [&](LeftBehind& l) {
             kept(l, 4, 64, in_tmp(other_iv));
             l.pieces[4].tmp_size = 64;
         },
         4, PieceResume::forgotten(), track(std::nullopt, 0, 0)},
        {"an AES-128 beginning that names no key keeps nothing",
         [&](LeftBehind& l) {
             kept(l, 4, 64, in_tmp(no_key));
             l.pieces[4].tmp_size = 64;
         },
         4, PieceResume::forgotten(), track(std::nullopt, 0, 0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LeftBehind left = nothing_left();
        row.left(left);
        const StreamResumePlan got = plan(left, row.join_as_done);
        EXPECT_EQ(got.afresh, row.afresh);
        EXPECT_EQ(got.pieces[row.piece], row.expected);
        EXPECT_EQ(got.tracks[0], row.track);
        EXPECT_EQ(got.queue.size(), row.fetched);
        for (const std::size_t i : got.queue)
            EXPECT_FALSE(got.pieces[i].whole) << i;
    }
}

// The pieces that are fetched go in fetch order, the whole ones left out;
// a piece file that is not whole is deleted once its piece is appended.
TEST_F(ResumePlanTable, TheQueueKeepsTheFetchOrder) {
    LeftBehind left = nothing_left();
    whole(left, 1, 10);
    left.pieces[2].file_size = 5;  // not recorded done
    const StreamResumePlan got = plan(left);
    EXPECT_EQ(got.queue, (std::vector<std::size_t>{0, 4, 2, 5, 3}));
    EXPECT_TRUE(got.pieces[2].stale);
    EXPECT_FALSE(plan(left, false).pieces[2].stale);
}

// Answers to a request for the rest of a piece, kept 1000 bytes into a
// resource of 4000 with the entity tag "e".
TEST(ResumedAnswerTable, AnAnswerGoesOnOnlyAfterTheKeptVersion) {
    const PieceVersion kept = {std::uint64_t{4000}, "\"e\"", "", std::nullopt};
    struct Row {
        std::string name;
        ResumedHead head;
        bool ranged_piece;
        bool starts_at_zero;
        ResumedAnswer expected;
    };
    const auto head = [](std::uint16_t status, bool content_range, bool at_asked,
                         std::optional<std::uint64_t> last, std::optional<std::uint64_t> length,
                         std::string validator) {
        return ResumedHead{status, content_range, at_asked, last,
                           PieceVersion{length, std::move(validator), "", std::nullopt}};
    };
    using enum ResumedAnswer;
    const std::vector<Row> rows = {
        {"the rest of the same version", head(206, true, true, 3999, 4000, "\"e\""), false, true,
         go_on},
        {"a 206 that dropped the validator", head(206, true, true, 3999, 4000, ""), false, true,
         start_over},
        {"a 206 of another validator", head(206, true, true, 3999, 4000, "\"f\""), false, true,
         start_over},
        {"a 206 of another length", head(206, true, true, 4999, 5000, "\"e\""), false, true,
         start_over},
        {"a 206 of no stated length", head(206, true, true, 3999, std::nullopt, "\"e\""), false,
         true, start_over},
        {"a 206 that stops before the resource ends", head(206, true, true, 2999, 4000, "\"e\""),
         false, true, start_over},
        {"a 206 that stops before the end of a byte range",
         head(206, true, true, 2999, 4000, "\"e\""), true, true, go_on},
        {"a 206 elsewhere", head(206, true, false, 3999, 4000, "\"e\""), false, true, start_over},
        {"a 200 with only the rest", head(200, false, false, std::nullopt, 3000, "\"e\""), false,
         true, start_over},
        {"a 200 of no stated length", head(200, false, false, std::nullopt, std::nullopt, "\"e\""),
         false, true, start_over},
        {"a 200 of the whole kept version", head(200, false, false, std::nullopt, 4000, "\"e\""),
         false, true, whole},
        {"a 200 of another validator", head(200, false, false, std::nullopt, 4000, "\"f\""), false,
         true, start_over},
        {"a 200 for a byte range further in", head(200, false, false, std::nullopt, 4000, "\"e\""),
         true, false, start_over},
        {"a 200 that states a range", head(200, true, true, 3999, 4000, "\"e\""), false, true,
         start_over},
        {"416", head(416, false, false, std::nullopt, std::nullopt, ""), false, true, start_over},
        {"404", head(404, false, false, std::nullopt, std::nullopt, ""), false, true, refused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(judge_resumed_answer(kept, row.head, row.ranged_piece, row.starts_at_zero),
                  row.expected);
    }
    // Only the kept version is asked for: by a strong entity tag or a date.
    EXPECT_EQ(if_range_value(kept), "\"e\"");
    EXPECT_EQ(if_range_value({std::nullopt, "W/\"e\"", "", std::nullopt}), "");
    // A weak entity tag with a date asks with the date; with none, nothing
    // may be continued.
    EXPECT_EQ(if_range_value({std::nullopt, "W/\"e\"", "", std::nullopt, "Mon"}), "Mon");
    EXPECT_FALSE(continuable({std::nullopt, "W/\"e\"", "", std::nullopt}));
    EXPECT_FALSE(continuable({}));
    // A date that changed is a change, also under the same entity tag.
    EXPECT_TRUE(version_changed({std::nullopt, "\"e\"", "", std::nullopt, "Mon"},
                                {std::nullopt, "\"e\"", "", std::nullopt, "Tue"}));
    EXPECT_EQ(if_range_value({std::nullopt, "Tue, 15 Dec 2026 10:00:00 GMT", "", std::nullopt}),
              "Tue, 15 Dec 2026 10:00:00 GMT");
    // Bytes made under another key are not continued.
    const std::array<std::uint8_t, 16> iv{};
    EXPECT_TRUE(made_alike({std::nullopt, "", key_digest({1}), iv},
                           {std::nullopt, "x", key_digest({1}), iv}));
    EXPECT_FALSE(made_alike({std::nullopt, "", key_digest({1}), iv},
                            {std::nullopt, "", key_digest({2}), iv}));
    EXPECT_FALSE(
        made_alike({std::nullopt, "", "", std::nullopt}, {std::nullopt, "", key_digest({1}), iv}));
}

// The notes of a track go to its one record file and come back from it;
// an older run's note beside a piece is read where the file names none.
TEST_F(ResumePlanTable, TheNotesOfATrackLiveInItsRecordFile) {
    rurov::testing::TempDir dir;
    for (auto& p : pieces_)
        p.path = dir / p.path.filename();
    PieceVersion aes = {std::uint64_t{900}, "\"e\" with spaces\tand a tab", key_digest({7}),
                        std::array<std::uint8_t, 16>{}};
    aes.iv->at(0) = 0xab;
    {
        KeptRecords notes(*system_file_ops(), pieces_);
        notes.set(0, in_tmp());
        notes.set(1, in_joining(1234));
        notes.set(4, in_tmp(aes));
        notes.set(3, in_tmp(), true);  // the file holds it already
        auto written = notes.write_changed();
        ASSERT_TRUE(written);
        EXPECT_EQ(written->size(), 2u) << "one file per track";
        notes.clear(1);
        written = notes.write_changed();
        ASSERT_TRUE(written);
        EXPECT_EQ(written->size(), 1u) << "only the track that changed";
        EXPECT_TRUE(notes.write_changed()->empty());
    }
    EXPECT_TRUE(std::filesystem::exists(kept_record_path(dir.path(), 0)));
    stream_testing::write_file(legacy_note_path(pieces_[2].path), "joining 300\n900\n\"e\"");
    stream_testing::write_file(legacy_note_path(pieces_[1].path), "tmp\n900\n\"old\"");
    const auto notes = read_kept_notes(pieces_, {false, false, true, false, false, false});
    ASSERT_EQ(notes.size(), 6u);
    EXPECT_EQ(notes[0], in_tmp());
    EXPECT_EQ(notes[1], std::nullopt) << "an older note is read only where asked";
    EXPECT_EQ(notes[2], in_joining(300));
    EXPECT_EQ(notes[3], in_tmp());
    EXPECT_EQ(notes[4], in_tmp(aes));
    EXPECT_EQ(notes[5], std::nullopt);

    // A line cut short, or of another form, names nothing; so does another file.
    const std::string text = format_kept_records({{7, in_tmp()}, {9, in_joining(5)}});
    EXPECT_EQ(parse_kept_records(text).size(), 2u);
    EXPECT_EQ(parse_kept_records(text.substr(0, text.size() - 1)).size(), 1u);
    EXPECT_TRUE(parse_kept_records("something else\n7 tmp - - - \n").empty());
    EXPECT_EQ(parse_kept_records("rurov-kept 1\n7 nowhere - - - \n8 tmp - - - x\n").size(), 1u);
    EXPECT_EQ(parse_legacy_note("joining\n\n"), (KeptNote{true, std::nullopt, {}}));
    EXPECT_EQ(parse_legacy_note("joining x\n1\n"), std::nullopt);

    // A whole piece in place reads back; one without its length names nothing.
    KeptNote whole = in_joining(5);
    whole.whole = 70;
    EXPECT_EQ(parse_kept_records(format_kept_records({{7, whole}})).at(7), whole);
    EXPECT_TRUE(parse_kept_records("rurov-kept 1\n7 whole:5 - - - \n").empty());
    EXPECT_TRUE(parse_kept_records("rurov-kept 1\n7 whole:5:0 - - - \n").empty());
    // Both validators are kept; a note of the first form gives one, an
    // entity tag or else a date.
    KeptNote dated = in_tmp(
        {std::uint64_t{900}, "W/\"e 1%\"", "", std::nullopt, "Tue, 15 Dec 2026 10:00:00 GMT"});
    EXPECT_EQ(parse_kept_records(format_kept_records({{7, dated}})).at(7), dated);
    EXPECT_EQ(
        parse_kept_records("rurov-kept 1\n7 tmp 900 - - Tue, 15 Dec 2026 10:00:00 GMT\n")
            .at(7)
            .version,
        (PieceVersion{std::uint64_t{900}, "", "", std::nullopt, "Tue, 15 Dec 2026 10:00:00 GMT"}));
    EXPECT_EQ(parse_legacy_note("tmp\n900\nW/\"x\"")->version.etag, "W/\"x\"");
    // A validator that holds a control character (an escaped line break, a
    // tab's neighbours) was stated by no answer: the note names nothing.
    for (const std::string_view bad : {"\"ab%0D%0Ac\"", "\"a%0Ab\"", "\"a%00b\"", "\"a%7Fb\""}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(parse_kept_records("rurov-kept 2\n7 tmp 900 - - " + std::string(bad) +
                                       " \n8 tmp 900 - - \"ok\" \n")
                        .count(7) == 0);
    }
    EXPECT_EQ(parse_kept_records("rurov-kept 2\n7 tmp 900 - - - Tue, 15 Dec\r\n").size(), 0u);
    EXPECT_EQ(parse_kept_records("rurov-kept 1\n7 tmp 900 - - \"e\"\r\n").size(), 0u);
    EXPECT_EQ(parse_legacy_note("tmp\n900\n\"e\"\r"), std::nullopt);
    EXPECT_EQ(parse_legacy_note("tmp\n900\n\"e\x1b\""), std::nullopt);
    // A piece named twice keeps neither note.
    EXPECT_EQ(parse_kept_records("rurov-kept 1\n7 tmp - - - \n8 tmp - - - \n7 tmp - - - \n").size(),
              1u);
}

class ResumedPieceTest : public stream_testing::StreamTest {
  protected:
    // How the server answers a request with a Range header.
    enum class Answer {
        same,                // 206 with the rest, the first answer's validators beside it
        rest_as_200,         // 200 with only the rest, no Content-Range, of no stated length
        without_validators,  // 206 with the rest, no ETag or Last-Modified
    };

    void SetUp() override {
        StreamTest::SetUp();
        // The key is served as it is, from the server's own files.
        stream_testing::serve_bodies(
            server_, bodies_,
            [this](const httplib::Request& req, httplib::Response& res,
                   std::shared_ptr<const std::string> body) { answer(req, res, std::move(body)); });
        context_.connections = 2;
    }

    // A piece's answer: with the validators "v1" unless `answer_` drops
    // them, a request with a Range header answered as `answer_` says.
    void answer(const httplib::Request& req, httplib::Response& res,
                std::shared_ptr<const std::string> body) {
        const Answer answer = req.has_header("Range") ? answer_.load() : Answer::same;
        if (req.has_header("Range")) {
            std::lock_guard lock(mutex_);
            if_ranges_.push_back(req.get_header_value("If-Range"));
        }
        if (answer != Answer::without_validators) {
            std::lock_guard lock(mutex_);
            if (!etag_.empty())
                res.set_header("ETag", etag_);
            if (!date_.empty())
                res.set_header("Last-Modified", date_);
        }
        if (answer == Answer::rest_as_200 && req.ranges.size() == 1) {
            const auto from = static_cast<std::size_t>(req.ranges[0].first);
            res.status = 200;
            res.set_chunked_content_provider(
                "application/octet-stream",
                [body, from](std::size_t offset, httplib::DataSink& sink) {
                    if (from + offset >= body->size()) {
                        sink.done();
                        return true;
                    }
                    return sink.write(
                        body->data() + from + offset,
                        std::min<std::size_t>(8 * 1024, body->size() - from - offset));
                });
            return;
        }
        int number = -1;
        if (req.path.starts_with("/s"))
            std::from_chars(req.path.data() + 2, req.path.data() + req.path.size(), number);
        const bool slow = slow_from_ >= 0 && number >= slow_from_;
        stream_testing::serve_paced(req, res, std::move(body), 8 * 1024, slow ? 100ms : 10ms,
                                    stream_testing::RangeAnswer::partial, sent_, false);
    }

    // One track of `count` pieces of `size` bytes as "/s{i}.ts" (`seed`
    // tells their bytes from another version's); AES-128 with kRightKey and
    // an IV of each piece's own when `aes`. The key at "/key" is `served`.
    std::vector<StreamTrack> serve(int count, std::size_t size, bool aes, int seed = 1) {
        StreamTrack track;
        track.extension = "ts";
        plain_.clear();
        for (int i = 0; i < count; ++i) {
            const std::string path = "/s" + std::to_string(i) + ".ts";
            std::string bytes = media_bytes(size, seed + i);
            plain_ += bytes;
            StreamSegment segment{server_.url(path), std::nullopt, std::nullopt};
            if (aes) {
                segment.key = StreamKey{server_.url("/key"), {}};
                segment.key->iv[0] = static_cast<std::uint8_t>(0x40 + i);
                bytes = stream_testing::aes128_cbc_encrypt(bytes, kRightKey, segment.key->iv);
            }
            bodies_.put(path, std::move(bytes));
            track.media_segments.push_back(std::move(segment));
        }
        return {track};
    }
    void serve_key(const Key& key) {
        server_.put("/key", std::string(reinterpret_cast<const char*>(key.data()), key.size()));
    }

    // One run on a fresh token and log, stopped once `reached` holds (never
    // stopped without one).
    Status<DownloadError> run(const std::vector<StreamTrack>& tracks,
                              const std::function<bool()>& reached = nullptr) {
        new_token();
        server_.clear_log();
        {
            std::lock_guard lock(mutex_);
            if_ranges_.clear();
        }
        std::optional<Status<DownloadError>> result;
        {
            std::jthread runner([&] {
                result = download_stream(context_, tracks, work(), *system_file_ops(), true);
            });
            if (reached) {
                EXPECT_TRUE(rurov::testing::wait_for(reached, 20s));
                stop_.request_stop();
            }
        }
        // What the stop left on its way is sent before the next run counts.
        EXPECT_TRUE(stream_testing::wait_until_quiet(*sent_));
        return *result;
    }

    // Stops the run once `bytes` of its pieces have arrived, none whole.
    void stop_half_way(const std::vector<StreamTrack>& tracks, std::uint64_t bytes) {
        auto stopped = run(tracks, [&] {
            return context_.progress->bytes_done.load() >= bytes &&
                   context_.progress->parts_done.load() == 0;
        });
        ASSERT_FALSE(stopped);
        ASSERT_EQ(stopped.error(), DownloadError::stopped());
        ASSERT_GT(kept(), 0u) << "the stop kept no beginning";
    }

    // The bytes the records keep of pieces not done.
    std::uint64_t kept() {
        std::uint64_t sum = 0;
        for (const auto& r : store_->segments("t1").value_or(std::vector<core::SegmentRecord>{}))
            sum += r.done ? 0 : r.bytes_done;
        return sum;
    }

    std::filesystem::path joining() const { return track_joining_path(work(), 0, "ts"); }

    // The Range header of this run's first request for `path`; "none" when
    // it was not asked for.
    std::string first_range(const std::string& path) {
        const auto paths = server_.log();
        const auto ranges = server_.range_log();
        const auto at = std::find(paths.begin(), paths.end(), path);
        return at == paths.end() ? "none" : ranges[static_cast<std::size_t>(at - paths.begin())];
    }

    std::vector<std::string> if_ranges() {
        std::lock_guard lock(mutex_);
        return if_ranges_;
    }

    std::string plain_;
    std::atomic<Answer> answer_{Answer::same};
    // Pieces from this number on come ten times slower; none when negative.
    std::atomic<int> slow_from_{-1};
    std::mutex mutex_;
    std::vector<std::string> if_ranges_;  // of each request with a Range header
    // The validators the pieces are served with ("" for none).
    std::string etag_ = "\"v1\"";
    std::string date_ = "Tue, 15 Dec 2026 10:00:00 GMT";
    stream_testing::Bodies bodies_;
    std::shared_ptr<std::atomic<std::uint64_t>> sent_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    stream_testing::MediaServer server_;  // last: stops before what it serves goes
};

// The right key, stopped half-way; a run that is served another 16-byte key,
// stopped half-way; the right key again: the track is the server's bytes.
// Kept plaintext is only ever continued under the key and IV that made it.
TEST_F(ResumedPieceTest, AKeyThatChangedBetweenRunsKeepsNoWrongByte) {
    const auto tracks = serve(4, 300 * 1024 + 5, true);
    serve_key(kRightKey);
    ASSERT_NO_FATAL_FAILURE(stop_half_way(tracks, 300 * 1024));

    serve_key(kWrongKey);
    auto stopped = run(tracks, [&] { return sent_->load() >= 240 * 1024; });
    ASSERT_FALSE(stopped);
    ASSERT_EQ(stopped.error(), DownloadError::stopped());

    serve_key(kRightKey);
    auto done = run(tracks);
    ASSERT_TRUE(done) << to_string(done.error());
    EXPECT_TRUE(read_file(joining()) == plain_) << "the track differs from the server's bytes";
}

// A piece whose bytes do not decrypt (its padding is wrong) keeps nothing:
// no record of a beginning, so the next run asks for it whole.
TEST_F(ResumedPieceTest, APieceThatDoesNotDecryptKeepsNothing) {
    context_.connections = 1;
    const auto tracks = serve(1, 2 * 1024 * 1024 + 9, true);
    serve_key(kWrongKey);
    auto failed = run(tracks);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              DownloadError::incomplete("сегмент не расшифровывается ключом AES-128"));
    EXPECT_EQ(kept(), 0u) << "a beginning that did not decrypt is still recorded";

    serve_key(kRightKey);
    auto done = run(tracks);
    ASSERT_TRUE(done) << to_string(done.error());
    EXPECT_EQ(server_.hits("/s0.ts"), 1);
    for (const auto& range : server_.range_log())
        EXPECT_EQ(range, "") << "a part of the piece was asked for";
    EXPECT_TRUE(read_file(joining()) == plain_);
}

// Stopped half-way, then every request for the rest of a piece carries
// If-Range with the validator the first answer gave, and an answer that is
// not the rest of that same version has the piece start over: a 200 with
// only the rest (no Content-Range, no length), and a 206 that drops the
// validators while the bytes changed.
TEST_F(ResumedPieceTest, AnAnswerThatIsNotTheRestOfTheKeptVersionStartsThePieceOver) {
    for (const Answer answer : {Answer::same, Answer::rest_as_200, Answer::without_validators}) {
        SCOPED_TRACE(static_cast<int>(answer));
        ASSERT_TRUE(store_->replace_segments("t1", {}));
        std::filesystem::remove_all(work());
        answer_ = Answer::same;
        auto tracks = serve(2, 400 * 1024, false);
        ASSERT_NO_FATAL_FAILURE(stop_half_way(tracks, 200 * 1024));

        answer_ = answer;
        if (answer == Answer::without_validators)
            tracks = serve(2, 400 * 1024, false, 7);  // the same lengths, other bytes
        auto done = run(tracks);
        ASSERT_TRUE(done) << to_string(done.error());
        EXPECT_TRUE(read_file(joining()) == plain_) << "the track differs from the server's bytes";
        const auto conditions = if_ranges();
        ASSERT_FALSE(conditions.empty()) << "no kept beginning was asked to go on";
        for (const auto& c : conditions)
            EXPECT_EQ(c, "\"v1\"");
        if (answer == Answer::same) {
            EXPECT_EQ(server_.log().size(), 2u) << "a piece was asked for twice";
        }
    }
}

// A killed run moves a complete AES-128 piece from its ".tmp" file onto its
// piece file before the record that says so is stored: the next run finds
// the kept beginning there and asks only for the rest.
TEST_F(ResumedPieceTest, ABeginningMovedIntoItsPieceFileIsFoundThere) {
    const std::size_t size = 400 * 1024 + 3;
    const auto tracks = serve(2, size, true);
    serve_key(kRightKey);
    ASSERT_NO_FATAL_FAILURE(stop_half_way(tracks, 300 * 1024));
    // The second piece waited for the first one's end, in its own file.
    const auto piece = part_path(work(), 0, 1);
    const auto tmp = piece_tmp_path(piece);
    ASSERT_TRUE(std::filesystem::exists(tmp));
    std::uint64_t kept_bytes = 0;
    const auto records = store_->segments("t1");
    ASSERT_TRUE(records);
    for (const auto& r : *records)
        kept_bytes = r.idx == 1 ? r.bytes_done : kept_bytes;
    ASSERT_GT(kept_bytes, 0u);
    std::filesystem::remove(tmp);
    stream_testing::write_file(piece, plain_.substr(size));

    ASSERT_TRUE(run(tracks));
    EXPECT_TRUE(read_file(joining()) == plain_) << "the track differs from the server's bytes";
    EXPECT_EQ(first_range("/s1.ts"), "bytes=" + std::to_string(kept_bytes) + "-");
}

// A work folder as an older run left it: a note beside each kept beginning
// (in a ".tmp" file, or in the joining file right after the whole pieces,
// without its offset) and the stored records. The run asks for the rest of
// each and ends with the server's bytes.
TEST_F(ResumedPieceTest, AnOlderRunsWorkFolderResumes) {
    const std::size_t size = 400 * 1024;
    for (const bool in_joining : {false, true}) {
        SCOPED_TRACE(in_joining ? "in the joining file" : "in a .tmp file");
        std::filesystem::remove_all(work());
        const auto tracks = serve(2, size, false);
        std::vector<core::SegmentRecord> records(2);
        for (std::uint32_t k = 0; k < 2; ++k) {
            records[k].idx = k;
            records[k].url = tracks[0].media_segments[k].url;
        }
        const std::uint64_t kept_bytes = 50'000;
        const std::string version = std::to_string(size) + "\n\"v1\"";
        if (in_joining) {
            // The first piece appended and its file gone; the second one's
            // beginning after it.
            records[0] = {0, records[0].url, std::nullopt, std::nullopt, size, true};
            records[1].bytes_done = kept_bytes;
            stream_testing::write_file(joining(), plain_.substr(0, size + kept_bytes));
            stream_testing::write_file(legacy_note_path(part_path(work(), 0, 1)),
                                       "joining\n" + version);
        } else {
            records[1].bytes_done = kept_bytes;
            stream_testing::write_file(piece_tmp_path(part_path(work(), 0, 1)),
                                       plain_.substr(size, kept_bytes));
            stream_testing::write_file(legacy_note_path(part_path(work(), 0, 1)),
                                       "tmp\n" + version);
        }
        ASSERT_TRUE(store_->replace_segments("t1", records));

        ASSERT_TRUE(run(tracks));
        EXPECT_TRUE(read_file(joining()) == plain_) << "the track differs from the server's bytes";
        EXPECT_EQ(first_range("/s1.ts"), "bytes=" + std::to_string(kept_bytes) + "-");
        EXPECT_EQ(server_.hits("/s0.ts"), in_joining ? 0 : 1);
    }
}

// The real file operations on a disk too full for a track's record file.
class NoRoomForNotes final : public testing::RealFileOps {
  public:
    Result<platform::UniqueFd, std::error_code> open(const std::filesystem::path& path, int flags,
                                                     mode_t mode) override {
        if (path.filename().string().ends_with(".kept.new"))
            return fail(std::make_error_code(std::errc::no_space_on_device));
        return FileOps::open(path, flags, mode);
    }
};

// A record file that cannot be written fails the run, but the whole pieces
// its round covered are still recorded: the next run does not fetch them.
TEST_F(ResumedPieceTest, NotesThatCannotBeWrittenLoseNoWholePiece) {
    const auto tracks = serve(4, 400 * 1024, false);
    // The first round finds two pieces whole and two half-way, however fast
    // the machine is: the last two take seconds.
    slow_from_ = 2;
    NoRoomForNotes full;
    new_token();
    auto failed = download_stream(context_, tracks, work(), full, true);
    slow_from_ = -1;
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), DownloadErrorKind::write);
    std::vector<std::string> done;
    for (const auto& r : store_->segments("t1").value_or(std::vector<core::SegmentRecord>{})) {
        if (r.done)
            done.push_back("/s" + std::to_string(r.idx) + ".ts");
    }
    ASSERT_FALSE(done.empty()) << "no whole piece was recorded";
    EXPECT_TRUE(stream_testing::wait_until_quiet(*sent_));

    ASSERT_TRUE(run(tracks));
    EXPECT_TRUE(read_file(joining()) == plain_) << "the track differs from the server's bytes";
    for (const auto& path : done)
        EXPECT_EQ(server_.hits(path), 0) << path << " was fetched again";
}

}  // namespace
}  // namespace rurov::download

namespace rurov::download {
namespace {

// What a work folder may hold at its names besides what a run of ours left:
// record lines that name a piece twice or give two pieces the same bytes of
// the joining file, and a second name of a file outside the folder at a
// piece's ".tmp". The run keeps none of it: the pieces named are fetched
// again, the track is the server's bytes, and the file outside keeps its own.
TEST_F(ResumedPieceTest, WhatTheFolderDidNotMakeIsNeverKept) {
    const std::size_t size = 200 * 1024;
    const std::uint64_t kept_bytes = 50'000;
    // A note of the server's version: its length and entity tag.
    const auto note = [&](std::uint32_t piece, const std::string& where) {
        return std::to_string(piece) + " " + where + " " + std::to_string(size) + " - - \"v1\"\n";
    };
    struct Case {
        const char* name;
        std::string records;              // track0.kept
        std::vector<std::uint32_t> kept;  // pieces whose records keep kept_bytes
        bool linked_tmp;                  // piece 1's ".tmp" is another file's second name
        std::set<std::string> fetched_whole;
    };
    const Case cases[] = {
        {"a piece named twice, the later line in piece 0's place",
         note(3, "tmp") + note(3, "joining:0"),
         {3},
         false,
         {"/s0.ts", "/s3.ts"}},
        {"two pieces claiming the same bytes",
         note(0, "joining:0") + note(3, "joining:" + std::to_string(kept_bytes / 2)),
         {0, 3},
         false,
         {"/s0.ts", "/s3.ts"}},
        {"a second name of another file at a .tmp", note(1, "tmp"), {1}, true, {"/s1.ts"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store_->replace_segments("t1", {}));
        std::filesystem::remove_all(work());
        std::filesystem::create_directories(work());
        const auto tracks = serve(4, size, false);
        std::vector<core::SegmentRecord> records;
        for (std::uint32_t k = 0; k < 4; ++k)
            records.push_back({k, tracks[0].media_segments[k].url, std::nullopt, std::nullopt,
                               std::ranges::count(c.kept, k) ? kept_bytes : 0, false});
        ASSERT_TRUE(store_->replace_segments("t1", records));
        // The joining file holds piece 0's beginning and then some.
        stream_testing::write_file(joining(), plain_.substr(0, 2 * kept_bytes));
        stream_testing::write_file(kept_record_path(work(), 0), "rurov-kept 1\n" + c.records);
        const auto outside = dir_ / "outside";
        const std::string theirs(100 * 1024, 'o');
        if (c.linked_tmp) {
            stream_testing::write_file(outside, theirs);
            std::filesystem::create_hard_link(outside, piece_tmp_path(part_path(work(), 0, 1)));
        }

        ASSERT_TRUE(run(tracks));
        EXPECT_TRUE(read_file(joining()) == plain_) << "the track differs from the server's bytes";
        for (const auto& path : c.fetched_whole)
            EXPECT_EQ(first_range(path), "") << path << " went on after bytes not its own";
        if (c.linked_tmp) {
            EXPECT_TRUE(read_file(outside) == theirs) << "the file outside the folder was written";
            std::filesystem::remove(outside);
        }
    }
}

// A server whose validators cannot tell two versions of a piece apart for
// sure (a weak entity tag, or none at all), or whose date changed, and
// which answers every Range request with the rest of what it has now (it
// ignores If-Range): the piece stopped half-way is changed between the runs
// (the same length, other bytes). The track is always the new version byte
// for byte, never the kept beginning of the old one with the new one's rest.
TEST_F(ResumedPieceTest, AWeakValidatorNeverJoinsTwoVersions) {
    struct Case {
        const char* name;
        std::string etag;
        std::string date;       // of the first version
        std::string next_date;  // of the second
    };
    const std::string monday = "Mon, 14 Dec 2026 10:00:00 GMT";
    const std::string tuesday = "Tue, 15 Dec 2026 10:00:00 GMT";
    const Case cases[] = {
        {"a weak entity tag", "W/\"v1\"", "", ""},
        {"a weak entity tag and a date that changed", "W/\"v1\"", monday, tuesday},
        {"a date that changed", "", monday, tuesday},
        {"no validator", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store_->replace_segments("t1", {}));
        std::filesystem::remove_all(work());
        {
            std::lock_guard lock(mutex_);
            etag_ = c.etag;
            date_ = c.date;
        }
        auto tracks = serve(2, 400 * 1024, false);
        // Half-way (what it keeps, if anything, is the run's to judge).
        auto stopped = run(tracks, [&] {
            return context_.progress->bytes_done.load() >= 200 * 1024 &&
                   context_.progress->parts_done.load() == 0;
        });
        ASSERT_FALSE(stopped);

        {
            std::lock_guard lock(mutex_);
            date_ = c.next_date;
        }
        tracks = serve(2, 400 * 1024, false, 7);
        auto done = run(tracks);
        ASSERT_TRUE(done) << to_string(done.error());
        EXPECT_TRUE(read_file(joining()) == plain_) << "the track mixes two versions";
    }
    std::lock_guard lock(mutex_);
    etag_ = "\"v1\"";
    date_ = tuesday;
}

}  // namespace
}  // namespace rurov::download
