#pragma once

// Where the bytes of a stream run's pieces go.
//
// Without appending, every piece is written to its ".tmp" file and moved onto
// its piece file when complete. With appending, each track's pieces go into
// the track's joining file, in position order, each byte written once:
// - a piece whose place in the file is known (every piece before it has a
//   known size: a byte range, a stated length, or its end) is written there
//   as it arrives, where the file system lets a file grow past its end
//   (elsewhere only once the file reaches its place);
// - any other piece gathers its bytes in memory until its place is known;
//   when the memory held that way passes a bound, the piece that asks for
//   more goes to its own ".tmp" file (moved onto its piece file when
//   complete) and is copied in when its turn comes, its file then deleted.
//   Where files grow only at their end (FileOps::grows_only_at_end) it goes
//   instead to the run's one spill file, which every such piece appends to
//   through one handle (fusefat breaks a folder of many names), and nothing
//   waiting is kept for the next run (which starts the joining file over
//   there anyway).
// A piece's record says done only once every piece before it is in the
// joining file too (or once it is in its own piece file), so after a crash
// the joining file holds the leading pieces whose records are done and whose
// files are gone, plus bytes past them that no record covers: the resume cuts
// it back to exactly those pieces. Complete pieces that wait for an earlier
// one when the run ends are copied to their piece files and recorded.
//
// A write hands the bytes to the kernel, not to the disk, and the joining
// file is written ahead of its whole pieces: so no record is stored before a
// sync has made its bytes lasting (the joining file's data, or the piece file
// and then the folder it was moved into). The records that wait are stored
// together after one round of syncs per beat (SyncLedger), which runs beside
// the transfers (they go on meanwhile), and a piece file whose bytes were
// copied into the joining file goes only once that file is synced. The
// writeback of what was written is started beside the transfers too.
//
// A complete piece that waits in place in the joining file for an earlier
// one (one slow piece holds back all that come after it) is recorded on the
// beat as all its bytes kept (done false, so that the joined front stays
// what the done records say), with a note of its place and length: the
// resume takes it whole.
//
// A piece still arriving keeps what it has: a piece written in place in the
// joining file, and a piece in its own ".tmp" file, have their lasting
// beginning recorded (done false) on the beat, with a note of where it is
// and what made it in the track's record file (stream_kept.hpp);
// a piece in memory at a beat goes to its own file first (a complete one to
// its piece file), so that no piece (one whose place waits for the end of
// an encrypted piece before it) is held where a crash loses it; at a stop
// every piece in flight is kept that way, so the next run (also after a
// crash) asks only for the rest.
//
// Called from the job's thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aligned_writer.hpp"
#include "rurov/base/result.hpp"
#include "rurov/download/clock.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/platform/unique_fd.hpp"
#include "stream_kept.hpp"
#include "stream_piece.hpp"
#include "sync_ledger.hpp"
#include "syncer.hpp"

namespace rurov::download::detail {

// The bytes of a piece are gathered in blocks of this size before one write
// (the transfer hands them over in much smaller parts).
inline constexpr std::size_t kPieceChunkBytes = 256 * 1024;
// The most memory held by pieces that wait for an earlier piece of their
// track; past it a waiting piece goes to its own file.
inline constexpr std::size_t kHeldPieceBytes = 16 * 1024 * 1024;
// The work folder's file that pieces waiting past the memory bound go to,
// where files grow only at their end.
inline constexpr std::string_view kSpillFileName = "pieces.spill";
// How often the records that wait for a sync are made lasting and stored.
inline constexpr std::chrono::seconds kPieceSyncBeat{1};

using Chunk = std::unique_ptr<char[]>;

class PieceSink {
  public:
    // Stores the record of piece `index`: done with `size` bytes, or (not
    // done) with its first `size` bytes kept for the next run. Called once a
    // sync has made those bytes lasting (a record of 0 bytes at once).
    using Recorder = std::function<void(std::size_t index, std::uint64_t size, bool done)>;

    PieceSink(FileOps& files, std::span<const StreamPiece> pieces, bool append, Recorder record,
              std::size_t held_limit = kHeldPieceBytes);
    ~PieceSink();
    PieceSink(const PieceSink&) = delete;
    PieceSink& operator=(const PieceSink&) = delete;

