#pragma once

// What a start that cannot go on says: on the error output after
// `context::kTextStartFailed` and ": ", and, where the user would see
// nothing else, in a notification. Russian, with our own words for the
// system's errors (core::file_error_text), never the system's English.

#include <filesystem>
#include <string>
#include <string_view>

#include "rurov/platform/local_socket.hpp"

namespace rurov::shell {

inline constexpr std::string_view kTextNoDataFolder =
    "не найдена папка данных: не заданы ни XDG_DATA_HOME, ни HOME";
inline constexpr std::string_view kTextNoDisplay =
    "нет графического экрана: переменные DISPLAY и WAYLAND_DISPLAY не заданы, или экран "
    "недоступен";
inline constexpr std::string_view kTextNoMainWindow = "не удалось создать главное окно";
inline constexpr std::string_view kTextContextBroken = "встроенная страница программы повреждена";

// The line of a start that failed: "не удалось запустить RUROV: " + `why`.
[[nodiscard]] std::string start_failed_text(std::string_view why);

// The thread that builds the program's context could not be started.
[[nodiscard]] std::string thread_failed_text(int code);

// No private runtime folder for the instance's lock and socket.
[[nodiscard]] std::string runtime_folder_text(const platform::RuntimeFolderError& error);

// The instance's lock or socket failed.
[[nodiscard]] std::string instance_failed_text(int code);

// The data folder's lock file `path` is no regular file and could not be
// replaced (`code`): what is wrong and what to remove.
[[nodiscard]] std::string lock_unusable_text(const std::filesystem::path& path, int code);

}  // namespace rurov::shell
