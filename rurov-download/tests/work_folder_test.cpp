// The work folder as another local user might prepare it: a link in its
// place, a folder of theirs, links inside it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "fat_like_files.hpp"
#include "http_download.hpp"
#include "http_download_fixture.hpp"
#include "placement.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/platform/process.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "stream_fixture.hpp"
#include "work_folder.hpp"

namespace rurov::download::testing {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view data) {
    std::ofstream(path, std::ios::binary) << data;
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(WorkFolder, MadePrivateAndKeptPrivate) {
    rurov::testing::TempDir dir;
    const fs::path path = dir / "a" / "b" / ".rurov-t1";
    auto fresh = WorkFolder::open(path);
    ASSERT_TRUE(fresh) << to_string(fresh.error());
    EXPECT_EQ(mode_of(path), 0700u);

    // One a previous run left open to others is made private again.
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    auto again = WorkFolder::open(path);
    ASSERT_TRUE(again) << to_string(again.error());
    EXPECT_EQ(mode_of(path), 0700u);
}

TEST(WorkFolder, RefusesALinkOrAFileInItsPlace) {
    rurov::testing::TempDir dir;
    fs::create_directories(dir / "other");
    write_file(dir / "other" / "download.part", "theirs");
    fs::create_directory_symlink(dir / "other", dir / ".rurov-link");
    fs::create_symlink(dir / "nowhere", dir / ".rurov-dangling");
    write_file(dir / ".rurov-file", "a file");
    const mode_t other_mode = mode_of(dir / "other");

    for (const char* name : {".rurov-link", ".rurov-dangling", ".rurov-file"}) {
        auto work = WorkFolder::open(dir / name);
        ASSERT_FALSE(work) << name;
        EXPECT_EQ(work.error().kind(), DownloadErrorKind::message) << name;
        EXPECT_NE(to_string(work.error()).find("не может быть использована"), std::string::npos)
            << to_string(work.error());
    }
    EXPECT_EQ(read_file(dir / "other" / "download.part"), "theirs");
    EXPECT_EQ(mode_of(dir / "other"), other_mode);
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(WorkFolder, RefusesAnotherUsersFolder) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs to hand a folder to another user";
    rurov::testing::TempDir dir;
    const fs::path path = dir / ".rurov-t1";
    fs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    auto work = WorkFolder::open(path);
    ASSERT_FALSE(work);
    EXPECT_EQ(work.error().kind(), DownloadErrorKind::message);
}

TEST(WorkFolder, OpensFilesWithoutFollowingLinks) {
    rurov::testing::TempDir dir;
    write_file(dir / "victim", "untouched");
    auto work = WorkFolder::open(dir / ".rurov-t1");
    ASSERT_TRUE(work);
    fs::create_symlink(dir / "victim", work->path() / "download.part");

    auto linked = work->open_file("download.part", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), std::error_code(ELOOP, std::system_category()));
    EXPECT_EQ(read_file(dir / "victim"), "untouched");

    auto plain = work->open_file("track0.ts", O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_TRUE(plain);
    EXPECT_EQ(mode_of(work->path() / "track0.ts") & 077, 0u);
}

// A whole run whose work folder was planted as a link to another folder:
// the task fails with the clear error and that folder keeps what it had.
class PlantedWorkFolderTest : public HttpDownloadTest {};

TEST_F(PlantedWorkFolderTest, RunFailsAndTheLinkedFolderIsUntouched) {
    FileServer server(random_bytes(64 * 1024));
    fs::remove_all(work_);
    fs::create_directories(dir_ / "victim");
    write_file(dir_ / "victim" / "download.part", "victim's file");
    fs::create_directory_symlink(dir_ / "victim", work_);

    core::HttpPlan plan;
    plan.url = server.url();
    plan.size_bytes = server.blob().size();
    plan.supports_range = true;
    auto placed = run_plan(context(2), task_, plan, {}, files_);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().kind(), DownloadErrorKind::message);
    EXPECT_EQ(read_file(dir_ / "victim" / "download.part"), "victim's file");
    EXPECT_FALSE(fs::exists(task_.output_path));
    EXPECT_TRUE(server.ranges().empty());
}

