#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "context.hpp"
#include "rurov/app/commands.hpp"
#include "rurov/app/state.hpp"
#include "rurov/app/testing/fake_shell.hpp"
#include "rurov/app/updater.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "start_texts.hpp"

namespace rurov::shell {
namespace {

void write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct JournalRefusals {
    std::string at_start;    // the start's repair
    std::string at_install;  // an install over it
};

// An install folder whose update journal reads `journal`, repaired at a
// start and then installed over.
JournalRefusals refusals_of(const std::filesystem::path& folder, std::string_view journal) {
    std::filesystem::create_directories(folder);
    for (const std::string_view name : app::update::kProgramFiles)
        write_file(folder / name, "running");
    write_file(folder / ".rurov-update", journal);
    auto repaired = app::update::repair_install(folder / "rurov-desktop");
    auto installed = app::update::install_package("a package", folder / "rurov-desktop");
    return {repaired ? std::string() : repaired.error(),
            installed ? std::string() : installed.error()};
}

// The reply of `import_queue` for a file that holds `bytes`.
app::CommandReply import_reply(const std::filesystem::path& dir, std::string_view bytes) {
    auto shell = std::make_shared<app::testing::FakeShell>();
    app::AppConfig config = app::config_for_data_dir(dir / "data");
    config.default_download_folder = dir / "downloads";
    auto state = app::AppState::create(config, shell);
    write_file(dir / "queue.json", bytes);
    json::Value args = json::Value::object();
    args.set("path", (dir / "queue.json").string());
    auto promise = std::make_shared<std::promise<app::CommandReply>>();
    auto reply = promise->get_future();
    app::dispatch(*state, *shell, "main", "import_queue", std::move(args),
                  [promise](app::CommandReply r) { promise->set_value(std::move(r)); });
    if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return {false, "no reply"};
    return reply.get();
}

// Every refusal that reaches the user, on the error output, in a
// notification or on the page, is in Russian, with our own words for the
// system's errors.
TEST(RefusalTexts, EveryRefusalThatReachesTheUserIsRussian) {
    rurov::testing::TempDir dir;
    const auto with_path = dir.path() / "with-path";
    const auto twice = dir.path() / "twice";
    const JournalRefusals path_refusals =
        refusals_of(with_path, "rurov-update 1\nforward\n../rurov-host\t.rurov-host.update-1\t0\n");
    const JournalRefusals twice_refusals =
        refusals_of(twice,
                    "rurov-update 1\nforward\nrurov-host\t.rurov-host.update-1\t0\n"
                    "rurov-host\t.rurov-host.update-1\t0\n");
    const auto damaged = [](const std::filesystem::path& folder) {
        return "Обновление не доделано: его журнал " + (folder / ".rurov-update").string() +
               " повреждён, и по нему нельзя понять, какие файлы заменять. Удалите этот файл "
               "журнала и установите обновление заново.";
    };
    const auto nowhere = dir.path() / "nowhere";
    auto missing = app::update::install_package("a package", nowhere / "rurov-desktop");

    struct Row {
        std::string_view what;
        std::string text;
        std::string expected;
    };
    const Row rows[] = {
        {"a journal naming a path, at the start", path_refusals.at_start, damaged(with_path)},
        {"a journal naming a path, at an install", path_refusals.at_install, damaged(with_path)},
        {"a journal naming a file twice, at the start", twice_refusals.at_start, damaged(twice)},
        {"a journal naming a file twice, at an install", twice_refusals.at_install, damaged(twice)},
        {"the updater's detail of a system error", missing ? std::string() : missing.error(),
         "не удалось занять папку " + nowhere.string() + ": файл или папка не найдены"},
        {"a lock file that is a folder",
         lock_unusable_text("/home/u/.local/share/rurov/rurov.lock", ENOTEMPTY),
         "Файл блокировки /home/u/.local/share/rurov/rurov.lock - не обычный файл, и заменить его "
         "не удалось (папка не пуста). Удалите его и запустите RUROV снова."},
        {"a start without a display", start_failed_text(kTextNoDisplay),
         "не удалось запустить RUROV: нет графического экрана: переменные DISPLAY и "
         "WAYLAND_DISPLAY не заданы, или экран недоступен"},
        {"a start without a thread", start_failed_text(thread_failed_text(EAGAIN)),
         "не удалось запустить RUROV: не удалось создать поток программы: ресурс временно "
         "недоступен"},
        {"an import that is not UTF-8", import_reply(dir.path(), "[\xff]").json,
         json::quote("Файл очереди повреждён или от другой программы: его текст не в кодировке "
                     "UTF-8")},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.text, row.expected) << row.what;
    // The journals stay for the user to remove, and nothing was replaced.
    EXPECT_TRUE(std::filesystem::exists(with_path / ".rurov-update"));
    EXPECT_TRUE(std::filesystem::exists(twice / ".rurov-update"));
}

}  // namespace
}  // namespace rurov::shell
