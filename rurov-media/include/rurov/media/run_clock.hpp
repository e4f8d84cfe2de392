#pragma once

// One clock for a stream of runs (each starting at an HLS
// EXT-X-DISCONTINUITY, a change of head, or a jump of the timestamps): each
// run's picture as its own frames place it, and the list by which FFmpeg's
// concat demuxer lays the runs end to end, each starting where the one
// before it ended.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/media/ffmpeg.hpp"
#include "rurov/media/ffprobe.hpp"

namespace rurov::media {

// A time of MPEG-TS's 33-bit clock (ticks of 90 kHz; any whole number
// standing for it modulo 2^33) as FFmpeg's demuxer reads it in a file whose
// first packet is stamped `first` (its decode time, else its presentation
// time): a time more than a minute before that first packet comes after the
// wrap, one wrap on, unless the first lies in the last minute before the
// wrap, when every time from a minute before it on is read a wrap back, as
// negative. Times read this way go on across the wrap inside the file.
[[nodiscard]] std::int64_t demuxer_time(std::int64_t time, std::int64_t first);

// Where one run's picture lies on the run's own clock, in seconds.
struct RunPicture {
    // From the first frame shown for as long as its frames last.
    TimeSpan shown;
    // The first frame decoded: as early as the first shown, or earlier by
    // the frames reordered ahead of it (B-frames), at most a few frames.
    double decoded = 0;
    // Its first frame in the file states a decode time not believed (see
    // read_picture_runs): FFmpeg would take it as the first frame's, and
    // finds where to start reading by such times. The run is read from its
    // first byte, its decode times told by the times its frames are shown
    // (run_list).
    bool first_misdated = false;
    bool operator==(const RunPicture&) const = default;
};

// Where the picture of each of a file's runs lies.
struct PictureRuns {
    // The picture stream's id in its container (an MPEG-TS PID), by which
    // each run's picture is picked out of it.
    std::uint32_t stream_id = 0;
    // In run order; none for a run without a frame.
    std::vector<std::optional<RunPicture>> runs;
    bool operator==(const PictureRuns&) const = default;
};

// Reads ffprobe's compact listing of a file's first picture stream
// ("stream|id=0x100|time_base=1/90000" and "packet|pts=…|dts=…|duration=…|
// pos=…" lines) and tells each run's picture, the runs being the byte spans
// `runs` of the file, ascending: a packet goes with the run that holds its
// first byte. A run lasts as long as its frames, never a span they do not
// fill: each frame until the next is shown, or, where that comes more than a
// few frames (8) later, for its own duration, at most a few frames; a
// frame without a duration lasts as long as the shortest step between the
// run's frames. A decode time is believed only where it lies within a few
// frames before its frame is shown. None where the listing names no stream
// id or time base. `wraps`: the times are MPEG-TS's 33-bit clock, and each
// run is read as FFmpeg reads its bytes alone (demuxer_time from its first
// packet's, whose decode time FFmpeg takes the wrap from, believed or
// not), whatever ffprobe made of them in the whole file.
[[nodiscard]] std::optional<PictureRuns> read_picture_runs(std::string_view listing,
                                                           std::span<const ByteSpan> runs,
                                                           bool wraps = false);

// Runs ffprobe over `file` (read as `input_format`) once, listing its first
// picture stream's packets, and tells each run's picture (read_picture_runs,
// on the wrapping clock for "mpegts"). From run `from` on: ffprobe names a
// file's streams by what its first packets carry, so where runs of sound
// alone come first (an MPEG-TS advert whose sound takes the PID the picture
// takes later) it names no picture in the whole file; the runs before
// `from` are then told without one.
// Probe where the listing cannot be read; stopped as probe_media is.
[[nodiscard]] Result<PictureRuns, FfmpegError> probe_picture_runs(
    const std::filesystem::path& ffprobe, const std::filesystem::path& file,
    std::string_view input_format, std::span<const ByteSpan> runs, std::size_t from = 0,
    std::stop_token stop = {});

// Where one run's sound lies on its own clock, in seconds: from its first
// packet to the end of its last.
struct RunSound {
    TimeSpan heard;
    // The packets whose timestamps the file states (MPEG-TS: each PES
    // packet's first frame) follow one another without a step back, nor
    // more than half a second apart: no jump of the clock hides inside the
    // run.
    bool steady = true;
    bool operator==(const RunSound&) const = default;
};

// Reads ffprobe's compact listing of a file's sound streams
// ("stream|index=1|time_base=1/90000" and "packet|stream_index=1|pts=…|
// duration=…|pos=…" lines) and tells each run's sound, the runs being the
// byte spans `runs` of the file, ascending: a packet goes with the run that
// holds its first byte (one without a place, as the later frames of an
// MPEG-TS PES packet, with its stream's packet before it), and a run's
// sound is that of the first stream it has packets of (an advert of sound
// alone comes in a program of its own). In run order; none for a run
// without a packet. None where the listing names no time base. `wraps`: as
// read_picture_runs's, each run read as FFmpeg reads its bytes alone.
[[nodiscard]] std::optional<std::vector<std::optional<RunSound>>> read_sound_runs(
    std::string_view listing, std::span<const ByteSpan> runs, bool wraps = false);

// Runs ffprobe over `file` once, listing its sound streams' packets,
// and tells each run's sound (read_sound_runs, on the wrapping clock for
// "mpegts"). Probe where the listing cannot be read; stopped as probe_media
// is.
[[nodiscard]] Result<std::vector<std::optional<RunSound>>, FfmpegError> probe_sound_runs(
    const std::filesystem::path& ffprobe, const std::filesystem::path& file,
    std::string_view input_format, std::span<const ByteSpan> runs, std::stop_token stop = {});

// Runs ffprobe over the bytes `span` of `file` alone (behind `init`, for
// fMP4), as FFmpeg reads a run of it on its own, and tells that run's sound
// (read_sound_runs of one run): a run whose sound a listing of the whole
// file misses, such as one of another program whose stream ids the whole
// file's first program holds for its picture. None where it has no packet.
[[nodiscard]] Result<std::optional<RunSound>, FfmpegError> probe_run_sound(
    const std::filesystem::path& ffprobe, const std::filesystem::path& file,
    std::string_view input_format, ByteSpan span, const std::optional<ByteSpan>& init = {},
    std::stop_token stop = {});

// One run of a list: bytes of a file and where its picture lies.
struct ListedRun {
    ByteSpan bytes;
    RunPicture picture;
    bool operator==(const ListedRun&) const = default;
};

// The text of FFmpeg's concat list (read with the input format "concat")
// that lays the picture stream `stream_id` of `runs` of `file` end to end:
// each run's span read in place (the subfile protocol) from its first frame
// decoded, each first frame shown where the picture of the runs before it
// ends. The list's first frame shown stands at the first run's reordering
// delay, which FFmpeg takes as the input's start. A run whose first decode
// time is not believed is read from its first byte with its decode times
// ignored (FFmpeg's "igndts": told by the times its frames are shown), its
// first frame shown where it starts (RunPicture::first_misdated).
// With an `init` (fMP4: the file's init segment), each run is read behind
// it; the file's path must then hold no "|".
[[nodiscard]] std::string run_list(const std::filesystem::path& file, std::uint32_t stream_id,
                                   std::span<const ListedRun> runs,
                                   const std::optional<ByteSpan>& init = {});

}  // namespace rurov::media
