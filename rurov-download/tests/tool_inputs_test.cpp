// Downloaded bytes shaped as a playlist that names a private local file:
// FFmpeg and ffprobe read our track and part files only as the container
// they were written in, so the local file never reaches a result.

#include <gtest/gtest.h>

#include "runner_paths.hpp"
#include "rurov/download/runner.hpp"
#include "rurov/download/runner_io.hpp"
#include "stream.hpp"
#include "stream_fixture.hpp"

namespace rurov::download {
namespace {

namespace fs = std::filesystem;
using stream_testing::MediaServer;
using stream_testing::read_file;
using stream_testing::run_shell;

class ToolInputsTest : public stream_testing::StreamTest {
  protected:
    void SetUp() override {
        StreamTest::SetUp();
        // The private file: a video with a tone only it has.
        secret_ = dir_ / "private" / "secret.ts";
        fs::create_directories(secret_.parent_path());
        int status = 0;
        run_shell(
            "ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=160x120:rate=10:duration=2 -f "
            "lavfi -i "
            "sine=frequency=1234:duration=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a "
            "aac -f mpegts '" +
                secret_.string() + "' 2>&1",
            &status);
        ASSERT_EQ(status, 0);
    }

    std::string playlist() const {
        return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" +
               secret_.string() + "\n#EXTINF:2.0,\nfile://" + secret_.string() +
               "\n#EXT-X-ENDLIST\n";
    }

    // No file under the test folder holds media but the private one (the
    // downloaded playlist itself, left in the work folder, is skipped).
    void expect_no_copy_of_the_secret() {
        for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
            if (!entry.is_regular_file() || entry.path() == secret_)
                continue;
            if (entry.path().parent_path().filename() == "data" ||
                read_file(entry.path()) == playlist())
                continue;
            const std::string streams =
                run_shell("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" +
                          entry.path().string() + "' 2>/dev/null");
            EXPECT_EQ(streams, "") << entry.path();
        }
    }

    fs::path secret_;
    MediaServer server_;
    media::ToolPaths tools_{
        .ffmpeg = "/usr/bin/ffmpeg", .ffprobe = "/usr/bin/ffprobe", .ytdlp = std::nullopt};
};

// A stream whose one "segment" is such a playlist is refused: the piece is
// text in place of media.
TEST_F(ToolInputsTest, PlaylistShapedSegmentFailsTheTrackCheck) {
    server_.put("/seg0.ts", playlist());
    StreamTrack track;
    track.extension = "ts";
    track.media_segments.push_back({server_.url("/seg0.ts"), std::nullopt, std::nullopt});
    for (const auto output : {core::OutputFormat::original, core::OutputFormat::mkv}) {
        task_.selection.output = output;
        new_token();
        auto placed = download_streams(JobRun{context_, task_, tools_, *system_file_ops(), work()},
                                       std::vector<StreamTrack>{track}, dir_ / "out" / "Film.mkv");
        ASSERT_FALSE(placed);
        EXPECT_EQ(to_string(placed.error()),
                  "видео: часть 1 из 1: сервер прислал текст (страницу или список) вместо "
                  "видео или звука");
        EXPECT_FALSE(fs::exists(dir_ / "out" / "Film.mkv"));
    }
    expect_no_copy_of_the_secret();
}

// A direct file that is such a playlist is not converted into the private
// file's media.
TEST_F(ToolInputsTest, PlaylistShapedPartFileIsNotConverted) {
    server_.put("/clip.mp4", playlist());
    core::HttpPlan plan;
    plan.url = server_.url("/clip.mp4");
    task_.selection.output = core::OutputFormat::mkv;
    task_.output_path = (dir_ / "out" / "Film.mkv").string();
    auto placed = run_plan(context_, task_, plan, tools_, *system_file_ops());
    ASSERT_FALSE(placed);
    EXPECT_TRUE(to_string(placed.error())
                    .starts_with("Скачанная запись повреждена или FFmpeg не умеет её читать"))
        << to_string(placed.error());
    EXPECT_FALSE(fs::exists(task_.output_path));
    expect_no_copy_of_the_secret();
}

// The container is read from the bytes, never guessed from the name.
TEST_F(ToolInputsTest, FormatComesFromTheBytes) {
    FileOps& files = *system_file_ops();
    const fs::path listed = track_path(dir_.path(), 0, "ts");
    stream_testing::write_file(listed, playlist());
    EXPECT_EQ(read_input_format(files, secret_), "mpegts");
    EXPECT_EQ(read_input_format(files, listed), "");
    EXPECT_EQ(read_input_format(files, dir_ / kPartFileName), "");  // no such file
    fs::create_symlink(secret_, dir_ / "link.ts");
    EXPECT_EQ(read_input_format(files, dir_ / "link.ts"), "");  // never through a link
    EXPECT_EQ(
        conversion_job(core::OutputFormat::mp4, {track_path("/w", 0, "ts"), "mpegts"},
                       "/w/result.mp4"),
        media::FfmpegJob(media::RemuxJob{track_path("/w", 0, "ts"), "/w/result.mp4", "mpegts"}));
}

// Packed audio is read behind ID3v2 tags of any size, however far past
// the head that tells the other containers; nothing else is, and a tag
// that claims more than the file holds hides nothing.
TEST_F(ToolInputsTest, PackedAudioIsReadBehindTagsOfAnySize) {
    FileOps& files = *system_file_ops();
    ASSERT_TRUE(
        stream_testing::run_ffmpeg({"-f lavfi -i sine=frequency=440:duration=1", "-c:a aac -f adts",
                                    stream_testing::quote(dir_ / "a.aac")}));
    const std::string adts = read_file(dir_ / "a.aac");
    const std::string ts = read_file(secret_).substr(0, 188 * 5);
    struct Case {
        std::string name;
        std::string bytes;
        std::string format;
    };
    const Case cases[] = {
        {"a tag of 70,000 bytes", stream_testing::id3_tag("", 70000) + adts, "aac"},
        {"two with a footer",
         stream_testing::id3_tag("", 40000, true) + stream_testing::id3_tag("", 40000) + adts,
         "aac"},
        {"a tag only", stream_testing::id3_tag("", 70000), ""},
        {"a tag past the end", stream_testing::id3_tag("", 70000).substr(0, 10) + adts, ""},
        {"MPEG-TS behind a tag", stream_testing::id3_tag("", 70000) + ts, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_ / "tagged.bin";
        stream_testing::write_file(file, c.bytes);
        EXPECT_EQ(read_input_format(files, file), c.format);
    }
}

}  // namespace
}  // namespace rurov::download
