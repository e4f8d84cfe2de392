#pragma once

// What a run of a stream (the pieces between two HLS discontinuities)
// carries, read from its own bytes: the codecs of its picture and sound and
// the rate and channels its sound is coded in. Read without a tool, so that
// the runs of a stream are told apart with or without ffprobe, at no cost
// per run.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "rurov/media/ffmpeg.hpp"

namespace rurov::media {

// The head of one run. Codec names are ffprobe's ("h264", "aac", "mp3" ...);
// an empty name: the run has no such stream, or its kind could not be told.
struct RunHead {
    std::string video_codec;
    std::string audio_codec;
    // As the first frame's header states it. HE-AAC states its core rate,
    // half what it decodes to: a shape to tell runs apart, not to make the
    // output in.
    std::optional<AudioShape> shape;
    bool operator==(const RunHead&) const = default;
};

// The head of the run whose first bytes are `bytes`: an MPEG-TS segment
// (its program's streams as the PMT lists them, the shape from the first
// frame of the sound's first PES packet), or packed ADTS, MPEG or (E-)AC-3
// audio behind any ID3v2 tags. None when the bytes are neither, when a
// segment's PMT or its sound's first frame header does not lie within them,
// or when a segment without sound of a known codec has a stream that may be
// sound of another. A head with a sound codec but no shape: a codec whose
// header is not read here (LATM, Opus).
[[nodiscard]] std::optional<RunHead> read_run_head(std::span<const std::uint8_t> bytes);

// One frame of packed audio.
struct PackedFrame {
    std::size_t length = 0;  // the frame's bytes, its header included
    RunHead head;            // its codec and shape; no picture
    bool operator==(const PackedFrame&) const = default;
};

// The ADTS or MPEG audio frame whose header starts `bytes` (7 bytes, or 4,
// are enough to tell); none for anything else, E-AC-3 and AC-3 included.
[[nodiscard]] std::optional<PackedFrame> packed_frame(std::span<const std::uint8_t> bytes);

}  // namespace rurov::media
