/*
 * Stores the application settings as text rows of key and value in the settings table. Load reads
 * the whole table into a map and converts the keys it knows; a missing or unreadable number or
 * flag does not fail the load. Save writes its full list of keys in one transaction, so a failure
 * part way leaves the old rows. Both use core::normalize_settings, load after reading and save
 * before writing. The key strings link the two, so a name changed in one has to change in the
 * other.
 */
#include "rurov/db/settings_repo.hpp"

#include <array>
#include <map>
#include <optional>
#include <string_view>

#include "rurov/base/text.hpp"

namespace rurov::db {

namespace {

constexpr std::string_view kSelectAll = "SELECT key, value FROM settings";
constexpr std::string_view kDeleteKey = "DELETE FROM settings WHERE key = ?1";
// excluded.value is the value this INSERT offered, so an existing key gets the new text. The
// conflict clause needs a unique constraint on key.
constexpr std::string_view kUpsert =
    "INSERT INTO settings(key, value) VALUES (?1, ?2)\n"
    "                         ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// An unsigned 32-bit decimal: an optional single "+", then one or more ASCII
// digits (leading zeros allowed), at most 4294967295; nothing else.
[[nodiscard]] std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    return text::parse_decimal<std::uint32_t>(text);
}

[[nodiscard]] bool parse_bool(const std::optional<std::string>& text, bool fallback) {
    // Matches only the exact lower-case words, so a missing row, "TRUE" or "1" gives the fallback.
    if (text == "true")
        return true;
    if (text == "false")
        return false;
    return fallback;
}

[[nodiscard]] std::string bool_text(bool value) {
    return value ? "true" : "false";
}

}  // namespace

Result<core::Settings, std::string> SqliteSettingsRepository::load() {
    auto rows = pool_.query(kSelectAll);
    if (!rows)
        return fail(std::move(rows.error()));
    std::map<std::string, std::string, std::less<>> values;
    for (const auto& row : *rows) {
        auto key = row.text_at(0);
        if (!key)
            return fail(std::move(key.error()));
        auto value = row.text_at(1);
        if (!value)
            return fail(std::move(value.error()));
        values.insert_or_assign(std::move(*key), std::move(*value));
    }
    auto find = [&](std::string_view key) -> std::optional<std::string> {
        auto it = values.find(key);
        if (it == values.end())
            return std::nullopt;
        return it->second;
    };
    // A missing row and text that does not parse both give no value, so "abc" becomes the default
    // for max_concurrent but leaves speed_limit_kbps unset.
    auto number = [&](std::string_view key) -> std::optional<std::uint32_t> {
        auto text = find(key);
        return text ? parse_u32(*text) : std::nullopt;
    };

    const core::Settings defaults;
    core::Settings s;
    s.download_dir = find("download_dir");
    s.max_concurrent = number("max_concurrent").value_or(defaults.max_concurrent);
    s.connections_per_task = number("connections_per_task").value_or(defaults.connections_per_task);
    s.speed_limit_kbps = number("speed_limit_kbps");
    s.clipboard_monitor = parse_bool(find("clipboard_monitor"), defaults.clipboard_monitor);
    s.notifications = parse_bool(find("notifications"), defaults.notifications);
    s.ytdlp_path = find("ytdlp_path");
    s.ffmpeg_path = find("ffmpeg_path");
    s.auto_update_tools = parse_bool(find("auto_update_tools"), defaults.auto_update_tools);
    s.auto_update_app = parse_bool(find("auto_update_app"), defaults.auto_update_app);
    s.auto_resume = parse_bool(find("auto_resume"), defaults.auto_resume);
    s.open_folder_when_done =
        parse_bool(find("open_folder_when_done"), defaults.open_folder_when_done);
    return core::normalize_settings(std::move(s));
}

Status<std::string> SqliteSettingsRepository::save(const core::Settings& settings) {
    const core::Settings s = core::normalize_settings(settings);
    auto number = [](std::optional<std::uint32_t> n) -> std::optional<std::string> {
        if (!n)
            return std::nullopt;
        return std::to_string(*n);
    };
    // The size must equal the number of entries: a spare slot would have an empty key and no
    // value, and so run a DELETE. A new setting also needs its line in load.
    const std::array<std::pair<std::string_view, std::optional<std::string>>, 12> pairs{{
        {"ytdlp_path", s.ytdlp_path},
        {"ffmpeg_path", s.ffmpeg_path},
        {"auto_update_tools", bool_text(s.auto_update_tools)},
        {"auto_update_app", bool_text(s.auto_update_app)},
        {"auto_resume", bool_text(s.auto_resume)},
        {"open_folder_when_done", bool_text(s.open_folder_when_done)},
        {"download_dir", s.download_dir},
        {"max_concurrent", number(s.max_concurrent)},
        {"connections_per_task", number(s.connections_per_task)},
        {"speed_limit_kbps", number(s.speed_limit_kbps)},
        {"clipboard_monitor", bool_text(s.clipboard_monitor)},
        {"notifications", bool_text(s.notifications)},
    }};

    auto tx = pool_.begin();
    if (!tx)
        return fail(std::move(tx.error()));
    for (const auto& [key, value] : pairs) {
        // No value deletes the row, so that a later load finds nothing and leaves the field unset.
        // An optional number holding 0 still counts as a value and is written as "0".
        auto done = value ? tx->execute(kUpsert, {std::string(key), *value})
                          : tx->execute(kDeleteKey, {std::string(key)});
        if (!done)
            return fail(std::move(done.error()));  // rolled back with `tx`
    }
    return tx->commit();
}

}  // namespace rurov::db
