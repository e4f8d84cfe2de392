#pragma once

// The resume of a stream run as one plan. From what the last run left (the
// task's segment records, the pieces' files and their sizes, the notes of
// the kept beginnings, the joining files' sizes, the track files) and this
// run's pieces it decides, for every piece, whether it is whole, or what it
// keeps of an earlier attempt and from where; for every track, what its
// joining file holds, what is taken out of it and where it is cut; and which
// pieces are fetched, in fetch order. The plan reads and writes nothing:
// download_stream gathers what was left, then applies it.
//
// Whether an answer may continue kept bytes is decided when it comes
// (judge_resumed_answer), and whether the key that decrypted them is this
// run's when the key is known (made_alike).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rurov/download/task.hpp"
#include "stream_kept.hpp"
#include "stream_piece.hpp"

namespace rurov::download {

// What the last run left of one piece of this run.
struct LeftPiece {
    std::optional<std::uint64_t> file_size;  // of its piece file, when there is one
    std::optional<std::uint64_t> tmp_size;   // of its ".tmp" file, when there is one
    std::optional<KeptNote> note;            // of its kept beginning
};

// What the last run left of one track of this run.
struct LeftTrack {
    bool joined = false;                        // its track file exists
    std::optional<std::uint64_t> joining_size;  // of its joining file, when there is one
};

struct LeftBehind {
    std::vector<core::SegmentRecord> records;  // as the task store holds them
    std::vector<LeftPiece> pieces;             // one per piece of this run
    std::vector<LeftTrack> tracks;             // one per track of this run
    // Its file system grows a file only as it is written from its end (a
    // growing length is refused: FAT through FUSE). fusefat also misplaces
    // writes at the end of a file opened anew whose length is a multiple of
    // its cluster, so there no file an earlier run wrote is written on: the
    // joining file and the kept beginnings start over, the complete piece
    // files are kept.
    bool grows_only_at_end = false;
};

// Where a piece's kept beginning is found.
enum class KeptFrom {
    nothing,
    tmp,         // its ".tmp" file
    piece_file,  // its piece file, moved there before its record said done: renamed back
    joining,     // the joining file; taken out into the ".tmp" file unless right after the
                 // whole pieces (TrackResume::moves)
};

struct PieceResume {
    bool whole = false;      // complete (in its piece file, the joining file or the track file)
    std::uint64_t size = 0;  // whole: its bytes as recorded, else its byte range's, else 0
    // Not whole: the bytes it keeps, from where, and (kept > 0) where they
    // are once the plan is applied and what made them.
    std::uint64_t kept = 0;
    KeptFrom from = KeptFrom::nothing;
    bool trim = false;  // the file it keeps them in is longer: cut to `kept`
    KeptNote note;
    // Its record claims kept bytes that are not kept: stored as keeping none.
    bool forget = false;
    // Appending: it has a piece file that is not whole, deleted once the
    // piece is in the joining file.
    bool stale = false;
    // Whole by a note of a run that ended before it was joined (its record
    // keeps all its bytes, not done): its record says done once the plan is
    // applied.
    bool settle = false;

    // A whole piece of `size` bytes.
    [[nodiscard]] static PieceResume complete(std::uint64_t size) {
        PieceResume p;
        p.whole = true;
        p.size = size;
        return p;
    }
    // A piece whose record claimed kept bytes that are not kept.
    [[nodiscard]] static PieceResume forgotten() {
        PieceResume p;
        p.forget = true;
        return p;
    }
    bool operator==(const PieceResume&) const = default;
};

// A kept beginning taken out of the joining file into the piece's ".tmp",
// or a whole piece into its piece file.
struct JoiningMove {
    std::size_t piece = 0;  // index among the run's pieces
    std::uint64_t base = 0;
    std::uint64_t bytes = 0;
    bool whole = false;
    bool operator==(const JoiningMove&) const = default;
};

struct TrackResume {
    bool joined = false;                  // the track file is there: every piece counts as whole
    std::vector<JoiningMove> moves;       // before the joining file is cut
    std::optional<std::uint64_t> cut_to;  // the joining file's length from now on
    bool remove_joining = false;
    // The first piece (index among the run's pieces) that the joining file
    // does not hold whole, and the bytes of the whole ones before it.
    std::size_t first_missing = 0;
    std::uint64_t whole_bytes = 0;
    bool operator==(const TrackResume&) const = default;
};

struct StreamResumePlan {
    // The records describe other pieces: fresh ones are stored, the track
    // and joining files removed, and nothing is kept.
    bool afresh = false;
    std::vector<PieceResume> pieces;
    std::vector<TrackResume> tracks;
    std::vector<std::size_t> queue;  // the pieces to fetch, in fetch order
};

// The plan of a run of `pieces` (track by track, `counts` pieces each) after
// `left`. With `join_as_done` the pieces go into the joining files as they
// are done, so kept beginnings there are used; otherwise a joining file only
// ever holds whole pieces.
[[nodiscard]] StreamResumePlan plan_stream_resume(const LeftBehind& left,
                                                  std::span<const StreamPiece> pieces,
                                                  std::span<const std::uint64_t> counts,
                                                  bool join_as_done);

// Whether kept bytes of `kept` were made as this run makes the piece's
// bytes (`now`: the key digest and IV of an AES-128 piece, none for a clear
// one).
[[nodiscard]] bool made_alike(const PieceVersion& kept, const PieceVersion& now);

// An answer to a request for the rest of a piece, `asked` bytes into its
// resource, as far as the judge reads it.
struct ResumedHead {
    std::uint16_t status = 0;
    bool content_range = false;         // the answer has a Content-Range
    bool starts_at_asked = false;       // and it starts at `asked`
    std::optional<std::uint64_t> last;  // its last byte
    PieceVersion version;               // length and validator as stated
};

enum class ResumedAnswer {
    go_on,       // the rest of the kept version: written after the kept bytes
    whole,       // the whole kept version from its first byte: the piece from there
    start_over,  // anything else that succeeded: the piece is asked again from its start
    refused,     // not a success: the answer's own error
};

// What an answer to a resumed piece is, judged against the kept version: a
// 206 goes on only at the byte asked for, of the same version (a validator
// or length that disappeared is a change) and, for a piece of no byte range,
// to the end of the resource; a 200 is the whole piece only for a piece that
// starts at its resource's first byte, without Content-Range, and of the
// same version (length and validators); other successes and 416 start over.
[[nodiscard]] ResumedAnswer judge_resumed_answer(const PieceVersion& kept, const ResumedHead& head,
                                                 bool ranged_piece, bool starts_at_zero);

}  // namespace rurov::download
