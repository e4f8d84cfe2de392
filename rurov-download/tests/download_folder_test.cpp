// What a job does when its folder, its disk or its server fail: an unusable
// folder or a full disk fails the task at once with a text the user can act
// on, writing nothing anywhere else; a server that drops the connection
// shows as a wait for the next try.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_download_fixture.hpp"
#include "manager_doubles.hpp"
#include "rurov/download/manager.hpp"
#include "rurov/download/progress.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/media/tools.hpp"
#include "rurov/testing/wait_for.hpp"
#include "stream_fixture.hpp"

namespace rurov::download::testing {
namespace {

using namespace std::chrono_literals;

// A started manager over the real task store whose retries would wait an
// hour: a failure that is retried never reaches the store within a test's
// budget.
class DownloadFolderTest : public HttpDownloadTest {
  protected:
    std::shared_ptr<DownloadManager> manager(
        std::chrono::nanoseconds retry_base = std::chrono::hours(1),
        std::uint32_t connections = 4) {
        core::Settings settings;
        settings.connections_per_task = connections;
        auto services =
            manager_services(*client_, sqlite_, std::make_shared<DownloadRunner>(files_ptr_));
        services.retry_base = retry_base;
        auto downloads = DownloadManager::create(std::move(services), settings);
        downloads->start_scheduler();
        return downloads;
    }

    // The task once it has ended (or as it stands after the budget).
    core::Task ended(const std::string& id) {
        core::Task last;
        (void)wait_until_ended(*sqlite_, id, last, 30s);
        return last;
    }

    // Adds a task for the server's file into "downloads" and waits for its end.
    core::Task download_to_end(DownloadManager& downloads, const FileServer& server) {
        auto task = downloads.add_task(http_task(server, (dir_ / "downloads").string()));
        EXPECT_TRUE(task) << (task ? "" : to_string(task.error()));
        return task ? ended(task->id) : core::Task{};
    }

    // The disk is full once `bytes` have been written.
    void fill_disk_after(std::uint64_t bytes) {
        files_ptr_->on_write =
            [this, bytes](std::span<const char>,
                          std::uint64_t) -> std::optional<Result<std::size_t, std::error_code>> {
            if (files_ptr_->written.load() >= bytes)
                return Result<std::size_t, std::error_code>(
                    fail(std::error_code(ENOSPC, std::system_category())));
            return std::nullopt;
        };
    }

    std::shared_ptr<HookedFileOps> files_ptr_ = std::make_shared<HookedFileOps>();
};

TEST_F(DownloadFolderTest, AnUnusableStoredFolderFailsTheTaskAndNothingIsWrittenElsewhere) {
    FileServer server(random_bytes(256 * 1024));
    // The folder a NUL would cut the path down to exists, with its own mode.
    const auto cut_to = dir_ / "dl";
    std::filesystem::create_directories(cut_to);
    ASSERT_EQ(::chmod(cut_to.c_str(), 0755), 0);
    const std::string relative = "rurov-relative-" + std::to_string(::getpid());
    std::filesystem::create_directory_symlink(dir_ / "nowhere", dir_ / "dangling");
    std::filesystem::create_directory_symlink(dir_ / "nowhere", dir_ / "half");

    struct Case {
        std::string folder;
        std::string text;
    };
    const Case cases[] = {
        {cut_to.string() + std::string(1, '\0') + "x",
         "Путь к папке загрузок содержит управляющие символы: такой путь не может быть "
         "использован"},
        {relative, "Путь к папке загрузок должен быть полным путём от корня «/»"},
        {(dir_ / "dangling").string(),
         "Папка загрузок указывает на ссылку, которая никуда не ведёт"},
        // A folder to be made under a link to nothing: refused as the link
        // itself is, wherever in the path it stands.
        {(dir_ / "half" / "inside").string(),
         "Папка загрузок указывает на ссылку, которая никуда не ведёт"},
        {(dir_ / "half" / "inside" / "deeper").string(),
         "Папка загрузок указывает на ссылку, которая никуда не ведёт"},
    };
    auto downloads = manager();
    for (const Case& c : cases) {
        auto task = downloads->add_task(http_task(server, c.folder));
        ASSERT_TRUE(task) << to_string(task.error());
        const core::Task last = ended(task->id);
        EXPECT_EQ(last.status, core::TaskStatus::failed) << c.text;
        EXPECT_EQ(last.error, c.text);
    }
    EXPECT_EQ(server.requests(), 0);
    EXPECT_EQ(files_ptr_->written.load(), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(cut_to.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(std::filesystem::is_empty(cut_to));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / relative));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
}

TEST_F(DownloadFolderTest, ADownloadLargerThanTheRoomLeftIsRefusedAtTheStart) {
    const std::size_t size = 6 * 1'048'576;
    FileServer server(random_bytes(size));
    files_ptr_->on_free_space = [] { return std::optional<std::uint64_t>(3 * 1'048'576 + 1); };
    auto downloads = manager();
    const core::Task last = download_to_end(*downloads, server);
    EXPECT_EQ(last.status, core::TaskStatus::failed);
    EXPECT_EQ(last.error,
              "Недостаточно места на диске: для загрузки нужно 6.0 МБ, а свободно 3.0 МБ");
    EXPECT_EQ(server.requests(), 0);
    EXPECT_EQ(files_ptr_->written.load(), 0u);
    // Nothing is made for a refused task, not even its work folder.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(last.output_path).parent_path() /
                                         (".rurov-" + last.id)));

