/*
 * Checks how media files are described, from report text up to real tool runs. The ProbeReport
 * tests feed JSON straight to read_probe_report and need no process, while the InputFormat tests
 * choose a demuxer name from an extension or from a file's first bytes. The ProbeMedia tests run
 * the system's ffprobe, and once its ffmpeg, on small clips that the fixture makes a single time
 * and the tests then share. Results come back as a value or an FfmpegError, so tests assert
 * success before reading fields, and error tests compare the kind or the Russian text.
 */
#include "rurov/media/ffprobe.hpp"
#include "rurov/media/input_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>

#include "rurov/testing/processes.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "tool_fixtures.hpp"

namespace rurov::media {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Field matching is exact. "Video" with a capital becomes StreamKind::other, "und" counts as no
// language while "UND" is kept, and a "LANGUAGE" key is passed over. A null member reads like an
// absent one. Inside tags a repeated key is allowed and the last wins, so "fre" then "rus" gives
// "rus". Unknown members are skipped, whatever is nested in them.
TEST(ProbeReport, ReadsStreamsAndDuration) {
    auto probe = read_probe_report(R"({
        "streams": [
            {"index": 0, "codec_type": "video", "codec_name": "h264", "width": 1920, "height": 1080,
             "tags": {"language": "eng", "handler_name": "x"}, "start_time": "1.480000"},
            {"codec_type": "audio", "codec_name": "aac", "tags": {"language": "und"},
             "start_time": "-0.023220"},
            {"codec_type": "Video", "tags": {"language": "UND", "LANGUAGE": "ger"},
             "start_time": "N/A"},
            {"codec_type": null, "codec_name": null, "width": null, "tags": null, "start_time": null},
            {"codec_type": "subtitle", "tags": {"language": ""}},
            {"codec_type": "audio", "tags": {"language": "fre", "language": "rus"}}
        ],
        "format": {"duration": "12.500000", "size": "100", "start_time": "1.400000"},
        "unknown": [1, {"a": null}]
    })");
    ASSERT_TRUE(probe) << probe.error().text();
    // Exact comparison of doubles holds here because the report's decimal text and the literal
    // round to the same nearest double.
    EXPECT_EQ(probe->duration, 12.5);
    EXPECT_EQ(probe->start_time, 1.4);
    ASSERT_EQ(probe->streams.size(), 6u);
    EXPECT_EQ(probe->streams[0], (ProbeStream{StreamKind::video, "h264", "eng", 1920, 1080, 1.48}));
    EXPECT_EQ(probe->streams[1],
              (ProbeStream{StreamKind::audio, "aac", std::nullopt, {}, {}, -0.02322}));
    EXPECT_EQ(probe->streams[2], (ProbeStream{StreamKind::other, "", "UND", {}, {}}));
    EXPECT_EQ(probe->streams[3], (ProbeStream{StreamKind::other, "", std::nullopt, {}, {}}));
    EXPECT_EQ(probe->streams[4], (ProbeStream{StreamKind::subtitle, "", std::nullopt, {}, {}}));
    EXPECT_EQ(probe->streams[5].language, "rus");
}

// The sound's rate comes as text, its channels as a number; what is no
// count, or 0, is none.
TEST(ProbeReport, ReadsTheSoundsRateAndChannels) {
    // A bad rate costs only that field: the stream stays in the list and the report still
    // succeeds. 99999999999 does not fit in 32 bits (the top is 4294967295) and is dropped, unlike
    // an oversized width, which fails the whole report. Rate and channels are judged apart, so the
    // stream with rate "-1" keeps its one channel.
    auto probe = read_probe_report(R"({"streams": [
        {"codec_type": "audio", "codec_name": "aac", "sample_rate": "44100", "channels": 2},
        {"codec_type": "audio", "sample_rate": "0", "channels": 0},
        {"codec_type": "audio", "sample_rate": "48000x"},
        {"codec_type": "audio", "sample_rate": "-1", "channels": 1},
        {"codec_type": "audio", "sample_rate": "99999999999", "channels": null}
    ]})");
    ASSERT_TRUE(probe) << probe.error().text();
    ASSERT_EQ(probe->streams.size(), 5u);
    EXPECT_EQ(probe->streams[0].sample_rate, 44100u);
    EXPECT_EQ(probe->streams[0].channels, 2u);
    for (std::size_t i = 1; i < 5; ++i)
        EXPECT_EQ(probe->streams[i].sample_rate, std::nullopt) << i;
    EXPECT_EQ(probe->streams[1].channels, std::nullopt);
    EXPECT_EQ(probe->streams[3].channels, 1u);
    EXPECT_EQ(probe->streams[4].channels, std::nullopt);
}

