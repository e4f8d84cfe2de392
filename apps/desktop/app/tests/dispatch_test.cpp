/*
 * Checks how a command call from the page becomes a reply: the name is looked up, the arguments
 * are read, and a CommandReply comes back with a success flag and JSON text. A refusal carries its
 * message as a quoted JSON string, and the tests compare that message whole, so a changed word in
 * an argument reader fails here. Calls go through AppFixture::call, except in the last test, which
 * uses dispatch itself to see when the reply callback runs.
 */
#include <gtest/gtest.h>

#include "app_fixture.hpp"

#include "rurov/base/version.hpp"

namespace rurov::app::test {
namespace {

// Both totals are fixed on purpose to the table as it stands: adding or removing a command, or
// changing its mode, means changing the numbers here and in the test's name.
TEST(CommandTable, HoldsThirtySixCommandsElevenOfThemSynchronous) {
    const auto table = command_table();
    ASSERT_EQ(table.size(), 36u);
    std::size_t sync = 0;
    for (const auto& c : table)
        sync += c.mode == CommandMode::sync ? 1 : 0;
    EXPECT_EQ(sync, 11u);
    // Lookup is exact: a capital letter or a trailing space is enough to find nothing.
    EXPECT_EQ(find_command("Analyze_url"), nullptr);
    EXPECT_EQ(find_command("analyze_url "), nullptr);
    ASSERT_NE(find_command("analyze_url"), nullptr);
}

TEST(Dispatch, UnknownNamesGetTheNotFoundText) {
    AppFixture app;
    // The name is repeated in the reply just as it was given. The empty name therefore gives
    // "Command  not found", with two spaces in a row.
    for (const char* name : {"Analyze_url", "analyze_url ", "nope", ""}) {
        EXPECT_EQ(app.call(name),
                  (CommandReply{false, json::quote(std::string("Command ") + name + " not found")}))
            << name;
    }
}

// Every refusal of the argument readers, as the page receives it.
TEST(Dispatch, ArgumentReadersRefuseAsTheShellWordsIt) {
    AppFixture app;
    // args is JSON text that is parsed before the call, and text is the expected message before it
    // is quoted as JSON.
    struct Case {
        const char* command;
        const char* args;
        const char* text;
    };
    // A message names the argument, then the command, then the reason. A missing key and a null
    // are worded differently. 1e3 is whole but still counts as floating point, and is printed as
    // 1000.0. 9223372036854775808 is one past the largest i64 and 4294967296 is 2^32, one past the
    // largest u32; these are reported as an invalid value, not an invalid type. The list ["a",1]
    // is refused for its second element. Settings may also arrive as an array, where 11 elements
    // are refused because the struct has 12.
    const Case cases[] = {
        {"pause_task", "{}",
         "invalid args `id` for command `pause_task`: command pause_task missing required key id"},
        {"pause_task", R"({"id":null})",
         "invalid args `id` for command `pause_task`: invalid type: null, expected a string"},
        {"resume_task", R"({"id":5})",
         "invalid args `id` for command `resume_task`: invalid type: integer `5`, expected a "
         "string"},
        {"remove_tasks", "{}",
         "invalid args `ids` for command `remove_tasks`: command remove_tasks missing required "
         "key ids"},
        {"remove_tasks", R"({"ids":"a"})",
         "invalid args `ids` for command `remove_tasks`: invalid type: string \"a\", expected a "
         "sequence"},
        {"remove_tasks", R"({"ids":["a",1]})",
         "invalid args `ids` for command `remove_tasks`: invalid type: integer `1`, expected a "
         "string"},
        {"set_task_priority", R"({"id":"x","priority":1.5})",
         "invalid args `priority` for command `set_task_priority`: invalid type: floating point "
         "`1.5`, expected i64"},
        {"set_task_priority", R"({"id":"x","priority":1e3})",
         "invalid args `priority` for command `set_task_priority`: invalid type: floating point "
         "`1000.0`, expected i64"},
        {"set_task_priority", R"({"id":"x","priority":9223372036854775808})",
         "invalid args `priority` for command `set_task_priority`: invalid value: integer "
         "`9223372036854775808`, "
         "expected i64"},
        {"set_task_priority", R"({"id":"x"})",
         "invalid args `priority` for command `set_task_priority`: command set_task_priority "
         "missing required key "
         "priority"},
        {"set_mini_pinned", R"({"pinned":"true"})",
         "invalid args `pinned` for command `set_mini_pinned`: invalid type: string \"true\", "
         "expected a boolean"},
        {"check_ytdlp_update", "{}",
         "invalid args `force` for command `check_ytdlp_update`: command check_ytdlp_update "
         "missing required key force"},
        {"install_tool", R"({"tool":"yt-dlp"})",
         "invalid args `tool` for command `install_tool`: unknown variant `yt-dlp`, expected one "
         "of `ytDlp`, "
         "`ffmpeg`, `ffprobe`"},
        {"analyze_url", R"({"input":["x"]})",
         "invalid args `input` for command `analyze_url`: invalid type: sequence, expected a "
         "string"},
        {"analyze_page", R"({"url":"a","pageUrl":7})",
         "invalid args `pageUrl` for command `analyze_page`: invalid type: integer `7`, expected a "
         "string"},
        {"start_download", R"({"url":"https://example.com/a","selection":{}})",
         "invalid args `info` for command `start_download`: command start_download missing "
         "required key info"},
        {"start_download", R"({"url":"https://example.com/a","info":{}})",
         "invalid args `info` for command `start_download`: missing field `provider`"},
        {"save_settings", R"({"settings":null})",
         "invalid args `settings` for command `save_settings`: invalid type: null, expected struct "
         "Settings"},
        {"save_settings", R"({"settings":{"maxConcurrent":-1}})",
         "invalid args `settings` for command `save_settings`: invalid value: integer `-1`, "
         "expected u32"},
        {"save_settings", R"({"settings":{"maxConcurrent":4294967296}})",
         "invalid args `settings` for command `save_settings`: invalid value: integer "
         "`4294967296`, expected u32"},
        {"save_settings", R"({"settings":{"clipboardMonitor":true}})",
         "invalid args `settings` for command `save_settings`: missing field `maxConcurrent`"},
        {"save_settings", R"({"settings":[null,3,16,null,true,true,null,null,true,true,false]})",
         "invalid args `settings` for command `save_settings`: invalid length 11, expected struct "
         "Settings with 12 "
         "elements"},
        {"export_queue", R"({"path":false})",
         "invalid args `path` for command `export_queue`: invalid type: boolean `false`, expected "
         "a string"},
    };
    // One fixture serves all the cases, because each call is turned away at its arguments and has
    // no work to leave behind for the next.
    for (const auto& c : cases) {
        // Quoting matters here: a message containing "a" in double quotes reaches the page with
        // those quotes escaped.
        EXPECT_EQ(app.call(c.command, parse(c.args)), (CommandReply{false, json::quote(c.text)}))
            << c.command << " " << c.args;
    }
}

// One removal names at most 10,000 tasks: a longer list is refused before
// the store is asked, in the argument readers' words.
TEST(Dispatch, RemoveTasksTakesAtMostTenThousandIds) {
    AppFixture app;
    json::Value ids = json::Value::array();
    // None of these ids exists in the store, and the call still resolves with null. Removing
    // unknown tasks is thus no error, and exactly 10,000 ids are within the limit.
    for (int i = 0; i < 10'000; ++i)
        ids.push("no-such-task-" + std::to_string(i));
    json::Value args = json::Value::object();
    // Passes a copy, since ids is still needed: one more id is added to it below to go just past
    // the limit.
    args.set("ids", ids);
    EXPECT_EQ(app.call("remove_tasks", args), CommandReply::resolve_text("null"));
    ids.push("one-more");
    // Starts from an empty object, so the second call carries only the longer list. That list is
    // moved in, as it is not used again.
    args = json::Value::object();
    args.set("ids", std::move(ids));
    // The length in the message is the real one, 10,000 + 1, and the whole list is refused rather
    // than cut down to the limit.
    EXPECT_EQ(app.call("remove_tasks", args),
              CommandReply::reject_message("invalid args `ids` for command `remove_tasks`: invalid "
                                           "length 10001, expected at most 10000 ids"));
}

TEST(Dispatch, SynchronousQueriesAnswerInsideTheCall) {
    AppFixture app;
    bool answered = false;
    // The callback captures a local by reference, which relies on the answer arriving before
    // dispatch returns. The flag is checked straight afterwards without waiting, so a reply posted
    // for later would fail the test. The expected text has its own quotes because the result is a
    // JSON string.
    dispatch(*app.state, *app.shell, "main", "app_version", json::Value::object(),
             [&](CommandReply r) {
                 EXPECT_EQ(r, (CommandReply{true, "\"" + std::string(rurov::kVersion) + "\""}));
                 answered = true;
             });
    EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace rurov::app::test