// A link planted in the part file's place, for a fresh run and for a
// resume of stored ranges: the run fails with a clear error and the file
// the link names keeps its bytes.
TEST_F(PlantedWorkFolderTest, LinkAtThePartFileIsNeverWrittenThrough) {
    const std::string blob = random_bytes(256 * 1024);
    FileServer server(blob);
    write_file(dir_ / "victim", "victim's file");
    core::HttpPlan plan;
    plan.url = server.url();
    plan.size_bytes = blob.size();
    for (const bool resume : {false, true}) {
        plan.supports_range = resume;
        fs::remove_all(work_);
        ASSERT_TRUE(WorkFolder::open(work_));
        fs::create_symlink(dir_ / "victim", part());
        if (resume) {
            auto records = plan_ranges(blob.size(), 2, server.url());
            records[0].bytes_done = 1000;
            ASSERT_TRUE(sqlite_->replace_segments("t1", records));
        }
        auto placed = run_plan(context(2), task_, plan, {}, files_);
        ASSERT_FALSE(placed) << resume;
        EXPECT_EQ(placed.error().kind(), DownloadErrorKind::write) << to_string(placed.error());
        EXPECT_EQ(read_file(dir_ / "victim"), "victim's file") << resume;
        EXPECT_TRUE(fs::is_symlink(part()));
        EXPECT_FALSE(fs::exists(task_.output_path));
    }
}

// A second name of a file elsewhere, left at the part file's name (as long
// as the file, with ranges stored for it), is never written through: the
// part file is made anew and the download completes, the other file
// untouched.
TEST_F(PlantedWorkFolderTest, ASecondNameAtThePartFileIsMadeAnew) {
    const std::string blob = random_bytes(256 * 1024);
    FileServer server(blob);
    const std::string theirs(blob.size(), 'v');
    core::HttpPlan plan;
    plan.url = server.url();
    plan.size_bytes = blob.size();
    for (const bool resume : {false, true}) {
        write_file(dir_ / "victim", theirs);
        fs::remove_all(work_);
        fs::remove(task_.output_path);
        ASSERT_TRUE(WorkFolder::open(work_));
        fs::create_hard_link(dir_ / "victim", part());
        plan.supports_range = resume;
        auto records = plan_ranges(blob.size(), 2, server.url());
        records[0].bytes_done = 1000;
        ASSERT_TRUE(sqlite_->replace_segments("t1", resume ? records : decltype(records){}));
        auto placed = run_plan(context(2), task_, plan, {}, files_);
        ASSERT_TRUE(placed) << resume << ": " << to_string(placed.error());
        EXPECT_TRUE(read_file(task_.output_path) == blob) << resume;
        EXPECT_TRUE(read_file(dir_ / "victim") == theirs) << resume;
    }
}

// A link left at the result's name is not written through by FFmpeg.
TEST_F(PlantedWorkFolderTest, LinkAtTheResultIsNotWrittenThrough) {
    const fs::path media = dir_ / "clip.mp4";
    const std::string made = stream_testing::run_shell(
        "ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=160x120:rate=10:duration=1 "
        "-c:v libx264 -preset ultrafast -pix_fmt yuv420p '" +
        media.string() + "' 2>&1");
    ASSERT_EQ(made, "");
    FileServer server(read_file(media));
    write_file(dir_ / "victim", "victim's file");
    ASSERT_TRUE(WorkFolder::open(work_));
    fs::create_symlink(dir_ / "victim", work_ / "result.mkv");

    core::HttpPlan plan;
    plan.url = server.url();
    task_.selection.output = core::OutputFormat::mkv;
    task_.output_path = (dir_ / "out" / "Film.mkv").string();
    const media::ToolPaths tools{
        .ffmpeg = "/usr/bin/ffmpeg", .ffprobe = "/usr/bin/ffprobe", .ytdlp = std::nullopt};
    auto placed = run_plan(context(1), task_, plan, tools, files_);
    ASSERT_TRUE(placed) << to_string(placed.error());
    EXPECT_EQ(read_file(dir_ / "victim"), "victim's file");
    EXPECT_FALSE(fs::is_symlink(*placed));
    EXPECT_NE(read_file(*placed).size(), 0u);
}

