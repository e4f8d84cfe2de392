#include "rurov/core/settings.hpp"

#include <algorithm>
#include <string_view>
#include "rurov/base/unicode.hpp"

namespace rurov::core {

namespace {

using unicode::is_white_space;

// True when the text holds nothing but white space (the empty text included).
// Bytes that are not valid UTF-8 count as other characters.
[[nodiscard]] bool is_blank(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t c = 0;
        if (lead < 0x80) {
            length = 1;
            c = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            c = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            c = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (next & 0x3F);
        }
        // Overlong forms and surrogates are not valid UTF-8; none of them is
        // a white-space character either way.
        if (!is_white_space(c))
            return false;
        if ((length == 3 && c < 0x800) || (length == 4 && c < 0x10000))
            return false;
        i += length;
    }
    return true;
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
