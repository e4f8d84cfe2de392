#include "rurov/media/saved_picture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rurov/testing/temp_dir.hpp"
#include "tool_fixtures.hpp"

namespace rurov::media {
namespace {

// A made file's listing read as its length, its picture's frames in the
// order they are shown, and its rate; a listing of something else read as
// nothing.
TEST(SavedPictures, ReadFromTheListing) {
    struct Case {
        std::string name;
        std::string listing;
        std::optional<SavedPicture> expected;
    };
    const Case cases[] = {
        {"frames reordered",
         "packet,0.080000\npacket,0.000000\npacket,0.040000\nstream,25/1\nformat,12.000000\n",
         SavedPicture{12, true, {0, 0.04, 0.08}, 25}},
        {"times ffprobe cannot tell, a rate it cannot tell",
         "packet,N/A\r\npacket,1.5\r\nstream,0/0\r\nformat,N/A\r\n",
         SavedPicture{std::nullopt, true, {1.5}, std::nullopt}},
        {"a rate of NTSC", "stream,30000/1001\nformat,4.5\n",
         SavedPicture{4.5, true, {}, 30000.0 / 1001.0}},
        {"no picture stream", "format,12.000000\n", SavedPicture{12, false, {}, std::nullopt}},
        {"nothing", "", SavedPicture{}},
        {"a line of another section", "packet,0.0\nside_data,x\n", std::nullopt},
        {"a time that is no number", "packet,0.0x\n", std::nullopt},
        {"a rate that is no fraction", "stream,25\n", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_saved_picture(c.listing), c.expected) << c.name;
}

// Files Debian's FFmpeg writes in each container the page offers, two
// seconds of picture at 25 frames a second and of tone, measured by
// Debian's ffprobe: their length, and the picture's 50 frames and rate
// where the container keeps a picture.
TEST(SavedPictures, MeasuredAsTheToolsWroteThem) {
    const testing::TempDir dir;
    struct Case {
        std::string name;  // the file's, its extension the container's
        std::vector<std::string> coding;
        bool picture;
    };
    const std::vector<std::string> both = {"-c:v", "libx264", "-preset", "ultrafast", "-bf",
                                           "2",    "-c:a",    "aac",     "-shortest"};
    const Case cases[] = {
        {"saved.mp4", both, true},
        {"saved.mkv", both, true},
        {"saved.mov", both, true},
        {"saved.m4a", {"-vn", "-c:a", "aac"}, false},
        {"saved.mp3", {"-vn", "-c:a", "libmp3lame"}, false},
        {"saved.wav", {"-vn", "-c:a", "pcm_s16le"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir / c.name;
        run_system_ffmpeg(concat({kTestVideoInput, kTestAudioInput, c.coding, {file.string()}}));
        const auto saved = probe_saved_picture("/usr/bin/ffprobe", file);
        ASSERT_TRUE(saved) << saved.error().text();
        ASSERT_TRUE(saved->length);
        EXPECT_NEAR(*saved->length, 2, 0.1);
        EXPECT_EQ(saved->has_picture, c.picture);
        if (!c.picture) {
            EXPECT_TRUE(saved->frames.empty());
            continue;
        }
        ASSERT_EQ(saved->frames.size(), 50U);
        EXPECT_NEAR(saved->frames.back() - saved->frames.front(), 1.96, 0.001);
        ASSERT_TRUE(saved->frame_rate);
        EXPECT_NEAR(*saved->frame_rate, 25, 0.001);
    }
}

}  // namespace
}  // namespace rurov::media
