#pragma once

// How FFmpeg and ffprobe are told to read the files the download engine
// wrote itself (track files, part files). Left to themselves they pick the
// demuxer from the content, and downloaded bytes shaped as an HLS playlist
// or a concat list would make them read whatever local files it names.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "rurov/media/media_head.hpp"

namespace rurov::media {

// The demuxers a tool may use on one of our files: containers that never
// open another file. Passed as "-format_whitelist" before every input, so a
// playlist, a list of files or an image sequence is refused, never followed.
inline constexpr std::string_view kSingleFileDemuxers =
    "mov,matroska,mpegts,mpeg,mp3,aac,ac3,eac3,flac,ogg,wav,w64,aiff,avi,flv,asf,caf,amr,ape,wv,"
    "dv";

// The demuxer for a file in the container named by `extension` (without the
// dot, ASCII case ignored): "ts" gives "mpegts", "mp4", "m4a", "m4v" and
// "mov" give "mp4", "webm", "mkv" and "mka" give "matroska"; the empty text
// for anything else (the tool then picks among kSingleFileDemuxers).
[[nodiscard]] std::string input_format_for(std::string_view extension);

// The extension of a file in the container named by the demuxer `format`, the
// mirror of input_format_for: "mpegts" gives "ts", "mp4" "mp4", "matroska"
// "mkv", "aac" "aac", "mp3" "mp3" (and "ac3", "eac3", "flac", "ogg", "wav" their own); the
// empty text for any other.
[[nodiscard]] std::string_view extension_for_format(std::string_view format);

// The demuxer for a file whose first bytes are `head`, read from those bytes
// by the media head (head_container, demuxer_of): "mp4", "matroska",
// "mpegts", or for packed audio, also behind ID3v2 tags (as HLS packed audio
// starts), "aac", "mp3", "ac3" or "eac3". The empty text for anything else,
// a playlist or a list of files included, and for ID3v2 tags that `head`
// does not hold to their end.
[[nodiscard]] std::string input_format_from_bytes(std::span<const std::uint8_t> head);

// The bytes a caller reads for input_format_from_bytes: room for the tags
// that packagers put before packed audio.
inline constexpr std::size_t kFormatHeadBytes = 64 * 1024;

}  // namespace rurov::media
