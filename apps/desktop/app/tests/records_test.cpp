/*
 * Pins down the pure functions behind downloads: the choice of a file extension, the JSON written
 * for a task, the queue file's writer and reader, and the search for an unfinished task. Values
 * are built in memory and passed straight in, with no app, database or disk involved. The JSON is
 * compared as exact text, so key order, spacing and explicit nulls are part of what is tested. The
 * queue file is also written and read back, which ties its two halves together.
 */
#include <gtest/gtest.h>

#include "rurov/app/downloads.hpp"

namespace rurov::app {
namespace {

using core::Container;
using core::OutputFormat;

TEST(OutputExtension, FollowsTheFormatThenTheMergeFormatThenTheContainer) {
    // Takes the concrete plan type, because `merge_output` is a member of the alternatives and
    // cannot be set through the `DownloadPlan` variant. The return converts the plan to that
    // variant.
    auto merged = [](auto plan, std::optional<OutputFormat> merge) -> core::DownloadPlan {
        plan.merge_output = merge;
        return plan;
    };
    const core::DownloadPlan http = core::HttpPlan{};
    const core::DownloadPlan ytdlp = merged(core::YtDlpPlan{}, OutputFormat::mkv);
    const core::DownloadPlan hls_mkv = merged(core::HlsPlan{}, OutputFormat::mkv);
    const core::DownloadPlan hls_original = merged(core::HlsPlan{}, OutputFormat::original);
    const core::DownloadPlan dash_none = core::DashPlan{};
    const core::DownloadPlan dash_mov = merged(core::DashPlan{}, OutputFormat::mov);
    struct Case {
        OutputFormat output;
        // A reference, so each plan must be a named local that outlives the table.
        const core::DownloadPlan& plan;
        Container container;
        const char* extension;
    };
    // A requested format other than `original` wins outright: webm beats the plan's mkv. With
    // `original`, an HLS or DASH plan's merge format decides, unless it is absent or itself
    // `original`, and then the container does. The yt-dlp row expects mp4 despite its mkv merge
    // format, so for that plan the container counts. An unknown container gives "bin".
    const Case cases[] = {
        {OutputFormat::mp3, http, Container::mp4, "mp3"},
        {OutputFormat::webm, hls_mkv, Container::ts, "webm"},
        {OutputFormat::original, http, Container::ts, "ts"},
        {OutputFormat::original, http, Container::unknown, "bin"},
        {OutputFormat::original, hls_mkv, Container::ts, "mkv"},
        {OutputFormat::original, hls_original, Container::m4a, "m4a"},
        {OutputFormat::original, dash_none, Container::webm, "webm"},
        {OutputFormat::original, dash_mov, Container::mp4, "mov"},
        {OutputFormat::original, ytdlp, Container::mp4, "mp4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(output_extension(c.output, c.plan, c.container), c.extension) << c.extension;
    }
}

TEST(OutputExtension, TheFirstVariantWithTheIdGivesTheContainer) {
    core::MediaInfo info;
    // Both variants get the same id, so only their order can tell them apart.
    for (auto container : {Container::mkv, Container::mp4}) {
        core::MediaVariant v;
        v.id = "v";
        v.container = container;
        info.variants.push_back(v);
    }
    EXPECT_EQ(chosen_container(info, "v"), Container::mkv);
    // Ids are matched with regard to case, and an id that is not found gives `unknown` instead of
    // an error.
    EXPECT_EQ(chosen_container(info, "V"), Container::unknown);
}

TEST(TaskRecord, WritesEveryKeyInOrder) {
    core::Task t;
    t.id = "1a2b0000";
    t.source_url = "https://e.com/v";
    t.provider = "ytdlp";
    t.selection.variant_id = "137";
    t.selection.output = OutputFormat::mkv;
    core::YtDlpPlan plan;
    plan.url = "https://e.com/v";
    plan.format = "137+140";
    plan.merge_output = OutputFormat::mkv;
    t.plan = plan;
    t.status = core::TaskStatus::paused;
    t.output_path = "/d/v.mkv";
    t.priority = -2;
    t.created_at = 1700000000000;
    t.updated_at = 1700000000001;
    // Absent optional values are written as null and not left out, and an empty header list as [].
    // The plan's type tag is "ytDlp" although the provider is "ytdlp", so the two spellings must
    // not be merged.
    EXPECT_EQ(
        task_json(t),
        R"({"id":"1a2b0000","sourceUrl":"https://e.com/v","pageUrl":null,"provider":"ytdlp","title":null,)"
        R"("selection":{"variantId":"137","audioTrackId":null,"output":"mkv"},)"
        R"("plan":{"type":"ytDlp","url":"https://e.com/v","format":"137+140","mergeOutput":"mkv",)"
        R"("referer":null,"headers":[]},"status":"paused","outputPath":"/d/v.mkv","bytesDone":0,)"
        R"("bytesTotal":null,"error":null,"priority":-2,"createdAt":1700000000000,)"
        R"("updatedAt":1700000000001,"completedAt":null})");
    // The same task now carries another kind of plan, whose object has its own keys in its own
    // order. Only that fragment is searched for, as the rest was compared above.
    core::HttpPlan http;
    http.url = "u";
    http.supports_range = true;
    t.plan = http;
    t.completed_at = 5;
    EXPECT_NE(
        task_json(t).find(
            R"("plan":{"type":"http","url":"u","headers":[],"sizeBytes":null,"supportsRange":true})"),
        std::string::npos);
    // A task without a plan keeps the key with null, directly before "status".
    t.plan.reset();
    EXPECT_NE(task_json(t).find(R"("plan":null,"status")"), std::string::npos);
    EXPECT_EQ(tasks_json({}), "[]");
}

TEST(QueueFile, LaysOutEntriesAsThePageExpects) {
    core::Task t;
    t.source_url = "https://e.com/a/b";
    t.page_url = "https://e.com/";
    t.provider = "http";
    t.selection.variant_id = "original";
    t.selection.output = OutputFormat::mp4;
    // The copies differ from `t` only in status, so status alone decides what is left out of the
    // file.
    core::Task done = t;
    done.status = core::TaskStatus::completed;
    core::Task canceled = t;
    canceled.status = core::TaskStatus::canceled;
    // When every task is filtered out the file is a bare "[]", with no line break inside.
    EXPECT_EQ(write_queue_file({done, canceled}), "[]");
    EXPECT_EQ(write_queue_file({t, done}),
              "[\n"
              "  {\n"
              "    \"sourceUrl\": \"https://e.com/a/b\",\n"
              "    \"pageUrl\": \"https://e.com/\",\n"
              "    \"provider\": \"http\",\n"
              "    \"title\": null,\n"
              "    \"selection\": {\n"
              "      \"variantId\": \"original\",\n"
              "      \"audioTrackId\": null,\n"
              "      \"output\": \"mp4\"\n"
              "    }\n"
              "  }\n"
              "]");
    // Reading back gives an item equal to the fields that were written. The null title returns as
    // `nullopt`, and the id, status and progress are not part of an item.
    auto items = read_queue_file(write_queue_file({t}));
    ASSERT_TRUE(items);
    EXPECT_EQ(items->entries, 1u);
    EXPECT_EQ(items->items, (std::vector<ExportItem>{{t.source_url, t.page_url, t.provider,
                                                      std::nullopt, t.selection}}));
}

TEST(QueueFile, OutputAsASingleKeyObjectAndImportExtensions) {
    // The output may also be an object whose one key names the format: {"mkv":null} reads the same
    // as "mkv". The optional `pageUrl`, `title` and `audioTrackId` are left out here, and the
    // entry is still accepted.
    auto items = read_queue_file(
        R"([{"sourceUrl":"a","provider":"p","selection":{"variantId":"v","output":{"mkv":null}}}])");
    ASSERT_TRUE(items) << items.error().message;
    EXPECT_EQ(items->items[0].selection.output, OutputFormat::mkv);
    // Here `original` maps to "mp4", with no plan or container to consult, unlike
    // `output_extension`.
    EXPECT_EQ(import_extension(OutputFormat::original), "mp4");
    EXPECT_EQ(import_extension(OutputFormat::webm), "webm");
}

// The reader keeps the first entries it is asked for and counts them all;
// an entry of more values than any entry has is counted and passed over (a
// long text is one value); a damaged file is refused as a whole-text read
// words it.
TEST(QueueFile, KeepsTheFirstEntriesAndCountsThemAll) {
    const std::string entry =
        R"({"sourceUrl":"a","provider":"p","selection":{"variantId":"v","output":"mp4"}})";
    // The list ends up with `kQueueEntryValues` + 1 zeros, so it exceeds the limit by itself,
    // whatever else in the entry is counted.
    std::string many = "[0";
    for (std::size_t i = 0; i < kQueueEntryValues; ++i)
        many += ",0";
    const std::string long_entry = R"({"sourceUrl":"b","provider":"p","x":)" + many +
                                   R"(],"selection":{"variantId":"v","output":"mp4"}})";
    const std::string long_title = R"({"sourceUrl":"c","provider":"p","title":")" +
                                   std::string(1024 * 1024, 'x') +
                                   R"(","selection":{"variantId":"v","output":"mp4"}})";
    // The limit of 2 bounds the items kept, not the entries counted, so a caller can tell that
    // some were left out.
    auto three = read_queue_file("[" + entry + "," + entry + "," + entry + "]", 2);
    ASSERT_TRUE(three) << three.error().message;
    EXPECT_EQ(three->entries, 3u);
    EXPECT_EQ(three->items.size(), 2u);
    // The oversized entry comes first, to show that the reader finds its end and goes on with the
    // next one. The megabyte title is a single value, so its entry is kept.
    auto passed_over = read_queue_file("[" + long_entry + ",\n" + entry + "," + long_title + "]");
    ASSERT_TRUE(passed_over) << passed_over.error().message;
    EXPECT_EQ(passed_over->entries, 3u);
    ASSERT_EQ(passed_over->items.size(), 2u);
    EXPECT_EQ(passed_over->items[0].source_url, "a");
    EXPECT_EQ(passed_over->items[1].source_url, "c");

    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"[" + entry + ",\n{\"sourceUrl\":5}]",
         "invalid type: integer `5`, expected a string at line 2 column 14"},
        // Text that is not JSON further on comes first.
        {"[" + entry + ",\n{\"sourceUrl\":5}, x]", "expected value at line 2 column 18"},
        {"{\"a\":[1]}", "invalid type: map, expected a sequence at line 1 column 0"},
        {"[" + entry, "EOF while parsing a list at line 1 column 78"},
    };
    for (const auto& c : cases) {
        auto refused = read_queue_file(c.text);
        ASSERT_FALSE(refused) << c.text;
        EXPECT_EQ(refused.error().message, c.error) << c.text;
    }
}

TEST(UnfinishedTask, MatchesLinkAndSelectionOfQueuedPausedOrFailedTasks) {
    core::Task a;
    a.id = "a";
    a.source_url = "https://e.com/x";
    a.status = core::TaskStatus::completed;
    // Both tasks have the same link and selection, and the completed one stands first, so a search
    // that looked at the link alone would return "a".
    core::Task b = a;
    b.id = "b";
    b.status = core::TaskStatus::failed;
    EXPECT_EQ(find_unfinished_task({a, b}, "https://e.com/x", {})->id, "b");
    EXPECT_FALSE(find_unfinished_task({a, b}, "https://e.com/y", {}));
    // The link still matches the failed task, but another variant makes it a different download.
    core::Selection other;
    other.variant_id = "other";
    EXPECT_FALSE(find_unfinished_task({a, b}, "https://e.com/x", other));
}

}  // namespace
}  // namespace rurov::app