// Every text here must give a probe equal to a default one. A time that is a string but not a
// number, such as "N/A" or " 1.5" with its leading space, is left empty and is no error. "inf" as
// start_time also ends up empty, although parse_probe_duration by itself accepts that word, so the
// report reader filters it afterwards.
TEST(ProbeReport, AbsentPartsAreNoFailure) {
    for (const char* text :
         {"{}", " {} \n", R"({"format": null})", R"({"format": {}})",
          R"({"format": {"duration": null}})", R"({"format": {"duration": "N/A"}})",
          R"({"format": {"duration": " 1.5"}})", R"({"format": {"start_time": "N/A"}})",
          R"({"format": {"start_time": "inf"}})"}) {
        auto probe = read_probe_report(text);
        ASSERT_TRUE(probe) << text << ": " << probe.error().text();
        EXPECT_EQ(*probe, MediaProbe{}) << text;
    }
}

// The whole text must be a number: spaces at either end, a dangling exponent as in "1e", a decimal
// comma and hex are all refused, where strtod would skip leading space and take 0x10 as 16. A
// sign, a bare leading or trailing point and either case of the exponent letter are fine. Overflow
// is still a value: 1e400 gives HUGE_VAL.
TEST(ProbeReport, DurationTexts) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    for (const auto& c :
         {Case{"12.500000", 12.5}, Case{"1e3", 1000.0}, Case{"+2.", 2.0}, Case{"-.5", -0.5},
          Case{"5E-1", 0.5}, Case{"1e400", HUGE_VAL}, Case{"N/A", std::nullopt},
          Case{" 1", std::nullopt}, Case{"1 ", std::nullopt}, Case{".", std::nullopt},
          Case{"1e", std::nullopt}, Case{"0x10", std::nullopt}, Case{"", std::nullopt},
          Case{"1,5", std::nullopt}}) {
        EXPECT_EQ(parse_probe_duration(c.text), c.value) << c.text;
    }
    // NaN never equals itself, so these words cannot go in the table above; presence is checked
    // here and NaN by isnan.
    for (const char* special : {"inf", "INFINITY", "-Inf", "nan", "NaN"}) {
        EXPECT_TRUE(parse_probe_duration(special).has_value()) << special;
    }
    EXPECT_TRUE(std::isnan(*parse_probe_duration("nan")));
}

// Wrong shapes fail the report, in contrast to unusable time texts. "streams" may be absent but
// not null, whereas "format" may be null. Sizes must be non-negative integers within 32 bits:
// 1920.0 is refused for its form, and 4294967296 is one past the top. Times must be strings, so a
// bare 12.5 or 0 fails. Repeating a key such as "streams" or "codec_type" is an error, though a
// repeated tag is not.
TEST(ProbeReport, MalformedReportsFailWithThePosition) {
    for (const char* text : {
             R"({"streams": null})",
             R"({"streams": {}})",
             R"({"streams": [{"width": 1920.0}]})",
             R"({"streams": [{"height": -1}]})",
             R"({"streams": [{"width": 4294967296}]})",
             R"({"streams": [{"tags": {"language": 5}}]})",
             R"({"format": {"duration": 12.5}})",
             R"({"streams": [{"start_time": 0}]})",
             R"({"streams": [], "streams": []})",
             R"({"streams": [{"codec_type": "video", "codec_type": "audio"}]})",
             R"({} trailing)",
             R"({"streams": [)",
             "",
         }) {
        auto probe = read_probe_report(text);
        ASSERT_FALSE(probe) << text;
        EXPECT_EQ(probe.error().kind, FfmpegError::Kind::probe);
        // The detail must say where parsing stopped, with the line number introduced by this
        // Russian word.
        EXPECT_TRUE(probe.error().detail.find(" (строка ") != std::string::npos)
            << text << " -> " << probe.error().detail;
        EXPECT_TRUE(probe.error().text().starts_with("Не удалось прочитать сведения о файле: "));
    }
}

