/*
 * Checks how application settings are kept as key and value texts in an SQLite table. A fixture
 * opens a new database in a temporary directory for each test. Raw SQL plants texts behind the
 * repository's back to examine loading by itself, and a raw dump of the table examines saving by
 * itself. Loading turns unreadable texts into fallbacks instead of errors, while saving writes
 * normalised values and deletes the rows of absent ones. The last cases require that a refused
 * save changes no row and that loads running beside saves see whole records.
 */
#include "rurov/db/settings_repo.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "rurov/testing/temp_dir.hpp"

namespace rurov::db {
namespace {

using core::Settings;

class SettingsRepositoryTest : public ::testing::Test {
  protected:
    // The tests write to the settings table right away, so open_database has to leave the schema
    // in place.
    SettingsRepositoryTest() : pool_(*open_database(dir_ / "rurov.db")), repo_(pool_) {}

    // Goes around the repository to plant texts that save would not write. The upsert lets a test
    // store the same key repeatedly. A failed ASSERT here leaves only this helper; the calling
    // test goes on.
    void store(const std::string& key, const std::string& value) {
        auto done = pool_.execute(
            "INSERT INTO settings(key, value) VALUES (?1, ?2) "
            "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
            {key, value});
        ASSERT_TRUE(done.has_value()) << done.error();
    }

    // Both columns are taken as text, so a NULL in either would break the dereference. The map
    // orders rows by key, which frees comparisons from the order of the query.
    std::map<std::string, std::string> rows() {
        std::map<std::string, std::string> out;
        auto fetched = pool_.query("SELECT key, value FROM settings");
        EXPECT_TRUE(fetched.has_value());
        for (const auto& row : *fetched)
            out[*row.text_at(0)] = *row.text_at(1);
        return out;
    }

    // Falls back to default settings after recording a failed load, so the caller has a value to
    // compare. The streamed error is evaluated only when the check fails.
    Settings loaded() {
        auto s = repo_.load();
        EXPECT_TRUE(s.has_value()) << s.error();
        return s.value_or(Settings{});
    }

