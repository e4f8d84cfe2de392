#pragma once

// Fetching the pieces of a stream download: one piece per segment (the init
// segment of a track first), AES-128 segments decrypted on the way, the
// bytes handed to the run's piece sink (stream_sink.hpp), which writes them
// into the track's joining file as they come or into each piece's own file,
// and records in the task store what a sync has made lasting: whole pieces
// and the beginnings of pieces half-way, so that a later run (also after a
// crash) fetches only what is missing, as stream_resume.hpp plans it.
//
// All pieces in flight are driven by one curl multi handle on the job's
// thread; no thread is started per piece.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <utility>

#include "rurov/base/result.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/job.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/download/task.hpp"
#include "stream.hpp"
#include "stream_keys.hpp"
#include "stream_piece.hpp"

namespace rurov::download {

// Whether each piece's first bytes must be its track's media. The job's
// road checks them: a piece answered with a page, a playlist or nothing may
// be a passing server fault and is fetched again twice, seconds apart (a
// wrong answer, see kMaxWrongAnswers); one that stays so fails the run for
// good naming the piece ("видео: часть 3 из 4: ..."), which the job does not
// run again for. Without the check the bytes are taken as they come.
enum class PieceCheck : std::uint8_t { none, media };

// Fetches one piece once (no retry) into its piece file, through its ".tmp"
// file: the body under the job's speed limit and byte counter, decrypted when
// the segment has a key (the key taken from `keys`, or fetched and stored
// there), searched for DRM marks when it is an init segment. Returns the size
// of the piece file.
[[nodiscard]] Result<std::uint64_t, DownloadError> fetch_segment(
    const JobContext& context, const StreamPiece& piece, KeyCache& keys,
    FileOps& files = *system_file_ops());

// Fetches every piece of every track that is not complete yet, at most
// `context.connections` at once on one TransferLoop, each retried on network
// failures and 429/5xx statuses up to 6 fetches; a piece's error status
// names the piece as a wrong answer does. Resumes as
// plan_stream_resume plans it from what the last run left (the task's
// segment records when they still describe the same pieces, the kept
// beginnings, an interrupted join); otherwise stores fresh records and
// starts afresh. Ends
// at the first piece that fails for good, with its error, or with Stopped.
// Piece files are written and renamed through `files`. With `join_as_done`,
// each track's pieces are appended to its joining file (and their files
// deleted) as soon as every piece before them is done, so the join that
// follows only finishes the file. With PieceCheck::media no byte of a piece
// reaches the sink before its head was found to be media.
[[nodiscard]] Status<DownloadError> download_stream(const JobContext& context,
                                                    std::span<const StreamTrack> tracks,
                                                    const std::filesystem::path& work_dir,
                                                    FileOps& files = *system_file_ops(),
                                                    bool join_as_done = false,
                                                    PieceCheck check = PieceCheck::none);

}  // namespace rurov::download