    // With room enough the same download goes through.
    files_ptr_->on_free_space = [&] { return std::optional<std::uint64_t>(size); };
    EXPECT_EQ(download_to_end(*downloads, server).status, core::TaskStatus::completed);
}

// What a full disk's error says is kept for the next try: the size of the
// task's work folder.
std::string full_disk_text(const core::Task& task) {
    std::uint64_t kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path(task.output_path).parent_path() / (".rurov-" + task.id))) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            kept += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    return "Ошибка записи файла: на диске не осталось места. Для повтора сохранено уже "
           "скачанное (" +
           room_size_text(kept) + "): удалите задачу, чтобы освободить это место";
}

TEST_F(DownloadFolderTest, ADiskThatFillsUpMidwayFailsTheTaskAtOnce) {
    const std::size_t size = 6 * 1'048'576;
    FileServer server(random_bytes(size));
    fill_disk_after(1'048'576);
    auto downloads = manager();
    // Retries would wait an hour first.
    const core::Task last = download_to_end(*downloads, server);
    EXPECT_EQ(last.status, core::TaskStatus::failed);
    // What was fetched stays for "Повторить", and the error says so.
    EXPECT_EQ(last.error, full_disk_text(last));
}

// A stream stopped by a full disk: the pieces in flight keep what reached
// the disk, none leaves an empty piece file, and the task's bytes, its
// records and the error's "kept" figure are one and the same.
TEST_F(DownloadFolderTest, AStreamStoppedByAFullDiskKeepsWhatItSaysItKeeps) {
    stream_testing::MediaServer server;
    std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n";
    for (int i = 0; i < 10; ++i) {
        const std::string name = "s" + std::to_string(i) + ".ts";
        // MPEG-TS packets in look: each piece's head is checked for media.
        std::string piece(400 * 1024 + 17 * i, static_cast<char>('a' + i));
        for (std::size_t at = 0; at < piece.size(); at += 188)
            piece[at] = '\x47';
        server.put("/" + name, std::move(piece));
        playlist += "#EXTINF:2.0,\n" + name + "\n";
    }
    server.put("/index.m3u8", playlist + "#EXT-X-ENDLIST\n");
    fill_disk_after(1'048'576);
    // Two connections: the first two pieces end before the disk is full (the
    // next ones are answered once they are written), the next two are under
    // way when it fills.
    server.hold([](const std::string& path) {
        return path.starts_with("/s") && path != "/s0.ts" && path != "/s1.ts";
    });
    std::jthread releaser([&](std::stop_token stop) {
        (void)rurov::testing::wait_for(
            [&] { return stop.stop_requested() || files_ptr_->written.load() >= 800 * 1024 + 17; },
            std::chrono::seconds(20));
        server.release();
    });
    auto downloads = manager(std::chrono::hours(1), 2);
    NewTask t;
    t.source_url = server.url("/page");
    t.provider = "hls";
    t.selection.variant_id = "v";
    t.download_dir = (dir_ / "downloads").string();
    t.output_extension = "ts";
    t.title = "Clip";
    core::HlsPlan plan;
    plan.playlist_url = server.url("/index.m3u8");
    t.plan = plan;
    auto task = downloads->add_task(t);
    ASSERT_TRUE(task) << to_string(task.error());
    const core::Task last = ended(task->id);
    ASSERT_EQ(last.status, core::TaskStatus::failed);

    auto records = sqlite_->segments(last.id);
    ASSERT_TRUE(records);
    std::uint64_t kept = 0;
    for (const auto& r : *records)
        kept += r.bytes_done;
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(last.bytes_done, kept) << "the task's bytes are not what its records keep";
    EXPECT_EQ(last.error,
              "Ошибка записи файла: на диске не осталось места. Для повтора "
              "сохранено уже скачанное (" +
                  room_size_text(kept) + "): удалите задачу, чтобы освободить это место");
    const auto work = std::filesystem::path(last.output_path).parent_path() / (".rurov-" + last.id);
    for (const auto& entry : std::filesystem::directory_iterator(work)) {
        if (entry.path().extension() == ".tmp") {
            EXPECT_GT(entry.file_size(), 0u) << "an empty piece file: " << entry.path();
        }
    }
}

