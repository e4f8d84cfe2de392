// A pipe planted in a stream task's work folder, at a name the folder makes
// empty for writing, never holds the job: the real manager's task goes on
// past it (the pipe is removed and the file made anew), and a pause or a
// cancel ends the job within seconds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "manager_doubles.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "rurov/testing/wait_for.hpp"
#include "stream_fixture.hpp"

namespace rurov::download {
namespace {

using namespace std::chrono_literals;
using namespace stream_testing;

class PlantedPipeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto media = dir_ / "media";
        std::filesystem::create_directories(media);
        ASSERT_TRUE(
            run_ffmpeg({"-f lavfi -i testsrc=size=160x120:rate=10:duration=4",
                        "-c:v libx264 -preset ultrafast -g 10 -pix_fmt yuv420p",
                        "-f hls -hls_time 1 -hls_playlist_type vod", "-hls_segment_filename",
                        quote(media / "s%03d.ts"), quote(media / "index.m3u8")}));
        server_.put_folder(media, "hls/");
        // The pieces come slowly, so that every beat finds some half-way;
        // the last one waits until the end of the test, so that the task is
        // still running whenever it is paused or cancelled.
        server_.hold([](const std::string& path) { return path == "/hls/s003.ts"; });
        server_.before = [this, media](const httplib::Request& req, httplib::Response& res) {
            if (!req.path.ends_with(".ts"))
                return false;
            auto body = std::make_shared<const std::string>(
                read_file(media / req.path.substr(std::string_view("/hls/").size())));
            serve_paced(req, res, body, 128, 20ms, RangeAnswer::partial, sent_);
            return true;
        };
        auto started = testing::start_real_downloads(dir_ / "manager");
        ASSERT_TRUE(started) << started.error();
        store_ = started->store;
        manager_ = started->manager;
    }

    void TearDown() override {
        server_.release();
        if (!manager_)
            return;
        testing::let_go_of(manager_);
        for (const int fd : openers_)
            ::close(fd);
    }

    std::string add() {
        auto task = manager_->add_task(testing::hls_clip_task(
            server_.url("/hls/index.m3u8"), server_.url("/hls/index.m3u8"), dir_ / "downloads"));
        EXPECT_TRUE(task) << (task ? "" : to_string(task.error()));
        return task ? task->id : std::string();
    }

    bool has_status(const std::string& id, core::TaskStatus status) {
        auto row = store_->get(id);
        return row && *row && (*row)->status == status;
    }

    // Waits up to `budget` for the task's status.
    bool reaches(const std::string& id, core::TaskStatus status,
                 std::chrono::seconds budget = 10s) {
        return rurov::testing::wait_for([&] { return has_status(id, status); }, budget);
    }

    // A pipe at `path`, in place of whatever stood there.
    static void plant_pipe(const std::filesystem::path& path) {
        std::filesystem::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }

    // The task's row and what its folder holds, for a failure's message.
    std::string describe(const std::string& id) {
        std::string out;
        if (auto row = store_->get(id); row && *row) {
            out = "status " + std::string(core::task_status_word((*row)->status)) + ", error " +
                  (*row)->error.value_or("none") + "; ";
        }
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ / "downloads", ec))
            out += e.path().filename().string() + " ";
        return out;
    }

    static bool is_pipe(const std::filesystem::path& path) {
        std::error_code ec;
        return std::filesystem::is_fifo(std::filesystem::symlink_status(path, ec));
    }

    // Lets a job that waits to open the pipe at `path` go on (it then stops
    // at its pause or cancel), so that the test ends either way.
    void free_a_held_job(const std::filesystem::path& path) {
        if (!is_pipe(path))
            return;
        const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            openers_.push_back(fd);
    }

    rurov::testing::TempDir dir_;
    std::shared_ptr<std::atomic<std::uint64_t>> sent_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<db::SqliteTaskRepository> store_;
    std::shared_ptr<DownloadManager> manager_;
    std::vector<int> openers_;
    MediaServer server_;
};

// The names: the probe of the final file's name, which every run makes to
// learn whether the disk takes that name and how files grow there (a pipe
// there is left as it stands, and the run goes on beside it); and the new
// version of the track's record file, which the beat writes while pieces
// are half-way (a pipe there is replaced).
TEST_F(PlantedPipeTest, APipeAtANameTheFolderMakesHoldsNoJob) {
    for (const bool final_name : {true, false}) {
        SCOPED_TRACE(final_name ? "the final file's name" : "track0.kept.new");
        const std::string id = add();
        ASSERT_FALSE(id.empty());
        auto row = store_->get(id);
        ASSERT_TRUE(row && *row);
        const std::string name =
            final_name ? std::filesystem::path((*row)->output_path).filename().string()
                       : "track0.kept.new";
        const auto work = dir_ / "downloads" / (".rurov-" + id);
        const auto pipe = work / name;
        // A run that kept pieces half-way in the joining file.
        ASSERT_TRUE(rurov::testing::wait_for(
            [&] { return std::filesystem::exists(work / "track0.kept"); }, 30s))
            << describe(id);
        ASSERT_TRUE(manager_->pause(id));
        ASSERT_TRUE(reaches(id, core::TaskStatus::paused));

        for (const bool cancel : {false, true}) {
            SCOPED_TRACE(cancel ? "cancel" : "pause");
            ASSERT_NO_FATAL_FAILURE(plant_pipe(pipe));
            ASSERT_TRUE(manager_->resume(id));
            if (!final_name) {
                EXPECT_TRUE(rurov::testing::wait_for([&] { return !is_pipe(pipe); }, 20s))
                    << "the job never went past the pipe";
            }
            ASSERT_TRUE(rurov::testing::wait_for(
                [&] { return has_status(id, core::TaskStatus::downloading); }, 20s));
            ASSERT_TRUE(cancel ? manager_->cancel(id) : manager_->pause(id));
            const bool ended =
                reaches(id, cancel ? core::TaskStatus::canceled : core::TaskStatus::paused);
            EXPECT_TRUE(ended) << "the job did not end";
            if (!ended) {
                free_a_held_job(pipe);
                ASSERT_TRUE(reaches(
                    id, cancel ? core::TaskStatus::canceled : core::TaskStatus::paused, 30s));
            }
        }
        EXPECT_FALSE(std::filesystem::exists(work)) << "the cancel left the work folder";
    }
}

}  // namespace
}  // namespace rurov::download