// The byte 0xFF can never occur in UTF-8. It is swapped for U+FFFD, whose encoding is EF BF BD,
// instead of failing the report. The literal is not a raw string because the escape has to become
// a real byte.
TEST(ProbeReport, BytesThatAreNotUtf8AreReplaced) {
    auto probe = read_probe_report("{\"streams\": [{\"codec_name\": \"a\xff\"}]}");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->streams.at(0).codec, "a\xEF\xBF\xBD");
}

// Details go into the text unchanged, line breaks and negative exit codes included. Other tests
// compare whole messages, so changing a prefix means changing them too.
TEST(FfmpegErrorText, EachVariant) {
    EXPECT_EQ(FfmpegError::spawn("x").text(), "Не удалось запустить FFmpeg: x");
    EXPECT_EQ(FfmpegError::failed(-3, "a\nb").text(), "FFmpeg завершился с ошибкой (код -3): a\nb");
    EXPECT_EQ(FfmpegError::cancelled().text(), "Обработка отменена");
    EXPECT_EQ(FfmpegError::probe("").text(), "Не удалось прочитать сведения о файле: ");
}

class ProbeMedia : public ::testing::Test {
  protected:
    // Runs once, before the suite's first test. The clips are shared, so a test that needs another
    // name or content must copy them into its own directory. Only a.mka is given a language tag,
    // which lets the audio test tell a language that was read from one that is absent. A failure
    // to encode here affects the whole suite.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        run_system_ffmpeg(concat({kTestVideoInput,
                                  kTestAudioInput,
                                  {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                                   "-shortest", (*dir_ / "av.mp4").string()}}));
        run_system_ffmpeg(concat({kTestVideoInput, {"-c:v", "mpeg4", (*dir_ / "v.mkv").string()}}));
        run_system_ffmpeg(concat(
            {kTestAudioInput, {"-metadata:s:a:0", "language=rus", (*dir_ / "a.mka").string()}}));
    }
    static void TearDownTestSuite() { dir_.reset(); }
    // Valid only between SetUpTestSuite and TearDownTestSuite, since dir_ is null outside them. It
    // only builds a path, so a name that was never created, such as missing.mp4, is fine.
    static fs::path file(const char* name) { return *dir_ / name; }

    // Runs after each test of the fixture, so a probe that returns while its child process is
    // still around fails the test that started it, on error paths too.
    void TearDown() override { EXPECT_TRUE(testing::live_children().empty()); }

    // Static because gtest builds a new fixture object for each test, while the directory has to
    // outlast them all.
    static inline std::unique_ptr<TempDir> dir_;
};

TEST_F(ProbeMedia, VideoAndAudio) {
    auto probe = probe_media("/usr/bin/ffprobe", file("av.mp4"));
    ASSERT_TRUE(probe) << probe.error().text();
    ASSERT_EQ(probe->streams.size(), 2u);
    EXPECT_EQ(probe->streams[0],
              (ProbeStream{StreamKind::video, "h264", std::nullopt, 320, 240, 0}));
    EXPECT_EQ(probe->start_time, 0);
    EXPECT_EQ(probe->streams[1].kind, StreamKind::audio);
    EXPECT_EQ(probe->streams[1].codec, "aac");
    EXPECT_EQ(probe->streams[1].sample_rate, 44100u);  // lavfi's sine
    EXPECT_EQ(probe->streams[1].channels, 1u);
    ASSERT_TRUE(probe->duration);
    // The tolerance is needed because AAC is coded in whole frames of 1024 samples, about 23 ms at
    // 44100 Hz, so the length need not be exactly two seconds.
    EXPECT_NEAR(*probe->duration, 2.0, 0.1);
}

