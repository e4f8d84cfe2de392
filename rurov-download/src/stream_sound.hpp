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
#include "rurov/platform/unique_fd.hpp"
#include "stream.hpp"
#include "stream_join.hpp"
#include "work_folder.hpp"

namespace rurov::download {

// `shape` as the output `target` can hold it: 48 kHz for WebM (Opus's
// only rate).
[[nodiscard]] media::AudioShape shape_for(media::AudioShape shape,
                                          const std::filesystem::path& target);

// Sound made apart for the conversion or merge: what it is (its file named
// by the descriptor path of `file`), and the file FFmpeg made it in, held
// from when FFmpeg made it for as long as it is read.
struct HeldSound {
    media::MadeSound sound;
    platform::UniqueFd file;
};

// Makes the sound of `whole` into its output, at most 64 spans to an FFmpeg
// (each span is a reader of the file it holds open), the sound of each
// later group written beside the output (its name + ".part") and appended
// to it. What FFmpeg made at the output is held from then on: every later
// group is appended to that file, read from the file FFmpeg made for it,
// and the sizes are asked of the descriptors, never of a name. Returns the
// output held, open to be read and lifted where a tool can be handed it.
// FFmpeg's failure is ffmpeg_error's; planted_error where the output's name
// no longer holds the file made there as its one name.
[[nodiscard]] Result<platform::UniqueFd, DownloadError> make_sound(const JobRun& job,
                                                                   const media::SoundJob& whole,
                                                                   std::optional<double> duration);

// The folder in the work folder that `seconds` of sound in `shape` are made
// in, after the room they take is found free (none: no sound, or a length
// not known): raw samples take far more room than the stream did, refused
// at once where they cannot fit, before FFmpeg fills the disk. Every road
// that makes sound takes its folder here.
[[nodiscard]] Result<ToolOutputs, DownloadError> sound_folder(
    const JobRun& job, std::optional<media::AudioShape> shape, std::optional<double> seconds);

// The sound of the joined track `joined` (track `t`), whose runs the run
// check found to differ, made stretch by stretch, each its span of the
// file (media::SoundJob), into "track{t}.pcm" in `outputs` (which the
// conversion or merge reads it from, so it lives until that has run), in
// the runs' shape (as shape_for gives it for `target`), for the conversion
// or merge to encode once. A stretch starts where its first piece starts
// in the file (by the pieces' sizes), or, for packed audio, where its
// frames' headers change, read from the file the join holds. None where
// the stretches cannot be found in the file: the caller converts the
// track as one.
// The sound starts where the first audio stream of ffprobe's report starts,
// when there is one. FFmpeg's failure is ffmpeg_error's.
[[nodiscard]] Result<std::optional<HeldSound>, DownloadError> make_run_sound(
    const JobRun& job, std::size_t t, const JoinedTrack& joined,
    const std::filesystem::path& target, std::optional<double> duration, ToolOutputs& outputs);

// The room `duration` seconds of 16-bit samples in `shape` take.
[[nodiscard]] std::uint64_t sound_bytes(media::AudioShape shape, double duration);

}  // namespace rurov::download
