#pragma once

// yt-dlp's single-JSON answer for one media item and how its formats become
// the variants and audio tracks that RUROV offers. Pure computation: no I/O,
// no shared state; every function may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/base/json.hpp"
#include "rurov/base/result.hpp"
#include "rurov/core/media.hpp"

namespace rurov::providers {

// One entry of `formats`. Numbers are kilobits per second (`tbr`, `abr`) and
// bytes (`filesize`, `filesize_approx`) as yt-dlp reports them.
struct YtFormat {
    std::string format_id;
    std::optional<std::string> ext;
    std::optional<std::string> vcodec;
    std::optional<std::string> acodec;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<double> tbr;
    std::optional<double> abr;
    std::optional<double> filesize;
    std::optional<double> filesize_approx;
    std::optional<std::string> protocol;
    // Any JSON value; only the literal `true` marks the format as protected.
    std::optional<json::Value> has_drm;
    std::optional<std::string> language;
    std::optional<std::string> format_note;

    bool operator==(const YtFormat&) const = default;
};

// The top-level object yt-dlp prints for one media item.
struct YtInfo {
    std::optional<std::string> id;
    std::optional<std::string> type;  // JSON key "_type"
    std::optional<std::string> title;
    std::optional<double> duration;  // seconds
    std::optional<std::string> thumbnail;
    std::vector<YtFormat> formats;  // an absent key gives an empty list

    bool operator==(const YtInfo&) const = default;
};

// How yt-dlp's answer is parsed. yt-dlp cuts long texts (descriptions) by
// UTF-16 units and may leave half of a surrogate pair escaped alone; that
// half reads as U+FFFD rather than losing the whole analysis.
inline constexpr json::ParseOptions kYtdlpJson{.lone_surrogates_as_replacement = true};

// Reads the whole text as one YtInfo: unknown keys skipped, a known key twice
// refused, null counting as absent except for `formats`, each record also
// accepted in its positional (array) form, nothing but white space after the
// value. The error carries the JSON reader's description with its position.
[[nodiscard]] Result<YtInfo, json::Error> parse_yt_info(std::string_view text);

// What the formats offer, best first.
struct YtdlpMedia {
    std::vector<core::MediaVariant> variants;  // video formats, then one per audio track
    std::vector<core::AudioTrack> audio_tracks;
    // Some format is usable, but every usable one is DRM-protected.
    bool drm_only = false;
};

// Drops unusable and protected formats, orders the video formats by height
// and bitrate, keeps the best audio format per language. Never fails.
[[nodiscard]] YtdlpMedia build_ytdlp_media(const std::vector<YtFormat>& formats);

// False for MHTML pages, storyboards and formats that say they carry neither
// video nor audio.
[[nodiscard]] bool is_usable_format(const YtFormat& format);

// The variant that one format gives, field by field.
[[nodiscard]] core::MediaVariant format_to_variant(const YtFormat& format);

// The container for a file extension (ASCII case ignored); unknown for
// anything not listed and for no extension.
[[nodiscard]] core::Container container_from_ext(const std::optional<std::string>& ext);

}  // namespace rurov::providers
