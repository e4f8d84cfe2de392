#pragma once

// The desktop's own services: notifications (freedesktop notification server
// through libnotify), opening a path with the user's default program, and
// showing a file in its folder (the file manager's org.freedesktop.FileManager1
// interface, else the folder opened with its default program).
//
// Each call blocks its caller on the session bus or on starting a program:
// call them from a worker thread, never from the GTK main thread. All are
// safe to call from several threads.

#include <filesystem>
#include <string>
#include <string_view>

#include "rurov/base/result.hpp"

namespace rurov::platform {

// Shows a desktop notification. `title` and `body` are plain text: the body
// is markup-escaped, since notification servers may read it as markup.
// `app_name` names the sender; `icon` is an icon name or file path (may be empty).
[[nodiscard]] Status<std::string> notify(std::string_view app_name, std::string_view title,
                                         std::string_view body, std::string_view icon = {});

// The opening functions below fail with a text for the user: what could not
// be opened, in Russian ("Не удалось открыть папку"), followed by
// ". Подробности: " and the details: for the usual refusals (no program for
// the file's type, nothing at the path) a Russian text, else the desktop's
// own text, which may be in any language.
[[nodiscard]] std::string opener_failure_text(std::string_view what, std::string_view system_text);

// Opens a file or folder with the user's default program for it.
[[nodiscard]] Status<std::string> open_path(const std::filesystem::path& path);

// Opens an address (mailto:, tel:, http:, https:) with the user's default
// handler.
[[nodiscard]] Status<std::string> open_uri(std::string_view uri);

// Shows `path` selected in the file manager; when no file manager answers on
// the session bus, opens its folder instead (failing as open_path does).
[[nodiscard]] Status<std::string> reveal_path(const std::filesystem::path& path);

// Sets the environment variable `name` to `value` for this process and for
// what it starts for its own work (GTK, WebKit's processes, the tools),
// unless the user's environment already has it. The programs the user opens
// through open_path, open_uri and reveal_path get the user's environment:
// without the variables set here. Call it before other threads start: the
// environment is not safe to change while other threads read it.
void set_own_environment(const char* name, const char* value);

// The markup escape used for notification bodies ("&" → "&amp;", "<" →
// "&lt;", ">" → "&gt;", quotes).
[[nodiscard]] std::string escape_markup(std::string_view text);

}  // namespace rurov::platform
