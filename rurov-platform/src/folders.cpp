/*
 * Works out where data, cache and downloads live, from the XDG variables with fallbacks under
 * HOME, and renames files with or without retries. The lookups only compute paths and create no
 * folder; those returning an optional are empty when no source gives a usable path.
 * default_download_folder asks downloads_dir, which tries the environment, then user-dirs.dirs
 * through parse_user_dirs_download, then "Downloads" in the home folder. retry_fs_op receives the
 * rename as a parameter, so it repeats whatever operation it is given.
 */
#include "rurov/platform/folders.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace rurov::platform {
namespace {

// An environment value that is set, not empty and an absolute path.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // A relative value counts as not set, as the XDG base directory rules demand; it would
    // otherwise depend on the current folder.
    if (value == nullptr || *value == '\0' || *value != '/')
        return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_dir() {
    return absolute_env("HOME");
}

std::optional<std::filesystem::path> config_home() {
    if (auto dir = absolute_env("XDG_CONFIG_HOME"))
        return dir;
    if (auto home = home_dir())
        return *home / ".config";
    return std::nullopt;
}

// These refusals may pass by themselves, for instance when a file is in use. retry_fs_op returns
// other codes at once.
bool transient(int code) {
    return code == EACCES || code == EPERM || code == EBUSY;
}

}  // namespace

std::optional<std::filesystem::path> data_home() {
    if (auto dir = absolute_env("XDG_DATA_HOME"))
        return dir;
    if (auto home = home_dir())
        return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> cache_home() {
    if (auto dir = absolute_env("XDG_CACHE_HOME"))
        return dir;
    if (auto home = home_dir())
        return *home / ".cache";
    return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir() {
    auto home = data_home();
    if (!home)
        return std::nullopt;
    return *home / std::string(kAppIdentifier);
}

std::optional<std::filesystem::path> parse_user_dirs_download(std::string_view text,
                                                              const std::filesystem::path& home) {
    constexpr std::string_view kEy = "XDG_DOWNLOAD_DIR=";
    // A later assignment replaces this even when its path is not absolute, so a bad last line
    // gives nullopt and not the earlier folder.
    std::optional<std::filesystem::path> found;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline takes the rest of the text, and the emptied text then ends
        // the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (!line.starts_with(kEy))
            continue;
        std::string_view value = line.substr(kEy.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        std::string path;
        // Only a leading $HOME is expanded. With home "/home/u", "$HOME/Load" loses its first 5
        // characters and becomes "/home/u/Load".
        if (value.starts_with("$HOME")) {
            path = home.string();
            path += value.substr(5);
        } else {
            path = value;
        }
        // The last assignment wins, as when the file is sourced by a shell.
        found = path.starts_with('/') ? std::optional(std::filesystem::path(path)) : std::nullopt;
    }
    return found;
}

std::optional<std::filesystem::path> downloads_dir() {
    if (auto dir = absolute_env("XDG_DOWNLOAD_DIR"))
        return dir;
    auto home = home_dir();
    // Both are needed: the configuration folder may come from its own variable while HOME is
    // unset, and the paths in the file usually refer to $HOME.
    if (auto config = config_home(); config && home) {
        std::ifstream in(*config / "user-dirs.dirs", std::ios::binary);
        if (in) {
            std::ostringstream text;
            text << in.rdbuf();
            if (auto dir = parse_user_dirs_download(text.str(), *home))
                return dir;
        }
    }
    if (home)
        return *home / "Downloads";
    return std::nullopt;
}

// Always gives a path: without any downloads folder it uses one inside `data_dir`.
std::filesystem::path default_download_folder(const std::filesystem::path& data_dir) {
    if (auto downloads = downloads_dir())
        return *downloads / "RUROV";
    return data_dir / "downloads";
}

// Appends to the name itself: "/a/file" and ".part" give "/a/file.part", where the path operator
// would give "/a/file/.part".
std::filesystem::path join_os_str(const std::filesystem::path& base, std::string_view suffix) {
    std::string text = base.native();
    text += suffix;
    return std::filesystem::path(std::move(text));
}

// An existing file at `to` is replaced in one step. Both paths must be on the same file system,
// otherwise the rename fails.
Status<OsError> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0)
        return fail(last_os_error());
    return {};
}

Status<OsError> retry_fs_op(const std::filesystem::path& from, const std::filesystem::path& to,
                            const RenameFn& rename) {
    constexpr int kMaxAttempts = 50;
    for (int attempt = 1;; ++attempt) {
        auto done = rename(from, to);
        if (done)
            return {};
        // The 50th failure is returned as it is. With 49 pauses of 100 ms the calling thread may
        // be held for about 4.9 seconds, plus the time of the attempts.
        if (!transient(done.error().code) || attempt >= kMaxAttempts)
            return done;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace rurov::platform
