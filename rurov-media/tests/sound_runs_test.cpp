/*
 * Encodes a second of test picture and tone into several containers and codecs, then checks that a
 * run's head read from raw bytes agrees with the expected values and with what ffprobe and FFmpeg
 * report. The files are written once, and the later blocks of that test reuse them for altered
 * bitstream ids, cut or changed bytes and a walk over packed frames. Two further tests need no
 * encoding: one feeds bytes that hold no readable head, the other parses a fixed FFmpeg listing.
 */
#include "rurov/media/sound_runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rurov/media/ffprobe.hpp"
#include "rurov/media/input_format.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "tool_fixtures.hpp"

namespace rurov::media {

// How gtest shows a head.
void PrintTo(const RunHead& head, std::ostream* os);
// gtest finds this by argument-dependent lookup, so it has to stay in the type's own namespace;
// inside the unnamed one below it would not be found.
void PrintTo(const RunHead& head, std::ostream* os) {
    *os << "{" << head.video_codec << ", " << head.audio_codec << ", ";
    if (head.shape) {
        *os << head.shape->sample_rate << " Hz x" << head.shape->channels;
    } else {
        *os << "no shape";
    }
    *os << "}";
}

namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A file that cannot be opened gives an empty vector, not an error, so callers rely on their own
// checks to notice it.
std::vector<std::uint8_t> bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A plain literal passed here ends at its first NUL; text with NULs inside must come as a
// std::string of stated length.
std::vector<std::uint8_t> bytes_of_text(std::string_view text) {
    return {text.begin(), text.end()};
}

// Each container and codec a run of a stream comes in, written by Debian's
// ffmpeg: its head read from its bytes alone names what ffprobe and FFmpeg
// name, in the rate and channels they find.
TEST(RunHeads, ReadFromTheBytesAsTheToolsReadThem) {
    TempDir dir;
    struct Case {
        std::string file;
        std::vector<std::string> output;  // how ffmpeg writes it from picture (0) and tone (1)
        // An empty codec name means the run has no such stream, and a run without sound has no
        // shape.
        RunHead head;
    };
    // Rates run from 16000 to 96000 Hz with one, two or six channels, so a reader that fell back
    // on one fixed shape would fail.
    const std::vector<Case> cases = {
        {"aac-mono.ts",
         {"-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
          "-ar", "22050", "-ac", "1", "-f", "mpegts"},
         {"h264", "aac", AudioShape{22050, 1}}},
        {"mp2.ts",
         {"-map", "1:a", "-c:a", "mp2", "-ar", "44100", "-ac", "2", "-f", "mpegts"},
         {"", "mp2", AudioShape{44100, 2}}},
        {"ac3.ts",
         {"-map", "1:a", "-c:a", "ac3", "-ar", "48000", "-ac", "6", "-f", "mpegts"},
         {"", "ac3", AudioShape{48000, 6}}},
        {"eac3.ts",
         {"-map", "1:a", "-c:a", "eac3", "-ar", "32000", "-ac", "2", "-f", "mpegts"},
         {"", "eac3", AudioShape{32000, 2}}},
        {"hevc-mp3.ts",
         {"-map", "0:v", "-map", "1:a", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
          "log-level=none", "-c:a", "libmp3lame", "-ar", "24000", "-ac", "1", "-f", "mpegts"},
         {"hevc", "mp3", AudioShape{24000, 1}}},
        {"picture.ts",
         {"-map", "0:v", "-c:v", "libx264", "-preset", "ultrafast", "-f", "mpegts"},
         {"h264", "", std::nullopt}},
        {"packed.aac",
         {"-map", "1:a", "-c:a", "aac", "-ar", "96000", "-ac", "2", "-f", "adts"},
         {"", "aac", AudioShape{96000, 2}}},
        {"packed.mp3",
         {"-map", "1:a", "-c:a", "libmp3lame", "-ar", "16000", "-ac", "1", "-write_xing", "0",
          "-id3v2_version", "4", "-f", "mp3"},
         {"", "mp3", AudioShape{16000, 1}}},
        {"packed.ac3",
         {"-map", "1:a", "-c:a", "ac3", "-ar", "44100", "-ac", "2", "-f", "ac3"},
         {"", "ac3", AudioShape{44100, 2}}},
    };
    // One ffmpeg process writes all the files. Its options apply to the next file named, so "-f
    // lavfi" is repeated for each input, and each case's options must come just before its path.
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=duration=1:size=96x64:rate=10",
                                     "-f", "lavfi", "-i", "sine=frequency=440:duration=1"};
    for (const auto& c : cases) {
        args.insert(args.end(), c.output.begin(), c.output.end());
        args.push_back((dir / c.file).string());
    }
    run_system_ffmpeg(args);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto bytes = bytes_of(dir / c.file);
        EXPECT_EQ(read_run_head(bytes), c.head);
        // The same from the tools: ffprobe, and FFmpeg's own listing (both
        // kept from raw AC-3, which is not among the demuxers they may use).
        if (c.file.ends_with(".ac3"))
            continue;
        auto probe = probe_media("/usr/bin/ffprobe", dir / c.file);
        auto report = report_media("/usr/bin/ffmpeg", dir / c.file);
        ASSERT_TRUE(probe) << probe.error().text();
        ASSERT_TRUE(report) << report.error().text();
        // Both tools' answers are folded into a head in the same way, so one comparison serves for
        // both.
        for (const MediaProbe* told : {&*probe, &*report}) {
            RunHead head;
            for (const auto& stream : told->streams) {
                // The first stream of each kind that names a codec wins; later ones leave the head
                // as it is.
                if (stream.kind == StreamKind::video && head.video_codec.empty())
                    head.video_codec = stream.codec;
                if (stream.kind == StreamKind::audio && head.audio_codec.empty()) {
                    head.audio_codec = stream.codec;
                    // A rate without a channel count, or the reverse, leaves the shape unset, and
                    // the comparison then fails for a run with sound.
                    if (stream.sample_rate && stream.channels)
                        head.shape = AudioShape{*stream.sample_rate, *stream.channels};
                }
            }
            EXPECT_EQ(head, c.head);
        }
    }

    // AC-3 of bitstream ids 9 and 10 (half and a quarter of the coded rate)
    // keeps the AC-3 syntax; 11 to 16 are E-AC-3.
    {
        auto bytes = bytes_of(dir / "packed.ac3");
        ASSERT_GT(bytes.size(), 8u);
        for (const auto& [bsid, hz] :
             std::vector<std::pair<unsigned, std::uint32_t>>{{8, 44100}, {9, 22050}, {10, 11025}}) {
            // The id fills the top five bits of byte 5, and the mask keeps the three below it: id
            // 9 puts 0x48 there. Clearing the old id lets each pass reuse the same buffer. The
            // frame's checksum is not recomputed, so this holds only while the reader does not
            // verify it.
            bytes[5] = static_cast<std::uint8_t>((bytes[5] & 0x07) | (bsid << 3));
            EXPECT_EQ(read_run_head(bytes), (RunHead{"", "ac3", AudioShape{hz, 2}})) << bsid;
        }
    }

    // Cut anywhere or with any byte changed, a head is read or refused,
    // never read past what was given.
    for (const std::string file : {"aac-mono.ts", "packed.aac", "packed.mp3"}) {
        const auto whole = bytes_of(dir / file);
        const std::size_t head = std::min<std::size_t>(whole.size(), 4096);
        // Steps of 7 do not divide the 188-byte transport packet, so the cuts fall at varying
        // places within packets. The first cut leaves no bytes at all.
        for (std::size_t cut = 0; cut <= head; cut += 7) {
            // A copy of just the cut length, not a view into the whole file, so that a read past
            // the end leaves the allocation, where a memory checker can see it.
            const std::vector<std::uint8_t> part(whole.begin(),
                                                 whole.begin() + static_cast<std::ptrdiff_t>(cut));
            (void)read_run_head(part);
        }
        for (std::size_t at = 0; at < head; at += 3) {
            std::vector<std::uint8_t> changed(whole.begin(),
                                              whole.begin() + static_cast<std::ptrdiff_t>(head));
            // XOR with a nonzero value changes the byte whatever it was: a sync byte 0x47 becomes
            // 0xE2. The copy is made anew each pass, so one byte at a time is wrong.
            changed[at] ^= 0xA5;
            (void)read_run_head(changed);
            (void)packed_frame(std::span(changed).subspan(at));
        }
    }

    // Packed audio walks frame by frame to its end, every frame of one head.
    for (const std::string file : {"packed.aac", "packed.mp3"}) {
        SCOPED_TRACE(file);
        const auto bytes = bytes_of(dir / file);
        std::span<const std::uint8_t> rest(bytes);
        // An ID3v2 tag may stand before the first frame, and the walk has to start on a frame
        // header.
        rest = rest.subspan(id3v2_tag_size(rest));
        std::size_t frames = 0;
        while (!rest.empty()) {
            const auto frame = packed_frame(rest);
            ASSERT_TRUE(frame) << rest.size() << " bytes left";
            // Checked before the step below, since a subspan starting beyond the end is undefined.
            // The loop also needs every length to be above zero to finish.
            ASSERT_LE(frame->length, rest.size());
            EXPECT_EQ(frame->head, read_run_head(bytes));
            rest = rest.subspan(frame->length);
            ++frames;
        }
        // Keeps an empty file from passing unnoticed. A second of sound holds far more: about 94
        // AAC frames of 1024 samples at 96000 Hz, or 28 MP3 frames of 576 at 16000 Hz.
        EXPECT_GT(frames, 5u);
    }
}