// A named demuxer reads the file as that container and nothing else.
TEST_F(ProbeMedia, NamedInputFormat) {
    auto as_mp4 = probe_media("/usr/bin/ffprobe", file("av.mp4"), "mp4");
    ASSERT_TRUE(as_mp4) << as_mp4.error().text();
    EXPECT_EQ(as_mp4->streams.size(), 2u);
    // The same good file under the wrong name must fail: naming a demuxer turns off detection,
    // with no falling back to it.
    auto as_mkv = probe_media("/usr/bin/ffprobe", file("av.mp4"), "matroska");
    ASSERT_FALSE(as_mkv);
    EXPECT_EQ(as_mkv.error().kind, FfmpegError::Kind::probe);
}

// Case does not matter, and container relatives share one demuxer: m4a goes with mp4, webm with
// matroska. A playlist extension such as m3u8 gets no name, just like an unknown one.
TEST(InputFormat, ByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"ts", "mpegts"},    {"TS", "mpegts"}, {"mp4", "mp4"}, {"m4a", "mp4"}, {"webm", "matroska"},
        {"mkv", "matroska"}, {"part", ""},     {"m3u8", ""},   {"", ""},       {"txt", ""},
    };
    for (const auto& [extension, format] : cases)
        EXPECT_EQ(input_format_for(extension), format) << extension;
}

