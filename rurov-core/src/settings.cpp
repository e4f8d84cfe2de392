#include "rurov/core/settings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>

#include "rurov/base/text.hpp"
#include "rurov/core/file_errors.hpp"
#include "rurov/core/link.hpp"

namespace rurov::core {

namespace {

// True when the text holds nothing but white space (the empty text included).
// Bytes that are not valid UTF-8 count as other characters.
[[nodiscard]] bool is_blank(std::string_view text) {
    return text::trim_white_space(text).empty();
}

void drop_blank(std::optional<std::string>& text) {
    if (text && is_blank(*text))
        text.reset();
}

// NUL, the C0 controls and DEL, and the C1 controls (U+0080-U+009F).
[[nodiscard]] bool has_control_character(std::string_view text) {
    while (!text.empty()) {
        const text::Utf8Step step = text::decode_utf8(text);
        const char32_t cp = step.code_point;
        if (step.valid && (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)))
            return true;
        text.remove_prefix(step.valid ? step.length : 1);
    }
    return false;
}

// The refusal text for a path that is not a plain absolute path, or none.
std::optional<std::string> path_refusal(std::string_view what, std::string_view path) {
    if (has_control_character(path))
        return std::string(what) +
               " содержит управляющие символы: такой путь не может быть использован";
    if (path.starts_with('~')) {
        return std::string(what) +
               " начинается с «~», но «~» здесь не раскрывается: укажите полный путь от «/»";
    }
    if (!path.starts_with('/'))
        return std::string(what) + " должен быть полным путём от корня «/»";
    return std::nullopt;
}

}  // namespace

Status<std::string> check_download_folder(std::string_view folder) {
    if (auto refused = path_refusal("Путь к папке загрузок", folder))
        return rurov::fail(std::move(*refused));
    const std::string path(folder);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            return rurov::fail(std::string("Папка загрузок указывает на файл, а не на папку"));
        return {};
    }
    if (errno != ENOENT)
        return rurov::fail("Папка загрузок недоступна: " + file_error_text(errno));
    // Missing: a download makes it, and every missing folder above it, but
    // not in the place of a link to nothing, wherever in the path it stands.
    // The nearest part of the path that is there decides.
    std::filesystem::path part(path);
    for (;;) {
        if (::lstat(part.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode) && ::stat(part.c_str(), &st) != 0) {
                return rurov::fail(
                    std::string("Папка загрузок указывает на ссылку, которая никуда не ведёт"));
            }
            return {};
        }
        if (errno != ENOENT)
            return {};
        std::filesystem::path parent = part.parent_path();
        if (parent == part || parent.empty())
            return {};
        part = std::move(parent);
    }
}

Status<std::string> check_settings_paths(const Settings& settings) {
    if (settings.download_dir) {
        if (auto checked = check_download_folder(*settings.download_dir); !checked)
            return checked;
    }
    struct Field {
        std::string_view what;
        const std::optional<std::string>& path;
    };
    const Field fields[] = {
        {"Путь к yt-dlp", settings.ytdlp_path},
        {"Путь к FFmpeg", settings.ffmpeg_path},
    };
    for (const Field& field : fields) {
        if (!field.path)
            continue;
        if (auto refused = path_refusal(field.what, *field.path))
            return rurov::fail(std::move(*refused));
    }
    return {};
}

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
