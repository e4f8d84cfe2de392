#pragma once

// The program's per-user folders on Linux (XDG base directories and user
// directories) and the file renames of database recovery.
//
// Environment variables whose value is empty count as unset; a relative
// value is ignored as the XDG rules ask. Every function reads the
// environment at the moment of the call and may be called from any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "rurov/base/result.hpp"
#include "rurov/platform/os_error.hpp"

namespace rurov::platform {

// The application identifier, after which the data folder is named.
inline constexpr std::string_view kAppIdentifier = "app.rurov.desktop";

// $XDG_DATA_HOME, else $HOME/.local/share; none when neither gives an
// absolute path.
[[nodiscard]] std::optional<std::filesystem::path> data_home();

// $XDG_CACHE_HOME, else $HOME/.cache; none when neither gives an absolute
// path.
[[nodiscard]] std::optional<std::filesystem::path> cache_home();

// The program's data folder: data_home() joined with app_identifier. Not
// created here (opening the database creates it).
[[nodiscard]] std::optional<std::filesystem::path> app_data_dir();

// The user's Downloads folder: XDG_DOWNLOAD_DIR from the environment, else
// from "user-dirs.dirs" in $XDG_CONFIG_HOME (or $HOME/.config), with "$HOME"
// expanded; else $HOME/Downloads. None when no absolute path results.
[[nodiscard]] std::optional<std::filesystem::path> downloads_dir();

// The value of XDG_DOWNLOAD_DIR in the text of a "user-dirs.dirs" file
// (shell-style `XDG_DOWNLOAD_DIR="$HOME/Downloads"`), "$HOME" replaced by
// `home`. None when the line is missing or its value is not absolute.
[[nodiscard]] std::optional<std::filesystem::path> parse_user_dirs_download(
    std::string_view text, const std::filesystem::path& home);

// The default download folder: downloads_dir() joined with "RUROV", or
// "downloads" in `data_dir` when the Downloads folder cannot be found.
[[nodiscard]] std::filesystem::path default_download_folder(const std::filesystem::path& data_dir);

// A new path whose text is `base` followed by `suffix`, with no separator
// between them ("rurov.db" + "-wal" gives "rurov.db-wal").
[[nodiscard]] std::filesystem::path join_os_str(const std::filesystem::path& base,
                                                std::string_view suffix);

// The rename step of retry_fs_op: a test seam.
using RenameFn = std::function<Status<OsError>(const std::filesystem::path& from,
                                               const std::filesystem::path& to)>;

// rename(2): moves `from` to `to`, replacing a file of that name.
[[nodiscard]] Status<OsError> rename_replace(const std::filesystem::path& from,
                                             const std::filesystem::path& to);

// Renames `from` to `to`, replacing `to`, and tries again after 100 ms
// (a sleep of the calling thread) while the failure is transient: EACCES,
// EPERM or EBUSY. At most 50 attempts; any other failure, or the 50th,
// is returned at once.
[[nodiscard]] Status<OsError> retry_fs_op(const std::filesystem::path& from,
                                          const std::filesystem::path& to,
                                          const RenameFn& rename = rename_replace);

}  // namespace rurov::platform