    // Appending: a track whose pieces are [first, end) of the run's pieces,
    // joined into `joining`. Tracks are added in order.
    void add_track(std::size_t end, std::filesystem::path joining);
    // Track t's leading pieces up to `first_missing` are in its joining
    // file already, `bytes` long.
    void set_track(std::size_t t, std::size_t first_missing, std::uint64_t bytes);
    // Piece `index` is complete in its piece file (from an earlier run),
    // `size` bytes long.
    void mark_ready(std::size_t index, std::uint64_t size);
    // Piece `index` has a piece file that is not complete or not recorded:
    // deleted once the piece's bytes are in the joining file, so that the
    // file never stands for bytes the joining file holds.
    void mark_stale(std::size_t index);
    // Piece `index` keeps its first `bytes` from an earlier run, where and
    // as `note` says (in the joining file: right after the whole pieces), as
    // its track's record file holds it.
    void resume_from(std::size_t index, std::uint64_t bytes, KeptNote note);
    // The bytes piece `index` keeps from before (0: it starts at its first
    // byte), and what made them.
    [[nodiscard]] std::uint64_t kept(std::size_t index) const { return state_[index].kept; }
    [[nodiscard]] const PieceVersion& kept_version(std::size_t index) const {
        return state_[index].version;
    }
    // The kept bytes themselves.
    [[nodiscard]] Result<std::string, DownloadError> read_kept(std::size_t index);
    // Piece `index` starts over: what it kept is given up.
    void start_over(std::size_t index) { give_up_kept(index); }
    // What makes the bytes of the attempt now writing piece `index`.
    void set_version(std::size_t index, PieceVersion version);
    // Appends what can go into track t's joining file now.
    [[nodiscard]] Status<DownloadError> advance(std::size_t t);
    // Called as the transfers go on: once per kPieceSyncBeat, syncs what the
    // waiting records need and stores them.
    [[nodiscard]] Status<DownloadError> beat(Clock::Instant now);
    // Whether beat(now) takes a round: every byte put before it is then
    // written and covered by that round's syncs, whichever its block.
    [[nodiscard]] bool round_due(Clock::Instant now);

    // A buffer of kPieceChunkBytes for a piece's next bytes.
    [[nodiscard]] Chunk take_chunk();
    void give_chunk(Chunk chunk);

    // An attempt of piece `index` starts writing (its answer was accepted).
    // `size`: the piece's length when the answer states it before the body
    // (a byte range or a stated length of a piece that is not decrypted).
    // A piece whose stated length differs from an earlier attempt's fails
    // when later pieces were placed after it. With `go_on`, the attempt
    // continues after the bytes kept(); otherwise the piece starts over and
    // gives up what it kept.
    [[nodiscard]] Status<DownloadError> open(std::size_t index,
                                             std::optional<std::uint64_t> size = std::nullopt,
                                             bool go_on = false);
    // The piece's next `size` bytes, at the start of `chunk`. The chunk is
    // taken; the one returned holds nothing of value and takes the bytes
    // after them.
    [[nodiscard]] Result<Chunk, DownloadError> put(std::size_t index, Chunk chunk,
                                                   std::size_t size);
    // The attempt is complete: every byte has been put.
    [[nodiscard]] Status<DownloadError> complete(std::size_t index);
    // The attempt failed: what it held in memory is dropped; its ".tmp"
    // file stays as written, with `tail` (bytes not put yet) after it, or
    // is removed with `remove_file`.
    void drop(std::size_t index, std::span<const char> tail = {}, bool remove_file = false);
    // The attempt was stopped: what it wrote is kept for the next run
    // (recorded by finish).
    void keep(std::size_t index);
    // The run is over: complete pieces still in memory go to their piece
    // files and are recorded, pieces kept by a stop are recorded with what
    // they hold, the records that wait are synced and stored, the joining
    // files are closed. After a complete run, cuts each joining file to its
    // pieces.
    [[nodiscard]] Status<DownloadError> finish(bool complete_run);

