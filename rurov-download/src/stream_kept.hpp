#pragma once

// What a stream piece keeps of an attempt that did not finish, beside the
// bytes themselves: where they are, and what made them (the version of the
// resource that its answer stated, and for an AES-128 piece the key and IV
// that decrypted it). The task's segment records say how many bytes a piece
// keeps; its note says whether they may be continued, and a piece with no
// note keeps nothing.
//
// The notes of one track live in one record file, "track{t}.kept" in the
// work folder, written anew under another name and renamed over the old one,
// so a crash leaves the old notes or the new ones. Older runs wrote one note
// per piece beside its piece file ("{piece}.version"); those are still read
// where the track's file names no note for the piece. This module alone
// knows the names and the form of both.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/platform/unique_fd.hpp"
#include "stream_fetch.hpp"

namespace rurov::download {

// What made a piece's bytes.
struct PieceVersion {
    // The whole resource's length and entity tag ("" when it gave none), as
    // the answer stated them.
    std::optional<std::uint64_t> length;
    std::string etag;
    // An AES-128 piece: the digest of the key (key_digest) and the IV it was
    // decrypted with from its first byte. Empty and none for a clear piece.
    std::string key_digest;
    std::optional<std::array<std::uint8_t, 16>> iv;
    // The resource's date (Last-Modified; "" when it gave none).
    std::string date = std::string();
    bool operator==(const PieceVersion&) const = default;
};

// Where a piece's kept beginning is, and what made it.
struct KeptNote {
    bool in_joining = false;  // in the track's joining file; else the piece's ".tmp" file
    // In the joining file: where the piece starts. None in a note of an older
    // run: right after the whole pieces.
    std::optional<std::uint64_t> base;
    PieceVersion version;
    // In the joining file: the piece is all there, this long (it waits there
    // for an earlier piece).
    std::optional<std::uint64_t> whole = std::nullopt;
    bool operator==(const KeptNote&) const = default;
};

// The piece's ".tmp" file: its bytes while they arrive.
[[nodiscard]] std::filesystem::path piece_tmp_path(const std::filesystem::path& piece);
// The record file of track `track` in the work folder `folder`.
[[nodiscard]] std::filesystem::path kept_record_path(const std::filesystem::path& folder,
                                                     std::uint64_t track);
// The note an older run wrote beside piece file `piece`.
[[nodiscard]] std::filesystem::path legacy_note_path(const std::filesystem::path& piece);

// The name of `key` in a note: lower-case hex of its SHA-256, never the key.
[[nodiscard]] std::string key_digest(const std::array<std::uint8_t, 16>& key);

// Whether an answer of version `now` to a request for the rest of a piece
// is of another version than the kept bytes: a length, an entity tag or a
// date that the kept version knows and `now` does not state alike (one that
// disappeared counts as changed).
[[nodiscard]] bool version_changed(const PieceVersion& kept, const PieceVersion& now);
// Whether `now` is surely the kept version: both lengths known and equal,
// and the same entity tag and date (or none on either side).
[[nodiscard]] bool same_version(const PieceVersion& kept, const PieceVersion& now);
// The If-Range value that asks for the kept version only: its strong entity
// tag, else its date; "" for none.
[[nodiscard]] std::string if_range_value(const PieceVersion& kept);
// Whether bytes of version `kept` may be continued at all: only under an
// If-Range that a server honours for that version alone. With a weak entity
// tag or none, and no date, two versions could not be told apart: such a
// beginning starts over (a piece is small).
[[nodiscard]] bool continuable(const PieceVersion& kept);

// The record file's text for `notes` (by piece number), and back; a line
// that does not read is left out, and so is every line of a piece named on
// more than one.
[[nodiscard]] std::string format_kept_records(const std::map<std::uint32_t, KeptNote>& notes);
[[nodiscard]] std::map<std::uint32_t, KeptNote> parse_kept_records(std::string_view text);
// An older run's note ("tmp", "joining {base}" or "joining"; then the
// length and the validator, one a line: an entity tag, else the date); none
// when it does not read.
[[nodiscard]] std::optional<KeptNote> parse_legacy_note(std::string_view text);

// The note of each piece of `pieces` (in their work folder) that the last
// run left: from its track's record file, else from its older note when
// `legacy[i]` is true (so a folder without any is never searched).
[[nodiscard]] std::vector<std::optional<KeptNote>> read_kept_notes(
    std::span<const StreamPiece> pieces, const std::vector<bool>& legacy);

// The notes of one run, as its piece sink keeps them: set and cleared as
// pieces keep bytes and finish, and written per track when asked. Called
// from the job's thread only.
class KeptRecords {
  public:
    KeptRecords(FileOps& files, std::span<const StreamPiece> pieces);

    // Piece `index` keeps what `note` says: as its track's file holds it
    // already (`written`), or to be written.
    void set(std::size_t index, KeptNote note, bool written = false);
    // Piece `index` keeps nothing (any more).
    void clear(std::size_t index);
    // Writes the record file of every track whose notes changed since it was
    // last written, and returns a handle of each for the sync that makes it
    // lasting; the rename into the folder is lasting with the folder's sync.
    [[nodiscard]] Result<std::vector<platform::UniqueFd>, DownloadError> write_changed();

  private:
    struct Track {
        std::map<std::uint32_t, KeptNote> notes;  // by piece number
        bool changed = false;
    };

    FileOps& files_;
    std::span<const StreamPiece> pieces_;
    std::map<std::uint64_t, Track> tracks_;
};

}  // namespace rurov::download
