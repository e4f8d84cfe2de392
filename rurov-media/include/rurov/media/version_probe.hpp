#pragma once

// The tool version probe: is the tool there, where, which version, and what is
// wrong with it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/media/tools.hpp"

namespace rurov::media {

// How long a tool may take to print its version.
inline constexpr std::chrono::milliseconds kVersionProbeLimit{15'000};

// Looks `kind` up in `registry` and runs it with its version switch
// ("--version" for yt-dlp, "-version" for FFmpeg and ffprobe) under `limit`.
// Never fails: every problem becomes the status's `problem` text. Blocks the
// calling thread for at most a little more than `limit`; a tool that does not
// finish in time is killed together with everything it started. `limit` is
// only shortened by tests: the problem text names 15 seconds in any case.
[[nodiscard]] ToolStatus probe_tool(const ToolRegistry& registry, ToolKind kind,
                                    std::chrono::milliseconds limit = kVersionProbeLimit);

// The version that a tool's standard output announces: the first non-blank
// line, whole for yt-dlp; for FFmpeg and ffprobe the word after the word
// "version" in that line. nullopt when there is none.
[[nodiscard]] std::optional<std::string> read_version(ToolKind kind, std::string_view stdout_bytes);

// "2025.01.15" -> {2025, 1, 15}. Each "."-separated piece is an optional "+"
// and digits fitting 64 bits; any other piece counts as 0. Never empty.
[[nodiscard]] std::vector<std::uint64_t> parse_version_parts(std::string_view text);

// Whether `latest` is a newer version than `current` (both trimmed, compared
// piece by piece; a longer list wins when the shared pieces are equal).
[[nodiscard]] bool is_newer_version(std::string_view latest, std::string_view current);

}  // namespace rurov::media
