#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rurov/base/result.hpp"

namespace rurov::core {

// The user's settings, one record of twelve fields in this order. The store
// (rurov-db) normalises it on every load and before every save.
struct Settings {
    std::optional<std::string> download_dir;  // absent: the default download folder
    std::uint32_t max_concurrent = 3;         // 1..10
    std::uint32_t connections_per_task = 16;  // 1..32
    std::optional<std::uint32_t>
        speed_limit_kbps;  // KiB/s; absent: no limit (0 normalises to absent)
    bool clipboard_monitor = true;
    bool notifications = true;
    std::optional<std::string> ytdlp_path;
    std::optional<std::string> ffmpeg_path;
    bool auto_update_tools = true;
    bool auto_update_app = true;
    bool auto_resume = false;
    bool open_folder_when_done = false;

    bool operator==(const Settings&) const = default;
};

// Brings a record within its limits: blank optional texts become absent,
// counts are clamped, a zero speed limit becomes absent. Touches no storage.
[[nodiscard]] Settings normalize_settings(Settings settings);

// Refuses folder and tool paths that would not mean what the user reads in
// them: one holding NUL or another control character (the system sees only
// the text before a NUL), a relative path or one starting with "~" (nothing
// expands it: it would land under the process's working folder, which is
// the browser's when the bridge starts the program), a download folder
// that exists but is not a folder, one that is a link to nothing or lies
// under one (the nearest part of the path that exists is looked at), and one
// the system refuses to look at (its reason in our Russian words). A missing download folder
// passes: a download creates it. Give it the record as normalize_settings leaves it; the folder is
// looked at, nothing is created. The error is the Russian text for the first refused value. Also
// used where a stored value is about to be acted on (a download's start, a queue import), since a
// value stored before the check existed, or by anything else, was never put to it.
[[nodiscard]] Status<std::string> check_settings_paths(const Settings& settings);

// The download folder's part of check_settings_paths, for a folder taken
// from anywhere (a task's output folder when its job starts): refused as
// the download folder would be, a link to nothing included. Looks, creates
// nothing.
[[nodiscard]] Status<std::string> check_download_folder(std::string_view folder);

// The settings store. Implementations are safe to call from many threads at
// once; calls block, so they are never made on the UI thread.
class SettingsRepository {
  public:
    virtual ~SettingsRepository() = default;
    // The stored, normalised settings, or the store's error text.
    [[nodiscard]] virtual Result<Settings, std::string> load() = 0;
    // Stores the normalised record in one transaction, or returns the error text.
    [[nodiscard]] virtual Status<std::string> save(const Settings& settings) = 0;
};

}  // namespace rurov::core