// The container as the first bytes show it, never a demuxer that opens
// other files.
TEST(InputFormat, FromBytes) {
    // Pads with zeros up to `size` and never shortens, so bytes({}, 12) is twelve zeros and
    // bytes({0x47}, 100) is one byte followed by 99 zeros.
    const auto bytes = [](std::initializer_list<int> values, std::size_t size = 0) {
        std::vector<std::uint8_t> out(values.begin(), values.end());
        if (out.size() < size)
            out.resize(size, 0);
        return out;
    };
    const auto text = [](std::string_view t) {
        return std::vector<std::uint8_t>(t.begin(), t.end());
    };
    // An ADTS frame of `length` bytes (AAC LC, 44.1 kHz, stereo).
    const auto adts = [](std::size_t length) {
        // The frame length, header included, is 13 bits spread over three bytes: the top two in
        // byte 3, the middle eight in byte 4, the low three at the top of byte 5. For 20 that
        // gives 0x80, 0x02 and 0x9F. `length` must be at least 7, as the header bytes are written
        // by index, and at most 8191 to fit the field.
        std::vector<std::uint8_t> frame(length, 0);
        frame[0] = 0xFF;
        frame[1] = 0xF1;
        frame[2] = 0x50;
        frame[3] = static_cast<std::uint8_t>(0x80 | ((length >> 11) & 0x03));
        frame[4] = static_cast<std::uint8_t>(length >> 3);
        frame[5] = static_cast<std::uint8_t>(((length & 0x07) << 5) | 0x1F);
        frame[6] = 0xFC;
        return frame;
    };
    const auto id3 = [](std::size_t body) {
        // An ID3v2 tag is a 10-byte header and a body. The size excludes the header and holds
        // seven bits per byte, so with only the last byte filled `body` must stay below 128.
        std::vector<std::uint8_t> tag = {'I', 'D', '3', 4, 0,
                                         0,   0,   0,   0, static_cast<std::uint8_t>(body)};
        tag.resize(10 + body, 'x');
        return tag;
    };
    // Hides the concat that the fixture uses for command arguments; this one joins byte vectors.
    const auto concat = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
        std::vector<std::uint8_t> out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Three transport stream packets of 188 bytes, each starting with the sync byte 0x47. The
    // broken copy loses only the third sync, so two matching packets are not enough when a third
    // is at hand.
    std::vector<std::uint8_t> ts(188 * 3, 0xFF);
    ts[0] = ts[188] = ts[376] = 0x47;
    std::vector<std::uint8_t> broken_ts = ts;
    broken_ts[376] = 0;
    // An AAC frame's length must lead to another frame or to the end of the bytes: adts(20) with
    // junk at offset 20 is refused, while a lone frame ending the head passes. Tags are skipped
    // first, even two in a row: id3(20) and id3(5) put the frame at 30 + 15 = 45. The MP3 header
    // 0xFF 0xFB 0x90 means 128 kbit/s at 44.1 kHz, a frame of 417 bytes, so 400 bytes pass on the
    // header alone. The "moof" head is 8 bytes of a box declaring 24. Playlists name other files
    // and must stay unmatched, also behind a tag.
    const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
        {concat({bytes({0, 0, 0, 24}), text("ftypisom"), bytes({}, 12)}), "mp4"},
        {concat({bytes({0, 0, 0, 24}), text("stypmsdh"), bytes({}, 12)}), "mp4"},
        {concat({bytes({0, 0, 0, 24}), text("moof")}), "mp4"},
        {ts, "mpegts"},
        {broken_ts, ""},
        {bytes({0x47}, 100), ""},
        {bytes({0x1A, 0x45, 0xDF, 0xA3, 0x9F}), "matroska"},
        {concat({adts(20), adts(30)}), "aac"},
        {concat({id3(63), adts(20), adts(20)}), "aac"},
        {concat({id3(20), id3(5), adts(20)}), "aac"},
        {concat({adts(20), bytes({1, 2, 3, 4, 5, 6, 7, 8})}), ""},
        {bytes({0xFF, 0xFB, 0x90, 0x64}, 400), "mp3"},
        {concat({id3(30), bytes({0xFF, 0xFB, 0x90, 0x64}, 400)}), "mp3"},
        {bytes({0xFF, 0xFB, 0xF0, 0x64}, 400), ""},  // no such bit rate
        {id3(100), ""},                              // the tag is all there is
        {concat({id3(30), text("#EXTM3U\n")}), ""},
        {text("#EXTM3U\n#EXTINF:1,\nfile:///etc/passwd\n"), ""},
        {text("ffconcat version 1.0\nfile a.mp4\n"), ""},
        {text("fLaC"), ""},
        {{}, ""},
    };
    int n = 0;
    for (const auto& [head, format] : cases)
        EXPECT_EQ(input_format_from_bytes(head), format) << "case " << n++;
}

TEST_F(ProbeMedia, VideoOnlyAndAudioOnly) {
    auto video = probe_media("/usr/bin/ffprobe", file("v.mkv"));
    ASSERT_TRUE(video) << video.error().text();
    ASSERT_EQ(video->streams.size(), 1u);
    EXPECT_EQ(video->streams[0],
              (ProbeStream{StreamKind::video, "mpeg4", std::nullopt, 320, 240, 0}));
    // A missing duration becomes 0, which is outside the tolerance, so this also checks that one
    // was reported.
    EXPECT_NEAR(video->duration.value_or(0), 2.0, 0.1);

    auto audio = probe_media("/usr/bin/ffprobe", file("a.mka"));
    ASSERT_TRUE(audio) << audio.error().text();
    ASSERT_EQ(audio->streams.size(), 1u);
    EXPECT_EQ(audio->streams[0].kind, StreamKind::audio);
    EXPECT_EQ(audio->streams[0].language, "rus");
    EXPECT_EQ(audio->streams[0].width, std::nullopt);
    EXPECT_NEAR(audio->duration.value_or(0), 2.0, 0.1);
}