  private:
    enum class Where { direct, memory, file, spill };
    // Bytes of a piece in the spill file.
    struct Extent {
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
    };
    struct Held {
        Chunk data;
        std::size_t size = 0;
    };
    void give_back(Held& held);
    struct Slot {
        Where where = Where::memory;
        std::vector<Held> held;
        std::vector<Extent> spilled;  // its bytes, in order, where it is in the spill file
        platform::UniqueFd file;
        std::optional<AlignedWriter> writer;  // into `file` or the joining file
        std::uint64_t written = 0;            // bytes put (some may wait in `writer`)
        std::uint64_t base = 0;               // direct: where the piece starts in the joining file
        bool complete = false;                // waiting for an earlier piece
        bool stopped = false;                 // kept for the next run
    };
    // Where a piece's kept bytes were noted to be: its ".tmp" file, or the
    // joining file from `base`.
    struct KeptPlace {
        bool in_joining = false;
        std::uint64_t base = 0;
        bool operator==(const KeptPlace&) const = default;
    };
    // What the sink knows of one piece beyond its slot.
    struct PieceState {
        bool ready = false;                 // complete in its piece file
        bool stale = false;                 // a piece file to delete once joined
        std::optional<std::uint64_t> size;  // once known
        std::uint64_t base = 0;             // where it starts in the joining file, once placed
        // Its kept beginning: the bytes kept from before this attempt,
        // whether they are in the joining file, what made them, the bytes last
        // recorded as kept, and the place last noted of them.
        std::uint64_t kept = 0;
        bool kept_in_joining = false;
        PieceVersion version;
        std::uint64_t recorded = 0;
        std::optional<KeptPlace> noted_where;
        // Complete in place past the joined front, and recorded so.
        bool whole_noted = false;
        // Raised whenever it gives up its kept beginning, so that a round
        // noted before stores no record of it.
        std::uint64_t generation = 0;
    };
    // One track's joining file and the place of its pieces in it.
    struct TrackState {
        std::size_t end = 0;  // its pieces are those before this one (and after the last track's)
        std::filesystem::path joining;
        platform::UniqueFd out;
        std::unique_ptr<WritebackPacer> pacer;  // the joining file's
        std::size_t next = 0;                   // the first piece not in the joining file
        std::uint64_t offset = 0;               // where its bytes go: the end of the whole pieces
        // Pieces before `chain` have known sizes and places; `chain` itself
        // starts at `chain_end`.
        std::size_t chain = 0;
        std::uint64_t chain_end = 0;
    };

    std::size_t track_of(std::size_t index) const;
    std::uint64_t joining_base(std::size_t index) const;
    Status<DownloadError> place(std::size_t t);
    Status<DownloadError> append_ready(std::size_t t);
    Status<DownloadError> copy_out(std::size_t index, Slot& slot);
    Status<DownloadError> open_joining(std::size_t t);
    Result<bool, DownloadError> may_start_at(std::size_t t, std::uint64_t base);
    Status<DownloadError> to_joining(std::size_t t, Slot& slot, std::uint64_t base);
    Status<DownloadError> to_file(std::size_t index, Slot& slot);
    bool spills();
    Status<DownloadError> set_aside(std::size_t index, Slot& slot);
    Status<DownloadError> to_spill(Slot& slot);
    std::filesystem::path spill_path() const;
    Status<DownloadError> spill(Slot& slot, std::span<const char> bytes);
    Status<DownloadError> unspill(Slot& slot, int out, WritebackPacer& pacer, std::uint64_t base);
    Status<DownloadError> prove_joined();
    Status<DownloadError> release_held(Slot& slot, int fd, WritebackPacer& pacer,
                                       std::uint64_t offset);
    Status<DownloadError> flush_slot(Slot& slot);
    Status<DownloadError> move_in(std::size_t index, Slot& slot);
    Status<DownloadError> joined(std::size_t index, std::uint64_t size);
    Result<std::shared_ptr<SyncLedger::Round>, DownloadError> take_round();
    Status<DownloadError> commit_round(const SyncLedger::Round& round);
    Status<DownloadError> note_partials(bool stopping);
    Status<DownloadError> note_partial(std::size_t index, Slot& slot);
    void note_whole(std::size_t index, const Slot& slot);
    Status<DownloadError> copy_partial(std::size_t index, Slot& slot);
    void give_up_kept(std::size_t index);
    WritebackPacer::Kick writeback_kick();

    FileOps& files_;
    std::span<const StreamPiece> pieces_;
    bool append_;
    Recorder record_;
    std::size_t held_limit_;
    std::size_t held_bytes_ = 0;
    WritebackPacer file_pacer_;  // the pieces' own files
    std::vector<Chunk> spare_;
    std::unordered_map<std::size_t, Slot> slots_;  // pieces being written or waiting in memory
    std::vector<PieceState> state_;                // per piece of the run
    std::vector<TrackState> tracks_;               // appending
    // The work folder's answer (FileOps::grows_only_at_end), once asked: the
    // first time a piece would be placed past a joining file's end, or
    // would wait anywhere but in memory.
    std::optional<bool> grows_only_at_end_;
    // Where files grow only at their end: the one file waiting pieces go to
    // past the memory bound, appended to through this handle (and read
    // through handles opened as they are read), and its end.
    platform::UniqueFd spill_;
    std::uint64_t spill_end_ = 0;
    SyncLedger ledger_;  // what the next round covers, and what waits for it
    KeptRecords notes_;  // what the kept bytes are, per track
    std::optional<Clock::Instant> last_sync_;
    std::optional<DownloadError> sync_error_;   // of a round beside the transfers
    std::optional<DownloadError> notes_error_;  // the notes of a round taken could not be written
    Syncer syncer_;  // last: a round in flight ends before what it uses goes
};

}  // namespace rurov::download::detail