// A shell-quoted argument.
std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// The two failures above on a real small file system: a 4 MiB tmpfs that a
// private mount namespace gives this same test, run again inside it (skipped
// where no namespace can be made).
TEST_F(DownloadFolderTest, ASmallRealDiskRefusesAtTheStartAndFailsAtOnceWhenFull) {
    const char* small = std::getenv("RUROV_TEST_SMALL_DISK");
    if (small == nullptr) {
        if (std::system("unshare -rm true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no private mount namespace can be made here";
        const auto mount_at = dir_ / "small";
        std::filesystem::create_directories(mount_at);
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const std::string command =
            "unshare -rm sh -c 'mount -t tmpfs -o size=4m tmpfs \"$0\" || exit 77; "
            "RUROV_TEST_SMALL_DISK=\"$0\" exec \"$1\" --gtest_filter=\"$2\"' " +
            shell_quoted(mount_at.string()) + " " +
            shell_quoted(std::filesystem::read_symlink("/proc/self/exe").string()) + " " +
            shell_quoted("DownloadFolderTest." + name) + " >" +
            shell_quoted((dir_ / "inner.log").string()) + " 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "no tmpfs can be mounted here";
        const std::string log = read_file(dir_ / "inner.log");
        EXPECT_EQ(WEXITSTATUS(status), 0) << log;
        EXPECT_NE(log.find("[  PASSED  ] 1 test."), std::string::npos) << log;
        return;
    }
    files_ptr_->on_free_space = nullptr;
    FileServer server(random_bytes(6 * 1'048'576));
    auto downloads = manager();

    // Its size known, the download is refused before a byte is fetched.
    auto known =
        downloads->add_task(http_task(server, (std::filesystem::path(small) / "a").string()));
    ASSERT_TRUE(known) << to_string(known.error());
    const core::Task refused = ended(known->id);
    EXPECT_EQ(refused.status, core::TaskStatus::failed);
    EXPECT_TRUE(refused.error && refused.error->starts_with(
                                     "Недостаточно места на диске: для загрузки нужно 6.0 МБ, а "
                                     "свободно "))
        << refused.error.value_or("");
    EXPECT_EQ(server.requests(), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(refused.output_path).parent_path() /
                                         (".rurov-" + refused.id)));

    // Its size unknown until the disk is full: it fails then, at once.
    server.chunked = true;
    NewTask unknown_size = http_task(server, (std::filesystem::path(small) / "b").string());
    std::get<core::HttpPlan>(*unknown_size.plan).size_bytes.reset();
    std::get<core::HttpPlan>(*unknown_size.plan).supports_range = false;
    auto unknown = downloads->add_task(unknown_size);
    ASSERT_TRUE(unknown) << to_string(unknown.error());
    const core::Task full = ended(unknown->id);
    EXPECT_EQ(full.status, core::TaskStatus::failed);
    EXPECT_EQ(full.error, full_disk_text(full));
}

TEST_F(DownloadFolderTest, ADroppedConnectionShowsAsAWaitForTheNextTry) {
    FileServer server(random_bytes(1'048'576));
    // Every response is cut off after 64 KiB, until the server mends.
    server.drop_after = 64 * 1024;
    auto downloads = manager(std::chrono::seconds(1), 1);
    const std::int64_t added_at = system_clock()->unix_millis();
    auto task = downloads->add_task(http_task(server, (dir_ / "downloads").string()));
    ASSERT_TRUE(task) << to_string(task.error());
    std::optional<TaskProgress> waiting;
    ASSERT_TRUE(rurov::testing::wait_for(
        [&] {
            for (const TaskProgress& p : downloads->progress_snapshot()) {
                if (p.id == task->id && p.retry_at)
                    waiting = p;
            }
            return waiting.has_value();
        },
        30s));
    // The next try lies ahead of the moment the wait began, and not far.
    EXPECT_GT(*waiting->retry_at, added_at);
    EXPECT_LT(*waiting->retry_at, system_clock()->unix_millis() + 60'000);
    json::Writer out;
    write_progress(out, std::vector<TaskProgress>{*waiting});
    EXPECT_NE(out.text().find("\"retryAt\":" + std::to_string(*waiting->retry_at)),
              std::string::npos)
        << out.text();

    // Mended, the download goes on to the end.
    server.drop_after = 0;
    EXPECT_EQ(ended(task->id).status, core::TaskStatus::completed);
    EXPECT_EQ(sha256(read_file((dir_ / "downloads" / "Clip.bin"))), sha256(server.blob()));
}

TEST(RoomSizeText, WritesThePagesUnits) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0.0 МБ"},
        {52'428, "0.0 МБ"},
        {52'429, "0.1 МБ"},
        {1'048'576, "1.0 МБ"},
        {3 * 1'048'576 + 524'288, "3.5 МБ"},
        {1'073'741'823, "1024.0 МБ"},
        {1'073'741'824, "1.00 ГБ"},
        {1'073'741'824ULL * 3 / 2, "1.50 ГБ"},
        {1'073'741'824ULL * 2048, "2048.00 ГБ"},
        {~std::uint64_t{0}, "17179869184.00 ГБ"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(room_size_text(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace rurov::download::testing
