#pragma once

// The sound of a stream's runs (run_check.hpp) made run by run where their
// rates or channels differ, and the room it takes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "run_check.hpp"
#include "rurov/base/result.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/media/ffmpeg.hpp"
#include "stream.hpp"
#include "work_folder.hpp"

namespace rurov::download {

// `shape` as the output `target` can hold it: 48 kHz for WebM (Opus's
// only rate).
[[nodiscard]] media::AudioShape shape_for(media::AudioShape shape,
                                          const std::filesystem::path& target);

// Makes the sound of `whole` into its output, at most 64 spans to an FFmpeg
// (each span is a reader of the file it holds open), the sound of each
// later group written beside the output (its name + ".part") and appended
// to it: the output the first FFmpeg made, held (for ToolOutputs::keep).
// FFmpeg's failure is ffmpeg_error's.
[[nodiscard]] Result<platform::UniqueFd, DownloadError> make_sound(const JobRun& job,
                                                                   const media::SoundJob& whole,
                                                                   std::optional<double> duration);

struct JoinedTrack;

// The sound of the joined track `joined` (track `t`), whose runs the run
// check found to differ, made span by span (media::SoundJob) into
// "track{t}.pcm" in `outputs` (which the conversion or merge reads it from,
// so it lives until that has run), in the runs' shape (as shape_for gives
// it for `target`), for the conversion or merge to encode once. A span
// starts where its first piece starts in the file (by the pieces' sizes),
// or, for packed audio, where its frames' headers change. None where the
// spans cannot be found in the file: the caller converts the track as one.
// The sound starts where the first audio stream of ffprobe's report starts,
// when there is one. FFmpeg's failure is ffmpeg_error's.
[[nodiscard]] Result<std::optional<media::MadeSound>, DownloadError> make_run_sound(
    const JobRun& job, std::size_t t, const JoinedTrack& joined,
    const std::filesystem::path& target, std::optional<double> duration, ToolOutputs& outputs);

// The byte spans, in a file joined of pieces of `sizes`, of the groups of
// pieces that start at each of `firsts` (ascending), each to the next
// group's first piece or the last piece's end. None where the file is not
// `file_size` long as `sizes` say, or a group holds no piece.
[[nodiscard]] std::vector<media::ByteSpan> piece_group_spans(std::span<const std::uint64_t> sizes,
                                                             std::span<const std::size_t> firsts,
                                                             std::uint64_t file_size);

// The room `duration` seconds of 16-bit samples in `shape` take.
[[nodiscard]] std::uint64_t sound_bytes(media::AudioShape shape, double duration);

}  // namespace rurov::download
