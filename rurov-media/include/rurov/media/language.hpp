#pragma once

// The language of an audio stream as FFmpeg is told to write it.

#include <optional>
#include <string>
#include <string_view>

namespace rurov::media {

// The ISO 639-2 code for a language tag as manifests and playlists give it
// (a DASH `lang`, an HLS LANGUAGE: RFC 5646, ASCII case ignored): the
// primary subtag's two-letter code becomes its three-letter one ("ru" ->
// "rus", "en-US" -> "eng"); a three-letter code stays, in the bibliographic
// form where ISO 639-2 has two ("fra" -> "fre"). Nothing for "und", an
// unknown two-letter code or a tag whose primary subtag is not two or three
// letters.
[[nodiscard]] std::optional<std::string> iso639_2_language(std::string_view tag);

}  // namespace rurov::media
