#include "rurov/media/saved_picture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace rurov::media