    // Declaration order is construction order: the pool opens a file in the directory, and the
    // repository is built on the pool. Destruction runs backwards, so the directory goes last.
    testing::TempDir dir_;
    DatabasePool pool_;
    SqliteSettingsRepository repo_;
};

TEST_F(SettingsRepositoryTest, EmptyTableLoadsTheDefaults) {
    EXPECT_EQ(loaded(), Settings{});
}

TEST_F(SettingsRepositoryTest, NumbersAreReadStrictly) {
    struct Case {
        const char* stored;
        std::uint32_t max_concurrent;
    };
    // A number that fits 32 bits is clamped to 1..10, and other text gives the fallback 3. So "25"
    // becomes 10 and "4294967295" also becomes 10, but "4294967296" no longer fits and gives 3.
    // "-1" is unreadable, not a low number, hence 3 and not 1.
    const Case cases[] = {
        {"0", 1},  {"25", 10}, {"+7", 7},  {"007", 7},        {"4294967295", 10},
        {"-1", 3}, {" 5", 3},  {"5 ", 3},  {"abc", 3},        {"", 3},
        {"+", 3},  {"-", 3},   {"++7", 3}, {"4294967296", 3}, {"99999999999999999999", 3},
        {"٣", 3},  // a digit, but not an ASCII one
    };
    for (const auto& c : cases) {
        store("max_concurrent", c.stored);
        EXPECT_EQ(loaded().max_concurrent, c.max_concurrent) << "'" << c.stored << "'";
    }
    // Here the range is 1..32, checked past both ends.
    store("connections_per_task", "100");
    EXPECT_EQ(loaded().connections_per_task, 32u);
    store("connections_per_task", "0");
    EXPECT_EQ(loaded().connections_per_task, 1u);

    // Zero and unreadable text both load as no limit.
    const std::pair<const char*, std::optional<std::uint32_t>> limits[] = {{"0", std::nullopt},
                                                                           {"512", 512},
                                                                           {"x", std::nullopt},
                                                                           {"+0010", 10},
                                                                           {"-5", std::nullopt}};
    for (const auto& [stored, expected] : limits) {
        store("speed_limit_kbps", stored);
        EXPECT_EQ(loaded().speed_limit_kbps, expected) << stored;
    }
}

TEST_F(SettingsRepositoryTest, BooleansAreExactWordsElseTheDefault) {
    store("clipboard_monitor", "false");
    store("auto_resume", "true");
    EXPECT_FALSE(loaded().clipboard_monitor);
    EXPECT_TRUE(loaded().auto_resume);
    // The words contradict the defaults, true for clipboard_monitor and false for auto_resume, so
    // accepting the upper-case form would give the opposite result.
    store("clipboard_monitor", "FALSE");
    store("auto_resume", "TRUE");
    EXPECT_TRUE(loaded().clipboard_monitor);
    EXPECT_FALSE(loaded().auto_resume);
    store("notifications", "0");
    store("open_folder_when_done", "1");
    EXPECT_TRUE(loaded().notifications);
    EXPECT_FALSE(loaded().open_folder_when_done);
}

TEST_F(SettingsRepositoryTest, PathTextsAreKeptExactlyUnlessBlank) {
    store("download_dir", " \t  ");
    store("ytdlp_path", " /opt/yt dlp ");
    // U+3000 is the ideographic space, so blankness is not limited to ASCII spaces and tabs.
    store("ffmpeg_path", "\u3000");
    const auto s = loaded();
    EXPECT_EQ(s.download_dir, std::nullopt);
    EXPECT_EQ(s.ytdlp_path, " /opt/yt dlp ");
    EXPECT_EQ(s.ffmpeg_path, std::nullopt);
}

TEST_F(SettingsRepositoryTest, SaveWritesNormalisedTextsAndDeletesAbsentValues) {
    // The first two keys have rows now but no value in the record saved below, so save must delete
    // them. The third is not a setting and must survive.
    store("download_dir", "/old");
    store("speed_limit_kbps", "100");
    store("someone_else", "kept");

    Settings s;
    // Out-of-range values are saved on purpose: 0 is written as 1 and 33 as 32, while a zero limit
    // and a blank path count as absent and get no row.
    s.max_concurrent = 0;
    s.connections_per_task = 33;
    s.speed_limit_kbps = 0;
    s.ytdlp_path = "/usr/bin/yt-dlp";
    s.ffmpeg_path = "   ";
    s.auto_resume = true;
    ASSERT_TRUE(repo_.save(s).has_value());

    const std::map<std::string, std::string> expected{
        {"auto_resume", "true"},        {"auto_update_app", "true"},
        {"auto_update_tools", "true"},  {"clipboard_monitor", "true"},
        {"connections_per_task", "32"}, {"max_concurrent", "1"},
        {"notifications", "true"},      {"open_folder_when_done", "false"},
        {"someone_else", "kept"},       {"ytdlp_path", "/usr/bin/yt-dlp"},
    };
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(loaded(), core::normalize_settings(s));
}

TEST_F(SettingsRepositoryTest, SaveAndLoadRoundTrip) {
    Settings s;
    // This record is already in normal form, so it must come back equal to itself, outer spaces
    // and Cyrillic letters included.
    s.download_dir = " /home/user/Загрузки ";
    s.max_concurrent = 7;
    s.connections_per_task = 1;
    s.speed_limit_kbps = 4294967295u;
    s.clipboard_monitor = false;
    s.notifications = false;
    s.ytdlp_path = "C:\\tools\\yt-dlp.exe";
    s.ffmpeg_path = "/usr/bin/ffmpeg";
    s.auto_update_tools = false;
    s.auto_update_app = false;
    s.auto_resume = true;
    s.open_folder_when_done = true;
    ASSERT_TRUE(repo_.save(s).has_value());
    EXPECT_EQ(loaded(), s);
    EXPECT_EQ(rows().at("speed_limit_kbps"), "4294967295");
}

TEST_F(SettingsRepositoryTest, FailedStatementLeavesTheTableAsItWas) {
    Settings first;
    first.max_concurrent = 5;
    ASSERT_TRUE(repo_.save(first).has_value());
    const auto before = rows();
    // Refuse the ninth of the twelve writes, whether it inserts or updates.
    ASSERT_TRUE(
        pool_
            .execute(
                "CREATE TRIGGER refuse_insert BEFORE INSERT ON settings "
                "WHEN NEW.key = 'connections_per_task' BEGIN SELECT RAISE(ABORT, 'refused'); END")
            .has_value());
    ASSERT_TRUE(
        pool_
            .execute(
                "CREATE TRIGGER refuse_update BEFORE UPDATE ON settings "
                "WHEN NEW.key = 'connections_per_task' BEGIN SELECT RAISE(ABORT, 'refused'); END")
            .has_value());
    // One value changes and one is new, so a write left over from before the refusal would show in
    // the dump.
    Settings second;
    second.max_concurrent = 9;
    second.download_dir = "/new";
    auto saved = repo_.save(second);
    ASSERT_FALSE(saved.has_value());
    // 1811 is SQLite's extended code for a constraint failure raised by a trigger.
    EXPECT_EQ(saved.error(), "запись нарушает ограничение базы данных (код SQLite 1811)");
    EXPECT_EQ(rows(), before);
}

TEST_F(SettingsRepositoryTest, LoadFailsOnlyWhenTheQueryFails) {
    ASSERT_TRUE(pool_.execute("DROP TABLE settings").has_value());
    auto s = repo_.load();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), "ошибка запроса к базе данных (код SQLite 1)");
}

// Concurrent saves and loads: every load sees one whole record, never a mix.
TEST_F(SettingsRepositoryTest, ConcurrentSavesAndLoadsSeeWholeRecords) {
    // The two records differ in five fields, so a mixture of their rows equals neither. Their
    // values are in range, so loading returns them unchanged.
    Settings a;
    a.max_concurrent = 2;
    a.download_dir = "/a";
    a.auto_resume = true;
    Settings b;
    b.max_concurrent = 8;
    b.ytdlp_path = "/b";
    b.notifications = false;
    // Without a first save a load could meet the empty table and return the defaults, which would
    // count as torn.
    ASSERT_TRUE(repo_.save(a).has_value());

    std::atomic<int> failures = 0;
    std::atomic<int> torn = 0;
    {
        // The jthreads join when this scope ends, so the counters are read after the last thread
        // has finished.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 30; ++i) {
                    // Thread 0 starts with a and thread 1 with b, so neighbouring writers keep
                    // pushing different records.
                    if (!repo_.save((i + t) % 2 == 0 ? a : b))
                        ++failures;
                }
            });
        }
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 60; ++i) {
                    auto s = repo_.load();
                    if (!s) {
                        ++failures;
                    } else if (*s != a && *s != b) {
                        ++torn;
                    }
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace rurov::db
