#pragma once

// What the browser extension is offered for an analysed link: one choice per
// variant with a short label, a size or bitrate hint, and the output formats
// this machine can make (which depends on FFmpeg being found). Pure.

#include <optional>
#include <string>

#include "rurov/base/result.hpp"
#include "rurov/core/media.hpp"
#include "rurov/core/plan.hpp"
#include "rurov/protocol/message.hpp"

namespace rurov::app {

// The standard height (144 ... 2160) nearest to max(short side, long side * 9 / 16);
// the lower one on a tie.
[[nodiscard]] std::uint32_t standard_height(const core::Resolution& r);

// "Только звук", "{height}p", or the container's name.
[[nodiscard]] std::string choice_label(const core::MediaVariant& v);
// "≈ 50 МБ", "≈ 1.5 ГБ", "2.5 Мбит/с", or none.
[[nodiscard]] std::optional<std::string> choice_detail(const core::MediaVariant& v);
// The "original" format choice: "MP4" for video in MP4, else "Как в источнике (<container>)".
[[nodiscard]] protocol::FormatChoice format_label(const core::MediaVariant& v);

// The choices reply for `info`, with `ffmpeg_available` deciding the formats.
[[nodiscard]] protocol::msg::Choices build_choices(const core::MediaInfo& info,
                                                   bool ffmpeg_available);

// Whether the choices built for the variant `variant_id` of `info` offer the
// format named `format`. A variant that `info` does not hold has no choices to
// hold against: true, and the download's planning decides.
[[nodiscard]] bool format_offered(const core::MediaInfo& info, std::string_view variant_id,
                                  std::string_view format, bool ffmpeg_available);

// The output format a download request names, byte for byte.
[[nodiscard]] std::optional<core::OutputFormat> parse_output_format(std::string_view name);

}  // namespace rurov::app