// The file `name` in `outputs` as a tool writes it: made new through the
// folder's descriptor, `bytes` written; the descriptor the tool's run gives
// back.
platform::UniqueFd made_by_tool(const ToolOutputs& outputs, std::string_view name,
                                const std::string& bytes) {
    platform::UniqueFd made(
        ::open(outputs.held(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    EXPECT_TRUE(made);
    EXPECT_EQ(::write(made.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return made;
}

// `error` says that something was planted in place of a file of the run's.
void expect_said_planted(const DownloadError& error) {
    EXPECT_EQ(error.kind(), DownloadErrorKind::message);
    EXPECT_TRUE(to_string(error).starts_with("На месте файла ")) << to_string(error);
}

// A work folder, and a file of the user's outside it ("victim").
class FolderBesideAVictim : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(dir_ / "victim", "victim's file");
        ASSERT_TRUE(work_);
        files_.emplace(*work_, *system_file_ops());
    }

    rurov::testing::TempDir dir_;
    Result<WorkFolder, DownloadError> work_ = WorkFolder::open(dir_ / ".rurov-t1");
    std::optional<WorkFolderFiles> files_;
};

// A finished file that is a link is not moved into the download folder.
TEST_F(FolderBesideAVictim, MovesOutOnlyRegularFiles) {
    fs::create_symlink(dir_ / "victim", work_->path() / "result.mp4");
    auto moved = files_->rename_noreplace(work_->path() / "result.mp4", dir_ / "Film.mp4");
    ASSERT_FALSE(moved);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "Film.mp4")));

    write_file(work_->path() / "track0.ts", "media");
    ASSERT_TRUE(files_->rename_noreplace(work_->path() / "track0.ts", dir_ / "Film.ts"));
    EXPECT_EQ(read_file(dir_ / "Film.ts"), "media");
    // A taken name is still refused.
    write_file(work_->path() / "track1.ts", "more");
    auto taken = files_->rename_noreplace(work_->path() / "track1.ts", dir_ / "Film.ts");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), std::errc::file_exists);
}

// A tool's files go to a folder made for its run, never to a name that was
// there before; what it made is taken out only as a plain file of one
// name, onto the name in the work folder (never through a link there), and
// its folder goes with whatever is left in it.
TEST_F(FolderBesideAVictim, AToolWritesOnlyWhereNothingWasBefore) {
    const fs::path result = work_->path() / "result.mp4";
    fs::create_symlink(dir_ / "victim", result);
    ASSERT_EQ(::mkfifo((work_->path() / "track0.pcm").c_str(), 0600), 0);
    {
        auto outputs = ToolOutputs::make(*files_, work_->path());
        ASSERT_TRUE(outputs) << to_string(outputs.error());
        auto again = ToolOutputs::make(*files_, work_->path());
        ASSERT_TRUE(again);
        EXPECT_NE(outputs->path("x"), again->path("x")) << "each run has a folder of its own";
        EXPECT_EQ(outputs->path("result.mp4").parent_path().parent_path(), work_->path());
        EXPECT_FALSE(fs::exists(fs::symlink_status(outputs->path("result.mp4"))));

        write_file(outputs->path("result.mp4"), "made");
        ASSERT_TRUE(outputs->take("result.mp4", result));
        EXPECT_FALSE(fs::is_symlink(result));
        EXPECT_EQ(read_file(result), "made");
        EXPECT_EQ(read_file(dir_ / "victim"), "victim's file");
        write_file(outputs->path("track0.pcm"), "sound");
        ASSERT_TRUE(outputs->take("track0.pcm", work_->path() / "track0.pcm"));
        EXPECT_EQ(read_file(work_->path() / "track0.pcm"), "sound");

        // Anything but a plain file of one name is not taken.
        write_file(dir_ / "elsewhere", "theirs");
        fs::create_hard_link(dir_ / "elsewhere", again->path("linked"));
        fs::create_symlink(dir_ / "victim", again->path("link"));
        ASSERT_EQ(::mkfifo(again->path("pipe").c_str(), 0600), 0);
        for (const char* name : {"linked", "link", "pipe"}) {
            auto taken = again->take(name, work_->path() / name);
            ASSERT_FALSE(taken) << name;
            EXPECT_EQ(taken.error().kind(), DownloadErrorKind::write) << name;
            EXPECT_FALSE(fs::exists(fs::symlink_status(work_->path() / name))) << name;
        }
        write_file(again->path("left"), "a failed run's");
    }
    EXPECT_EQ(read_file(dir_ / "victim"), "victim's file");
    EXPECT_EQ(read_file(dir_ / "elsewhere"), "theirs");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(work_->path()))
        left.push_back(entry.path().filename().string());
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{"result.mp4", "track0.pcm"}));
}

