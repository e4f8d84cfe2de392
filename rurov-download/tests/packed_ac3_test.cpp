// HLS of packed AC-3 and E-AC-3 audio (RFC 8216 lets a playlist carry
// AAC, MP3, AC-3 and E-AC-3 frames as they are, each segment behind its
// timestamp tag), downloaded by a real download manager from a local server
// into every output format. ffprobe and FFmpeg's decoder say what the saved
// file holds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "real_streams_fixture.hpp"

namespace rurov::download {
namespace {

using stream_testing::quote;
using stream_testing::read_file;
using stream_testing::run_shell;

constexpr double kSeconds = 8;
constexpr int kPieces = 4;

// Eight seconds of a tone in four pieces of packed AC-3 ("/ac3/") and of
// packed E-AC-3 ("/eac3/"), each piece behind the timestamp tag packagers
// write, made once for the suite.
class Media : public stream_testing::ServedMedia {
  public:
    using stream_testing::ServedMedia::ServedMedia;
    explicit Media(stream_testing::MediaFolder folder) : ServedMedia(std::move(folder)) {
        ok_ = packed("ac3", "ac3", "ac3") && packed("eac3", "eac3", "ec3");
    }

    static double duration(const std::filesystem::path& file) {
        const std::string out =
            run_shell("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quote(file));
        return out.empty() ? 0 : std::strtod(out.c_str(), nullptr);
    }

  private:
    // `extension`: the one the pieces are served with (Apple's ".ec3" for
    // E-AC-3), not the one ffmpeg's segment muxer takes.
    bool packed(const std::string& codec, const std::string& format, const std::string& extension) {
        const auto& d = dir_.path();
        if (!stream_testing::run_ffmpeg(
                {"-f lavfi -i sine=frequency=440:duration=" + std::to_string(kSeconds),
                 "-c:a " + codec + " -ar 48000 -ac 2 -b:a 192k",
                 "-f segment -segment_time 2 -segment_format " + format,
                 quote(d / (codec + "%03d." + format))})) {
            return false;
        }
        std::string playlist =
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n";
        for (int i = 0; i < kPieces; ++i) {
            char made[32];
            std::snprintf(made, sizeof made, "%s%03d.%s", codec.c_str(), i, format.c_str());
            const std::string body = read_file(d / made);
            const std::string name =
                std::filesystem::path(made).replace_extension(extension).string();
            if (body.empty())
                return false;
            const std::uint64_t timestamp = 90000ULL * 2 * static_cast<std::uint64_t>(i);
            files_["/" + codec + "/" + name] =
                stream_testing::id3_tag(stream_testing::timestamp_frame(timestamp)) + body;
            playlist += "#EXTINF:2.0,\n" + name + "\n";
        }
        files_["/" + codec + "/index.m3u8"] = playlist + "#EXT-X-ENDLIST\n";
        return true;
    }
};

using PackedAc3Test = stream_testing::RealStreamsTest<Media>;

// Every output takes the sound: copied where the container holds the codec
// (as it came in "original", named for it; MP4, MOV and MKV hold both),
// made anew where it does not (WebM holds neither, M4A no E-AC-3; MP3 and
// WAV always), whole and clean.
TEST_F(PackedAc3Test, EveryOutputTakesPackedAc3AndEac3) {
    struct Case {
        std::string codec;
        core::OutputFormat output;
        std::string saved;  // the saved file's codecs
        std::string extension;
    };
    using enum core::OutputFormat;
    const std::vector<Case> cases = {
        {"ac3", original, "ac3,audio\n", ".ac3"},    {"ac3", m4a, "ac3,audio\n", ".m4a"},
        {"ac3", webm, "opus,audio\n", ".webm"},      {"ac3", mkv, "ac3,audio\n", ".mkv"},
        {"eac3", original, "eac3,audio\n", ".eac3"}, {"eac3", m4a, "aac,audio\n", ".m4a"},
        {"eac3", mp4, "eac3,audio\n", ".mp4"},       {"eac3", mp3, "mp3,audio\n", ".mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec + " as " + std::string(core::json_name(c.output)));
        const auto task = download_first_row("/" + c.codec + "/index.m3u8", c.output);
        ASSERT_EQ(task.status, core::TaskStatus::completed) << task.error.value_or("");
        const std::filesystem::path saved = task.output_path;
        EXPECT_EQ(saved.extension(), c.extension);
        EXPECT_EQ(stream_testing::stream_codecs(saved), c.saved);
        EXPECT_EQ(stream_testing::decode_errors(saved), "");
        EXPECT_NEAR(Media::duration(saved), kSeconds, 0.1);
        if (c.output == original) {
            // The timestamp tags that lead each piece are not the sound's.
            EXPECT_EQ(read_file(saved).find("ID3"), std::string::npos);
        }
    }
}

// Without ffprobe the frames say what the sound is: it is still copied or
// made anew as the output needs.
TEST_F(PackedAc3Test, WithoutFfprobeTheFramesTellTheCodec) {
    use_tools(std::make_shared<testing::FfmpegAlone>());
    struct Case {
        std::string codec;
        core::OutputFormat output;
        std::string saved;
    };
    const std::vector<Case> cases = {
        {"eac3", core::OutputFormat::m4a, "aac,audio\n"},
        {"ac3", core::OutputFormat::webm, "opus,audio\n"},
        {"ac3", core::OutputFormat::m4a, "ac3,audio\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec + " as " + std::string(core::json_name(c.output)));
        const auto task = download_first_row("/" + c.codec + "/index.m3u8", c.output);
        ASSERT_EQ(task.status, core::TaskStatus::completed) << task.error.value_or("");
        EXPECT_EQ(stream_testing::stream_codecs(task.output_path), c.saved);
        EXPECT_EQ(stream_testing::decode_errors(task.output_path), "");
        EXPECT_NEAR(Media::duration(task.output_path), kSeconds, 0.1);
    }
}

}  // namespace
}  // namespace rurov::download
