#include "rurov/core/settings.hpp"

#include <algorithm>
#include <string_view>

#include "rurov/core/link.hpp"

namespace rurov::core {

namespace {

// True when the text holds nothing but white space (the empty text included).
// Bytes that are not valid UTF-8 count as other characters.
[[nodiscard]] bool is_blank(std::string_view text) {
    return trim_white_space(text).empty();
}

void drop_blank(std::optional<std::string>& text) {
    if (text && is_blank(*text))
        text.reset();
}

}  // namespace

Settings normalize_settings(Settings settings) {
    drop_blank(settings.download_dir);
    drop_blank(settings.ytdlp_path);
    drop_blank(settings.ffmpeg_path);
    settings.max_concurrent = std::clamp<std::uint32_t>(settings.max_concurrent, 1, 10);
    settings.connections_per_task = std::clamp<std::uint32_t>(settings.connections_per_task, 1, 32);
    if (settings.speed_limit_kbps == 0u)
        settings.speed_limit_kbps.reset();
    return settings;
}

}  // namespace rurov::core