// A tool's output is taken as the file the tool wrote through its
// descriptor, whatever stands at its name by then (moved away, a link or a
// pipe in its place); one whose every name was taken from it fails, said
// in Russian and never run again. What a tool is handed to read is made
// new.
TEST_F(FolderBesideAVictim, ATakenOutputIsTheFileTheToolWrote) {
    auto outputs = ToolOutputs::make(*files_, work_->path());
    ASSERT_TRUE(outputs);
    const fs::path result = work_->path() / "result.mp4";
    struct Row {
        const char* name;
        std::function<void(const fs::path& at)> after;  // done once the tool has written
        bool taken;
    };
    const auto away = [&](const fs::path& at) { fs::rename(at, dir_ / "moved-away"); };
    const Row rows[] = {
        {"nothing", {}, true},
        {"moved away, a link in its place",
         [&](const fs::path& at) {
             away(at);
             fs::create_symlink(dir_ / "victim", at);
         },
         true},
        {"moved away, a pipe in its place",
         [&](const fs::path& at) {
             away(at);
             ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
         },
         true},
        {"its name removed, a link in its place",
         [&](const fs::path& at) {
             fs::remove(at);
             fs::create_symlink(dir_ / "victim", at);
         },
         false},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "out" + std::to_string(++n) + ".mp4";
        const std::string bytes = "made " + std::to_string(n);
        const platform::UniqueFd made = made_by_tool(*outputs, name, bytes);
        ASSERT_TRUE(made);
        if (row.after)
            row.after(outputs->path(name));
        auto taken = outputs->take(name, result, made);
        EXPECT_EQ(read_file(dir_ / "victim"), "victim's file");
        if (!row.taken) {
            ASSERT_FALSE(taken);
            expect_said_planted(taken.error());
            continue;
        }
        ASSERT_TRUE(taken) << to_string(taken.error());
        EXPECT_FALSE(fs::is_symlink(result));
        EXPECT_EQ(read_file(result), bytes);
        std::error_code ec;
        fs::remove(dir_ / "moved-away", ec);
    }

    // Made new, never where anything stands at the name.
    auto list = outputs->create("runs.ffconcat");
    ASSERT_TRUE(list) << to_string(list.error());
    EXPECT_GE(*list, platform::kFirstPassedFd);
    fs::create_symlink(dir_ / "victim", outputs->path("planted.ffconcat"));
    auto planted = outputs->create("planted.ffconcat");
    ASSERT_FALSE(planted);
    EXPECT_EQ(planted.error().kind(), DownloadErrorKind::message);
    EXPECT_EQ(read_file(dir_ / "victim"), "victim's file");
}

// The folder swapped for a link after it was opened: files still go to the
// folder that was checked.
TEST(WorkFolderFiles, FilesFollowTheFolderNotItsName) {
    rurov::testing::TempDir dir;
    auto work = WorkFolder::open(dir / ".rurov-t1");
    ASSERT_TRUE(work);
    WorkFolderFiles files(*work, *system_file_ops());
    fs::rename(work->path(), dir / "moved");
    fs::create_directories(dir / "other");
    fs::create_directory_symlink(dir / "other", dir / ".rurov-t1");

    auto file = files.open(work->path() / "download.part", O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(file);
    ASSERT_TRUE(files.rename_replace(work->path() / "download.part", work->path() / "track0.ts"));
    EXPECT_TRUE(fs::exists(dir / "moved" / "track0.ts"));
    EXPECT_TRUE(fs::is_empty(dir / "other"));
    ASSERT_TRUE(files.remove(work->path() / "track0.ts"));
    EXPECT_TRUE(fs::is_empty(dir / "moved"));
}

// The name check's probe file, named as the final file, also tells how
// files grow in the folder: the run asks the disk once, and nothing is left.
// A name that stands in the folder already (a file of the folder's own) is
// accepted, and a probe of its own asks how files grow.
TEST(WorkFolderFiles, OneProbeAnswersTheNameAndTheGrowth) {
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "the name taken in the folder" : "a free name");
        rurov::testing::TempDir dir;
        auto work = WorkFolder::open(dir / ".rurov-t1");
        ASSERT_TRUE(work);
        FatLikeFiles disk;
        disk.length_refusal = EPERM;
        WorkFolderFiles files(*work, disk);
        if (taken)
            write_file(work->path() / "track0.ts", "media");
        auto accepted = check_name_accepted(files, dir / (taken ? "track0.ts" : "Film.mp4"));
        ASSERT_TRUE(accepted) << to_string(accepted.error());
        EXPECT_EQ(disk.sized.load(), taken ? 0 : 1);
        EXPECT_TRUE(files.grows_only_at_end(work->path()));
        EXPECT_TRUE(files.grows_only_at_end(work->path()));
        EXPECT_EQ(disk.sized.load(), 1) << "the disk asked once";
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(work->path()))
            names.insert(entry.path().filename().string());
        EXPECT_EQ(names, taken ? std::set<std::string>{"track0.ts"} : std::set<std::string>{});
        if (taken) {
            EXPECT_EQ(read_file(work->path() / "track0.ts"), "media");
        }
    }
}

}  // namespace
}  // namespace rurov::download::testing
