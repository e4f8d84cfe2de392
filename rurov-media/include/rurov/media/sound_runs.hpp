#pragma once

// What a run of a stream (pieces on one clock, a run starting at an HLS
// discontinuity, a change of head, or a jump of the timestamps) carries, read from its own bytes:
// the codecs of its picture and sound and the rate and channels its sound is coded in. Read without
// a tool, so that the runs of a stream are told apart with or without ffprobe, at no cost per run.

#include <cstdint>
#include <optional>
#include <span>

#include "rurov/media/media_head.hpp"

namespace rurov::media {

// The head of the run whose first bytes are `bytes`: an MPEG-TS segment at
// any of its packet strides (its program's streams as the PMT lists them,
// the shape from the first frame of the sound's first PES packet), or packed
// ADTS, MPEG or (E-)AC-3 audio behind any ID3v2 tags, judged as
// head_container judges it. None when the bytes are neither, when a
// segment's PMT or its sound's first frame header does not lie within them,
// or when a segment without sound of a known codec has a stream that may be
// sound of another. A head with a sound codec but no shape: a codec whose
// header is not read here (LATM, Opus), or a frame that does not state it.
[[nodiscard]] std::optional<RunHead> read_run_head(std::span<const std::uint8_t> bytes);

}  // namespace rurov::media
