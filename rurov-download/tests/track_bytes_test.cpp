// What a stream's joined bytes are decides its end at once: packed audio
// behind an ID3v2 tag of any size is saved (as FFmpeg reads it too), and
// bytes that are no media at all are refused in the user's words without
// the retries that a passing network fault earns, with the tools and
// without them. HLS playlists from a local server, downloaded by a real
// download manager.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "real_streams_fixture.hpp"

namespace rurov::download {
namespace {

using stream_testing::id3_tag;
using stream_testing::playlist_of;
using stream_testing::quote;
using stream_testing::read_file;
using stream_testing::timestamp_frame;

constexpr std::string_view kNotMedia =
    "Скачанный поток не читается как видео или звук: его байты не похожи ни на один известный "
    "контейнер";

// Debian's ffmpeg writes three seconds of ADTS, once in one-second segments
// and once whole; the playlists serve them behind tags and beside junk.
class Media : public stream_testing::ServedMedia {
  public:
    using stream_testing::ServedMedia::ServedMedia;
    explicit Media(stream_testing::MediaFolder folder) : ServedMedia(std::move(folder)) {
        const auto& d = dir_.path();
        const std::string sound = "-f lavfi -i sine=frequency=440:duration=3 -c:a aac -b:a 48k";
        ok_ = stream_testing::run_ffmpeg({sound, "-f segment -segment_time 1",
                                          "-segment_format adts", quote(d / "a%03d.aac")}) &&
              stream_testing::run_ffmpeg({sound, "-f adts", quote(d / "whole.aac")});
        if (!ok_)
            return;
        std::vector<std::string> segments;
        for (const auto& entry : std::filesystem::directory_iterator(d)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("a0"))
                segments.push_back(name);
        }
        std::ranges::sort(segments);
        ok_ = segments.size() >= 3;
        std::uint64_t timestamp = 0;
        std::vector<std::string> names;
        for (const auto& name : segments) {
            const std::string bytes = read_file(d / name);
            const std::string tag = id3_tag(timestamp_frame(timestamp));
            // The first segment's tag of 70,000 bytes (with its footer),
            // its later ones the usual timestamp tag.
            files_["/bigtag/" + name] =
                (names.empty() ? id3_tag(timestamp_frame(0), 70000, true) : tag) + bytes;
            // A tag that claims a megabyte, in a stream of a few kilobytes.
            files_["/bogus/" + name] =
                (names.empty()
                     ? tag.substr(0, 6) + std::string("\x00\x3D\x09\x00", 4) + tag.substr(10)
                     : tag) +
                bytes;
            names.push_back(name);
            timestamp += 90000;
        }
        files_["/bigtag/index.m3u8"] = playlist_of(names);
        files_["/bogus/index.m3u8"] = playlist_of(names);

        // One file whose 200,000-byte tag is longer than its first range.
        const std::string whole = id3_tag(timestamp_frame(0), 200000) + read_file(d / "whole.aac");
        files_["/spanning/whole.aac"] = whole;
        const std::size_t rest = (whole.size() - 100000) / 2;
        files_["/spanning/index.m3u8"] =
            playlist_of({"#EXT-X-BYTERANGE:100000@0\nwhole.aac",
                         "#EXT-X-BYTERANGE:" + std::to_string(rest) + "@100000\nwhole.aac",
                         "#EXT-X-BYTERANGE:" + std::to_string(whole.size() - 100000 - rest) + "@" +
                             std::to_string(100000 + rest) + "\nwhole.aac"});
    }
};

using TrackBytesTest = stream_testing::RealStreamsTest<Media>;

TEST_F(TrackBytesTest, PackedAudioBehindTagsOfAnySizeIsSaved) {
    struct Case {
        std::string path;
        bool tools;
        core::OutputFormat output;
        bool tag_kept;  // the file's own leading tag stays in the saved file
    };
    const Case cases[] = {
        {"/bigtag/index.m3u8", false, core::OutputFormat::original, false},
        {"/bigtag/index.m3u8", true, core::OutputFormat::original, false},
        {"/bigtag/index.m3u8", true, core::OutputFormat::mkv, false},
        {"/spanning/index.m3u8", false, core::OutputFormat::original, true},
        {"/spanning/index.m3u8", true, core::OutputFormat::original, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.tools ? " with the tools as " : " without the tools as ") +
                     std::string(core::json_name(c.output)));
        if (c.tools) {
            use_tools(std::make_shared<testing::FoundTools>());
        } else {
            use_tools(std::make_shared<testing::NoTools>());
        }
        const auto task = download_first_row(c.path, c.output);
        ASSERT_EQ(task.status, core::TaskStatus::completed) << task.error.value_or("");
        const std::filesystem::path saved = task.output_path;
        if (c.output == core::OutputFormat::original) {
            EXPECT_EQ(saved.extension(), ".aac");
            const std::string bytes = read_file(saved);
            EXPECT_EQ(bytes.find("ID3") == 0, c.tag_kept);
            EXPECT_EQ(bytes.find("ID3", 1), std::string::npos);
        }
        EXPECT_EQ(stream_testing::decode_errors(saved), "");
        EXPECT_EQ(stream_testing::stream_codecs(saved), "aac,audio\n");
    }
}

// Joined bytes of no container, whose pieces each start as packed audio
// does (a tag that claims more than the track holds), are no passing fault:
// the task fails at once (its pieces fetched once, no run again after the
// retry waits of 5, 15 and 30 seconds) with a Russian sentence, and nothing
// is left in the download folder. A piece that is a page in place of media
// is a passing fault (piece_media_test).
TEST_F(TrackBytesTest, BytesOfNoContainerAreRefusedAtOnce) {
    for (const std::string path : {"/bogus/index.m3u8"}) {
        for (const bool tools : {false, true}) {
            SCOPED_TRACE(path + (tools ? " with the tools" : " without the tools"));
            if (tools) {
                use_tools(std::make_shared<testing::FoundTools>());
            } else {
                use_tools(std::make_shared<testing::NoTools>());
            }
            server_.clear_log();
            const auto task =
                download_first_row(path, core::OutputFormat::original, std::chrono::seconds(15));
            ASSERT_EQ(task.status, core::TaskStatus::failed);
            EXPECT_EQ(task.error.value_or(""), kNotMedia);
            const auto log = server_.log();
            const std::set<std::string> fetched(log.begin(), log.end());
            for (const auto& piece : fetched) {
                if (!piece.ends_with(".m3u8")) {
                    EXPECT_EQ(server_.hits(piece), 1) << piece;
                }
            }
            EXPECT_FALSE(std::filesystem::exists(task.output_path));
        }
    }
}

}  // namespace
}  // namespace rurov::download
