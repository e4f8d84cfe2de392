/*
 * Exercises the application state and the commands answered from it, comparing whole replies down
 * to the exact user-facing text. The tests work on an AppFixture, which supplies a folder, a
 * config, a shell whose values can be set directly, and a state that is already built. A test that
 * needs a different database must first reset that state, then prepare the file, then build a new
 * state from the same config. Task replies are compared with tasks_json over the manager's own
 * list, so the command and the manager have to agree.
 */
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app_fixture.hpp"
#include "rurov/app/downloads.hpp"
#include "rurov/db/pool.hpp"
#include "rurov/db/task_repo.hpp"
#include "rurov/testing/wait_for.hpp"

namespace rurov::app::test {
namespace {

// Stores `count` finished tasks, "t0", "t1" and so on, in the database at `path`.
void store_finished_tasks(const std::filesystem::path& path, int count) {
    auto pool = db::open_database(path);
    // ASSERT_TRUE returns from this helper only, not from the test that called it. Callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with a half-filled
    // database.
    ASSERT_TRUE(pool) << pool.error();
    db::SqliteTaskRepository repo(*pool);
    for (int i = 0; i < count; ++i) {
        core::Task t;
        t.id = "t" + std::to_string(i);
        t.source_url = "https://example.com/" + t.id;
        t.provider = "http";
        t.title = "Кино " + std::to_string(i);
        t.selection.variant_id = "v";
        // Finished tasks do not count as active, so a state built over them still reports no
        // active downloads.
        t.status = core::TaskStatus::completed;
        t.output_path = "/nowhere/" + t.id + ".mp4";
        t.created_at = i;
        t.updated_at = i;
        ASSERT_TRUE(repo.insert(t));
    }
}

// A state whose database cannot be opened: its folder is a file.
struct FailedApp : AppFixture {
    FailedApp() {
        // The base constructor has already built a working state; it is dropped before another one
        // is created for the same folder.
        state.reset();
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement, before the state is created.
        std::ofstream(dir / "blocker") << "x";
        AppConfig c = config();
        // A regular file cannot have children, so opening this path fails whatever rights the user
        // running the test has.
        c.db_path = dir / "blocker" / "rurov.db";
        state = AppState::create(c, shell);
    }
};

TEST(ServicesSlot, AFailedStartUpAnswersWithItsText) {
    FailedApp app;
    const auto text = app.state->startup_error();
    ASSERT_TRUE(text);
    auto engine = app.state->services_engine();
    ASSERT_FALSE(engine);
    // The same failure comes in two forms: the engine slot gives a typed error holding the bare
    // text, while the task manager slot gives a finished message with the storage prefix.
    EXPECT_EQ(engine.error(), core::EngineError::store_failure(*text));
    EXPECT_EQ(app.state->task_manager().error(), "Ошибка хранилища: " + *text);
    EXPECT_FALSE(app.state->has_active_downloads());
    // Before the link is looked at.
    EXPECT_EQ(start_download_core(*app.state, "", std::nullopt, {}, {}).error(),
              "Ошибка хранилища: " + *text);
    // The input is empty as well, yet the storage failure is what comes back. This command rejects
    // with the written form of the engine error, whereas list_tasks below rejects with a plain
    // message.
    EXPECT_EQ(
        app.call("analyze_url", parse(R"({"input":""})")),
        CommandReply::reject(core::write_engine_error(core::EngineError::store_failure(*text))));
    EXPECT_EQ(app.call("list_tasks"), CommandReply::reject_message("Ошибка хранилища: " + *text));
    // The tool commands do not need the services.
    EXPECT_TRUE(app.call("tools_status").ok);
    // Reading the error does not use it up: after all the calls above it is still the same text.
    EXPECT_EQ(app.state->startup_error(), text);
}

// A state started in the background answers as one built on the spot: the
// readers of the slot wait for the outcome, broken database or not.
TEST(ServicesSlot, AStateStartedInTheBackgroundAnswersAsOneBuiltAtOnce) {
    for (const bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "broken database" : "usable database");
        AppFixture app;
        app.state.reset();
        AppConfig c = app.config();
        if (broken) {
            std::ofstream(app.dir / "blocker") << "x";
            c.db_path = app.dir / "blocker" / "rurov.db";
        } else {
            // The tasks must be in the file before the start below, because the first list_tasks
            // is expected to show all 50.
            ASSERT_NO_FATAL_FAILURE(store_finished_tasks(c.db_path, 50));
        }
        app.state = AppState::start(c, app.shell);
        // Asked at once, before the builder can have finished.
        const auto listed = app.call("list_tasks");
        const auto error = app.state->startup_error();
        EXPECT_EQ(error.has_value(), broken);
        EXPECT_FALSE(app.state->has_active_downloads());
        if (broken) {
            EXPECT_EQ(listed, CommandReply::reject_message("Ошибка хранилища: " + *error));
            continue;
        }
        auto manager = app.state->task_manager();
        ASSERT_TRUE(manager);
        auto tasks = (*manager)->list();
        ASSERT_TRUE(tasks);
        EXPECT_EQ(tasks->size(), 50u);
        // Built from the manager's list only after the early reply was taken, so a reply given
        // before the tasks were available, such as an empty list, would not match.
        const auto expected = CommandReply::resolve_text(tasks_json(*tasks));
        EXPECT_EQ(listed, expected);
        EXPECT_EQ(app.call("list_tasks"), expected);
    }
}

TEST(ServicesSlot, StartRemovesOptionsFilesACrashLeftBehind) {
    // A process id above the kernel's limit cannot be running.
    const auto leftover = std::filesystem::temp_directory_path() / "rurov-ytdlp-999999998-start1";
    // Written before the fixture exists, since the fixture's constructor is what starts the state
    // that has to remove it.
    std::ofstream(leftover) << "'--add-header'\n'Cookie:s=1'\n";
    AppFixture app;
    // Asking for the engine waits for the start to finish, so the file is looked for only after
    // the start has done its work.
    ASSERT_TRUE(app.state->services_engine());
    EXPECT_FALSE(std::filesystem::exists(leftover));
}

TEST(StartDownload, TheLinkIsCheckedBeforeTheProvider) {
    AppFixture app;
    core::MediaInfo info;
    info.provider = "nobody";
    // Both arguments are bad here, a blank link and an unknown provider, and the error for the
    // link wins. The next call has a good link, which lets the provider's error show.
    EXPECT_EQ(start_download_core(*app.state, "  ", std::nullopt, info, {}).error(),
              core::InputError(core::InputErrorKind::empty).text());
    EXPECT_EQ(start_download_core(*app.state, "https://example.com/v.mp4", std::nullopt, info, {})
                  .error(),
              "Источник не поддерживается: Источник «nobody» больше не поддерживается");
    // Neither refused call left a task behind.
    EXPECT_EQ(app.call("list_tasks"), CommandReply::resolve_text("[]"));
}

TEST(Reresolver, ARefusedLinkBecomesPlainText) {
    AppFixture app;
    auto engine = app.state->services_engine();
    ASSERT_TRUE(engine);
    // With local addresses allowed, the loopback link below would not be refused, so there would
    // be nothing to test.
    if ((*engine)->allow_local())
        GTEST_SKIP() << "RUROV_ALLOW_LOCAL is set";
    EngineReresolver hook(*engine);
    core::Task task;
    task.source_url = "http://127.0.0.1/x.mp4";
    auto plan = hook.reresolve(task);
    ASSERT_FALSE(plan);
    // The typed input error does not survive the hook: only its text is carried, inside a general
    // download error.
    EXPECT_EQ(plan.error(),
              download::DownloadError::other(
                  core::InputError(core::InputErrorKind::local_address_blocked).text()));
}

TEST(WindowQueries, ReadTheShellManagedValues) {
    AppFixture app;
    app.shell->glass_->mini = true;
    // The answer depends on the asking window's label: only the mini flag was set, so "mini" gets
    // true and "main" gets false.
    EXPECT_EQ(app.call("glass_enabled", json::Value::object(), "mini"),
              CommandReply::resolve_text("true"));
    EXPECT_EQ(app.call("glass_enabled", json::Value::object(), "main"),
              CommandReply::resolve_text("false"));
    app.shell->pending_->replace({"https://e.com/v", std::nullopt, "Кино"});
    EXPECT_EQ(
        app.call("take_pending_open"),
        CommandReply::resolve_text(R"({"url":"https://e.com/v","pageUrl":null,"title":"Кино"})"));
    // Taking the pending link empties the slot, so a second call finds nothing and answers null.
    EXPECT_EQ(app.call("take_pending_open"), CommandReply::resolve_text("null"));
    app.shell->bridge_->set(
        {true, "/opt/rurov-host", {{"Chrome", true}, {"Firefox", false}}, "/ext", std::nullopt});
    EXPECT_EQ(app.call("bridge_status"),
              CommandReply::resolve_text(
                  R"({"running":true,"hostPath":"/opt/rurov-host","browsers":[)"
                  R"({"name":"Chrome","registered":true},{"name":"Firefox","registered":false}],)"
                  R"("extensionDir":"/ext","error":null})"));
    EXPECT_EQ(app.call("open_extension_folder"), CommandReply::resolve_text("null"));
    EXPECT_EQ(app.shell->opened(), std::vector<std::string>{"/ext"});
    // No extension ships with the program: the user is told what to do, not
    // how developers build it.
    app.shell->bridge_->set({true, "/opt/rurov-host", {}, std::nullopt, std::nullopt});
    EXPECT_EQ(app.call("open_extension_folder"),
              CommandReply::reject_message("Папка расширения не найдена - переустановите RUROV"));
    app.shell->bridge_.reset();
    // A missing bridge value rejects the command, unlike the missing mini value below, for which
    // mini_pinned simply answers false.
    EXPECT_EQ(app.call("bridge_status"),
              CommandReply::reject_message(
                  "state not managed for field `info` on command `bridge_status`"));
    app.shell->mini_.reset();
    EXPECT_EQ(app.call("mini_pinned"), CommandReply::resolve_text("false"));
    EXPECT_EQ(app.call("show_main_window"), CommandReply::resolve_text("null"));
    EXPECT_EQ(app.shell->focus_calls(), 1);
}

TEST(WindowQueries, UpdatesNeedAnHttpEndpointWithAHost) {
    AppFixture app;
    for (const char* text :
         {"", "   ", "not a url", "ftp://10.0.0.1/latest.json", "file:///latest.json"}) {
        app.shell->update_.endpoint = text;
        EXPECT_EQ(app.call("updates_enabled"), CommandReply::resolve_text("false")) << text;
        EXPECT_EQ(app.call("check_app_update"),
                  CommandReply::reject_message(update::kTextNotConfigured));
    }
    // The spaces around the address are ignored and an explicit port is accepted.
    app.shell->update_.endpoint = " https://10.0.0.1:8443/latest.json ";
    EXPECT_EQ(app.call("updates_enabled"), CommandReply::resolve_text("true"));
    // The updater refuses plain http, so such a build has no updates to offer.
    app.shell->update_.endpoint = " http://10.0.0.1:8080/latest.json ";
    EXPECT_EQ(app.call("updates_enabled"), CommandReply::resolve_text("false"));
}

// list_tasks answers the page form of every task in list order, and a
// task's text follows each change of the task.
TEST(ListTasks, AnswersEveryTaskAndFollowsChanges) {
    AppFixture app;
    app.state.reset();
    ASSERT_NO_FATAL_FAILURE(store_finished_tasks(app.config().db_path, 3));
    app.start();
    auto manager = app.state->task_manager();
    ASSERT_TRUE(manager);
    // Reads the manager afresh on each call, so it follows the changes made below. It uses
    // EXPECT_TRUE because ASSERT_TRUE cannot be used in a lambda that returns a value; a failed
    // read falls back to an empty list.
    const auto expected = [&] {
        auto tasks = (*manager)->list();
        EXPECT_TRUE(tasks);
        return CommandReply::resolve_text(tasks_json(tasks.value_or(std::vector<core::Task>{})));
    };
    EXPECT_EQ(app.call("list_tasks"), expected());

    json::Value args = json::Value::object();
    args.set("id", "t2");
    args.set("priority", std::int64_t{9});
    EXPECT_EQ(app.call("set_task_priority", args), CommandReply::resolve_text("null"));
    const auto listed = app.call("list_tasks");
    EXPECT_EQ(listed, expected());
    // Position 0 is the opening bracket of the array, so position 1 means that t2 is now the first
    // task listed.
    EXPECT_EQ(listed.json.find(R"({"id":"t2")"), 1u) << listed.json;
    EXPECT_NE(listed.json.find(R"("priority":9)"), std::string::npos);

    json::Value id = json::Value::object();
    id.set("id", "t0");
    EXPECT_EQ(app.call("remove_task", id), CommandReply::resolve_text("null"));
    EXPECT_EQ(app.call("list_tasks"), expected());
    EXPECT_EQ(app.call("list_tasks").json.find(R"("id":"t0")"), std::string::npos);
}

}  // namespace
}  // namespace rurov::app::test