// The names are passed bare from inside the directory, because an absolute path would start with a
// slash and hide the problem. Unprotected, "-i.mka" would be parsed as an option and
// "concat:x.mka" as FFmpeg's concat protocol. `cwd` is declared after `dir`, so it is destroyed
// first.
TEST_F(ProbeMedia, NamesThatLookLikeOptionsOrProtocolsAreFiles) {
    TempDir dir;
    fs::copy_file(file("a.mka"), dir / "-i.mka");
    fs::copy_file(file("a.mka"), dir / "concat:x.mka");
    ScopedCwd cwd(dir.path());
    for (const char* name : {"-i.mka", "concat:x.mka"}) {
        auto probe = probe_media("/usr/bin/ffprobe", name);
        ASSERT_TRUE(probe) << name << ": " << probe.error().text();
        EXPECT_EQ(probe->streams.size(), 1u);
    }
}

// A span of a file is told alone and read in place, by ffprobe and by
// FFmpeg's listing alike, whatever the file's name looks like.
TEST_F(ProbeMedia, ASpanOfAFileAlone) {
    TempDir dir;
    const fs::path joined = dir / "concat:-joined.bin";
    {
        // The inner block closes the stream, so all bytes are written out before file_size and the
        // probes look at the file.
        std::ofstream out(joined, std::ios::binary);
        for (const char* name : {"v.mkv", "a.mka"}) {
            std::ifstream in(file(name), std::ios::binary);
            out << in.rdbuf();
        }
    }
    const std::uint64_t picture = fs::file_size(file("v.mkv"));
    // The first span is the video file's bytes; the second starts where the audio file begins and
    // runs to the end. Since the expected kinds differ, a probe that ignored its span would see
    // the same thing twice and fail one round.
    const ByteSpan spans[] = {{0, picture}, {picture, fs::file_size(joined)}};
    for (const bool ffprobe : {true, false}) {
        SCOPED_TRACE(ffprobe ? "ffprobe" : "FFmpeg's listing");
        for (std::size_t i = 0; i < std::size(spans); ++i) {
            auto probe = ffprobe
                             ? probe_media("/usr/bin/ffprobe", joined, "matroska", {}, spans[i])
                             : report_media("/usr/bin/ffmpeg", joined, "matroska", {}, spans[i]);
            ASSERT_TRUE(probe) << probe.error().text();
            ASSERT_EQ(probe->streams.size(), 1u);
            EXPECT_EQ(probe->streams[0].kind, i == 0 ? StreamKind::video : StreamKind::audio);
        }
    }
}

// ffprobe does start here, so the kind is probe, not spawn. Its own message becomes the detail,
// without the final line break.
TEST_F(ProbeMedia, UnreadableFileGivesFfprobesMessage) {
    auto probe = probe_media("/usr/bin/ffprobe", file("missing.mp4"));
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().kind, FfmpegError::Kind::probe);
    EXPECT_NE(probe.error().detail.find("missing.mp4"), std::string::npos) << probe.error().detail;
    EXPECT_FALSE(probe.error().detail.ends_with("\n"));
}

TEST_F(ProbeMedia, FailingProbeWithoutStderrHasAnEmptyDetail) {
    TempDir dir;
    // The script prints a report that would parse well, then exits with 1. The exit code must win,
    // otherwise this would pass as a file with no streams.
    auto tool = write_script(dir / "ffprobe", "echo '{}'; exit 1");
    auto probe = probe_media(tool, file("av.mp4"));
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().text(), "Не удалось прочитать сведения о файле: ");
}

// A program that cannot be started gives the spawn text, which names FFmpeg even when ffprobe was
// asked for. The message also mentions a needed file because exec reports the same "not found"
// when a script's interpreter is missing.
TEST_F(ProbeMedia, MissingFfprobe) {
    auto probe = probe_media("/nonexistent/ffprobe", file("av.mp4"));
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().text(),
              "Не удалось запустить FFmpeg: программа или нужный ей файл не найдены");
}

}  // namespace
}  // namespace rurov::media
