#pragma once

// The resume of a stream run, put to work: what the last run left is
// gathered from the work folder and the task's records, planned by
// plan_stream_resume (stream_resume.hpp, which reads and writes nothing), and
// the plan applied to the folder and the records before any piece is
// fetched. Called from the job's thread.

#include <filesystem>
#include <span>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/job.hpp"
#include "rurov/download/runner_io.hpp"
#include "rurov/download/task.hpp"
#include "stream.hpp"
#include "stream_piece.hpp"
#include "stream_resume.hpp"

namespace rurov::download::detail {

// What the last run left in `work_dir` besides the stored `records`: one
// listing of the folder, the sizes of the files it names, and the notes of
// the pieces whose records keep a beginning. Only a plain file of the
// folder's own counts: a link, a pipe or a file with a second name
// elsewhere (whose bytes are not the run's, and which a write would reach
// outside the folder) is as good as missing.
[[nodiscard]] LeftBehind gather_left(std::vector<core::SegmentRecord> records,
                                     std::span<const StreamPiece> pieces,
                                     std::span<const StreamTrack> tracks,
                                     const std::filesystem::path& work_dir);

// Whether the last run left a file that the resume would write on: a
// joining file, or a piece that keeps a beginning.
[[nodiscard]] bool writes_on(const LeftBehind& left);

// Puts the work folder and the task's records in the state `plan` starts
// from: fresh records, or the kept beginnings where the plan has them, the
// records of beginnings not kept reset, and the joining files cut.
[[nodiscard]] Status<DownloadError> apply_resume(const JobContext& context, FileOps& files,
                                                 StreamResumePlan& plan,
                                                 std::span<const StreamPiece> pieces,
                                                 std::span<const StreamTrack> tracks,
                                                 const std::filesystem::path& work_dir);

}  // namespace rurov::download::detail
