// The stored settings: rows of key and value text, read by the settings
// store. The input is lines of "key=value"; a value may be empty or anything
// else. Whatever is stored, loading gives a normalised record, and saving
// that record and loading again gives it back.

#include "rurov/core/settings.hpp"
#include "check.hpp"
#include "rurov/db/settings_repo.hpp"
#include "temp_database.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rurov;
    db::DatabasePool& pool = fuzz::temp_database();
    FUZZ_CHECK(pool.execute("DELETE FROM settings").has_value());

    std::string_view text = fuzz::as_text(data, size);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        auto stored =
            pool.execute("INSERT OR REPLACE INTO settings(key, value) VALUES (?1, ?2)",
                         {std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))});
        FUZZ_CHECK(stored.has_value());
    }

    db::SqliteSettingsRepository repository(pool);
    auto loaded = repository.load();
    FUZZ_CHECK(loaded.has_value());
    const core::Settings& s = *loaded;
    FUZZ_CHECK(core::normalize_settings(s) == s);
    FUZZ_CHECK(s.max_concurrent >= 1 && s.max_concurrent <= 10);
    FUZZ_CHECK(s.connections_per_task >= 1 && s.connections_per_task <= 32);
    FUZZ_CHECK(s.speed_limit_kbps != 0u);

    FUZZ_CHECK(repository.save(s).has_value());
    auto again = repository.load();
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == s);
    return 0;
}
