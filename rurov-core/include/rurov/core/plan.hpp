#pragma once

// What the user chose (Selection) and what the download engine executes
// (DownloadPlan), with their JSON forms. Both are stored with a task and read
// back after a restart; the writers and readers here round-trip exactly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "rurov/base/json.hpp"

namespace rurov::core {

enum class OutputFormat : std::uint8_t { original, mp4, mkv, webm, mov, mp3, m4a, wav };

// The JSON name, the only text form of an output format ("original", "mp4", ...).
[[nodiscard]] std::string_view json_name(OutputFormat format);
// Exact, case-sensitive inverse of json_name; anything else gives the reader's
// unknown-variant message listing the eight names.
[[nodiscard]] json::Result<OutputFormat> output_format_from_name(std::string_view name);
[[nodiscard]] json::Result<OutputFormat> read_output_format(const json::Value& v,
                                                            const json::Context& cx);

struct Selection {
    std::string variant_id;
    std::optional<std::string> audio_track_id;  // absent: the default track
    OutputFormat output = OutputFormat::original;
    bool operator==(const Selection&) const = default;
};

// Extra HTTP request headers: ordered (name, value) pairs; names may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpPlan {
    std::string url;
    Headers headers;
    std::optional<std::uint64_t> size_bytes;
    bool supports_range = false;  // the file can be fetched in parts and resumed
    bool operator==(const HttpPlan&) const = default;
};

struct HlsPlan {
    std::string playlist_url;
    std::optional<std::string> audio_playlist_url;
    Headers headers;
    std::optional<OutputFormat> merge_output;
    // The LANGUAGE of the audio rendition the plan takes (the one of
    // `audio_playlist_url`, or the rendition fetched alone), as the master
    // playlist gives it. Written to the plan's JSON as "audioLanguage", and
    // only when present, so that plans stored without it read back alike.
    std::optional<std::string> audio_language = std::nullopt;
    // The chosen variant's bit rate in bits per second (its AVERAGE-BANDWIDTH,
    // else its BANDWIDTH), which covers the audio rendition it names too.
    // The size expected before any piece is in. Written as "bandwidth", and
    // only when present.
    std::optional<std::uint64_t> bandwidth = std::nullopt;
    bool operator==(const HlsPlan&) const = default;
};

struct DashPlan {
    std::string mpd_url;
    std::optional<std::string> video_id;
    std::optional<std::string> audio_id;
    Headers headers;
    std::optional<OutputFormat> merge_output;
    bool operator==(const DashPlan&) const = default;
};

struct YtDlpPlan {
    std::string url;
    std::string format;  // yt-dlp format selector, video and audio ids joined by "+"
    std::optional<OutputFormat> merge_output;
    std::optional<std::string> referer;
    Headers headers;
    bool operator==(const YtDlpPlan&) const = default;
};

// Cases in this order: http, hls, dash, ytDlp.
using DownloadPlan = std::variant<HttpPlan, HlsPlan, DashPlan, YtDlpPlan>;

// The case's JSON `type`: "http", "hls", "dash" or "ytDlp".
[[nodiscard]] std::string_view plan_type(const DownloadPlan& plan);

// {"variantId":…,"audioTrackId":…,"output":…}, compact.
[[nodiscard]] std::string write_selection_json(const Selection& selection);
void write_selection(json::Writer& w, const Selection& selection);
// From a parsed value (command argument; by default without positions).
[[nodiscard]] json::Result<Selection> read_selection(
    const json::Value& v, const json::Context& cx = json::Context::of_value());
// From stored text: messages carry " at line {} column {}"; only white space
// may follow the value.
[[nodiscard]] json::Result<Selection> read_selection_text(std::string_view text);

// No plan gives no text; a plan its compact JSON object, `type` first.
[[nodiscard]] std::optional<std::string> write_plan_json(const std::optional<DownloadPlan>& plan);
[[nodiscard]] std::string write_plan_json(const DownloadPlan& plan);
void write_plan(json::Writer& w, const DownloadPlan& plan);

// The header list as [["name","value"],...].
[[nodiscard]] std::string write_headers_json(const Headers& headers);
void write_headers(json::Writer& w, const Headers& headers);
[[nodiscard]] json::Result<Headers> read_headers(const json::Value& v, const json::Context& cx);

// A plan from stored text; only white space may follow the value.
[[nodiscard]] json::Result<DownloadPlan> read_download_plan(std::string_view text);
// A plan from a parsed value (for records that embed one).
[[nodiscard]] json::Result<DownloadPlan> read_download_plan(const json::Value& v,
                                                            const json::Context& cx);

}  // namespace rurov::core