// Bytes of no media, or that end before what tells the run, have no head.
TEST(RunHeads, NoneWithoutMedia) {
    // A transport packet that starts a section on PID 0, but whose pointer byte, 0xFF, points 255
    // bytes on, past the packet's end, so no program table can be read. The ID3 case below
    // likewise states a tag of 127 * 128 + 127 = 16383 bytes with only four following.
    std::string pat(188, '\xFF');
    pat[0] = 0x47;
    pat[1] = 0x40;
    pat[2] = 0x00;
    pat[3] = 0x10;
    const std::vector<std::vector<std::uint8_t>> cases = {
        {},
        bytes_of_text("<html><body>Access denied</body></html>"),
        bytes_of_text("#EXTM3U\n#EXTINF:1,\na.ts\n"),
        bytes_of_text(pat),
        bytes_of_text(std::string("ID3\x04\0\0\0\0\x7f\x7f", 10) + "\xFF\xF1\x50\x80"),
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(read_run_head(cases[i]), std::nullopt) << "case " << i;
    // The two bytes match an ADTS sync word, but the header that gives the frame's length needs
    // seven.
    EXPECT_EQ(packed_frame(bytes_of_text("\xFF\xF1")), std::nullopt);
}

// FFmpeg's listing of its first input: each stream's kind and codec, and a
// sound's rate and channels by the layout's name; an output's streams and
// other lines are not read.
TEST(FfmpegReport, ReadsTheStreamsOfItsFirstInput) {
    // The sounds give their channels in three ways: a plain name (mono), a layout with a suffix
    // (5.1(side), six channels) and a count (3 channels). Codec names are followed either by a
    // bracket or directly by a comma.
    const std::string listing =
        "Input #0, mpegts, from 'track0.ts':\n"
        "  Duration: 00:00:06.12, start: 1.400000, bitrate: 213 kb/s\n"
        "  Program 1 \n"
        "  Stream #0:0[0x100]: Video: h264 (Constrained Baseline) ([27][0][0][0] / 0x001B), "
        "yuv420p(progressive), 160x120 [SAR 1:1 DAR 4:3], 25 fps, 25 tbr, 90k tbn\n"
        "  Stream #0:1[0x101](und): Audio: aac (LC) ([15][0][0][0] / 0x000F), 22050 Hz, mono, "
        "fltp, 65 kb/s\n"
        "  Stream #0:2[0x102]: Audio: ac3 ([129][0][0][0] / 0x0081), 48000 Hz, 5.1(side), fltp, "
        "448 kb/s\n"
        "  Stream #0:3[0x103]: Audio: eac3, 44100 Hz, 3 channels, fltp\n"
        "  Stream #0:4[0x104]: Subtitle: dvb_subtitle ([6][0][0][0] / 0x0006)\n"
        "Output #0, null, to 'pipe:':\n"
        "  Stream #0:0: Audio: pcm_s16le, 44100 Hz, stereo, s16, 1411 kb/s\n"
        "At least one output file must be specified\n";
    const MediaProbe probe = read_ffmpeg_report(listing);
    // Five, not six: the output's pcm_s16le stream is left out. This must stop the test on
    // failure, as the indexing below depends on it.
    ASSERT_EQ(probe.streams.size(), 5u);
    EXPECT_EQ(probe.streams[0].kind, StreamKind::video);
    EXPECT_EQ(probe.streams[0].codec, "h264");
    EXPECT_EQ(probe.streams[1].kind, StreamKind::audio);
    EXPECT_EQ(probe.streams[1].codec, "aac");
    EXPECT_EQ(probe.streams[1].sample_rate, 22050u);
    EXPECT_EQ(probe.streams[1].channels, 1u);
    EXPECT_EQ(probe.streams[2].codec, "ac3");
    EXPECT_EQ(probe.streams[2].channels, 6u);
    EXPECT_EQ(probe.streams[3].channels, 3u);
    EXPECT_EQ(probe.streams[3].sample_rate, 44100u);
    EXPECT_EQ(probe.streams[4].kind, StreamKind::subtitle);
    EXPECT_EQ(probe.streams[4].codec, "dvb_subtitle");

    // Text without an input gives a probe with no streams, not a failure.
    EXPECT_TRUE(read_ffmpeg_report("").streams.empty());
    EXPECT_TRUE(read_ffmpeg_report("track0.ts: Invalid data found when processing input\n")
                    .streams.empty());
    // Running the tool on a file that does not exist, by contrast, must come back as an error of
    // the probe kind, not as an empty listing.
    auto missing = report_media("/usr/bin/ffmpeg", "/nonexistent/track0.ts");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, FfmpegError::Kind::probe);
}

}  // namespace
}  // namespace rurov::media
