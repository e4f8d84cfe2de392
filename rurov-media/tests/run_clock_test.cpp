#include "rurov/media/run_clock.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rurov/media/media_head.hpp"

namespace rurov::media {
namespace {

// Each run's picture as ffprobe's packets place it: by the first byte of
// each packet, from the earliest frame to the latest frame's end.
TEST(PictureRuns, EachRunFromItsFramesBytes) {
    const std::vector<ByteSpan> runs = {{0, 1000}, {1000, 2000}, {2000, 3000}};
    struct Case {
        std::string name;
        std::string listing;
        std::optional<PictureRuns> expected;
    };
    const Case cases[] = {
        {"jumps ahead and back",
         "packet|pts=90000|dts=90000|duration=3600|pos=564\n"
         "packet|pts=93600|dts=93600|duration=3600|pos=900\n"
         "packet|pts=450000|dts=450000|duration=3600|pos=1000\n"
         "packet|pts=453600|dts=453600|duration=3600|pos=1500\n"
         "packet|pts=90000|dts=90000|duration=3600|pos=2100\n"
         "stream|id=0x100|time_base=1/90000\n",
         PictureRuns{
             256, {RunPicture{{1, 1.08}, 1}, RunPicture{{5, 5.08}, 5}, RunPicture{{1, 1.04}, 1}}}},
        {"frames reordered",
         "stream|id=0x100|time_base=1/90000\n"
         "packet|pts=7200|dts=0|duration=3600|pos=0\n"
         "packet|pts=3600|dts=3600|duration=3600|pos=188\n"
         "packet|pts=10800|dts=7200|duration=3600|pos=376\n",
         PictureRuns{256, {RunPicture{{0.04, 0.16}, 0}, std::nullopt, std::nullopt}}},
        {"frames out of order, one without a duration",
         "stream|id=256|time_base=1/90000\r\n"
         "packet|pts=7200|duration=N/A|pos=0\n"
         "packet|pts=0|duration=3600|pos=188\n"
         "packet|pts=3600|duration=3600|pos=376\n"
         "packet|pts=N/A|duration=3600|pos=1200\n"
         "packet|pts=100|duration=3600|pos=N/A\n",
         PictureRuns{256, {RunPicture{{0, 0.12}, 0}, std::nullopt, std::nullopt}}},
        // A run lasts as long as its frames: a hole of ten hours in it
        // (its frames 0.08 s and 0.08 s) is not its, nor a duration stated
        // past a few frames.
        {"a hole inside a run",
         "stream|id=0x100|time_base=1/90000\n"
         "packet|pts=0|dts=0|duration=3600|pos=0\n"
         "packet|pts=3600|dts=3600|duration=3600|pos=188\n"
         "packet|pts=3240000000|dts=3240000000|duration=3600|pos=376\n"
         "packet|pts=3240003600|dts=3240003600|duration=3240000000|pos=564\n"
         "packet|pts=-3240000000|dts=-3240000000|duration=3600|pos=1100\n"
         "packet|pts=-3239996400|dts=-3239996400|duration=3600|pos=1288\n"
         "packet|pts=0|dts=0|duration=3600|pos=1476\n",
         PictureRuns{256,
                     {RunPicture{{0, 0.04 + 0.04 + 0.04 + 0.32}, 0},
                      RunPicture{{-36000, -36000 + 0.04 + 0.04 + 0.04}, -36000}, std::nullopt}}},
        // A decode time is believed only within a few frames before its
        // frame is shown: an hour before, or after it, is not.
        {"decode times an hour before and after",
         "stream|id=0x100|time_base=1/90000\n"
         "packet|pts=7200|dts=3600|duration=3600|pos=0\n"
         "packet|pts=3600|dts=-320396400|duration=3600|pos=188\n"
         "packet|pts=10800|dts=7200|duration=3600|pos=376\n"
         "packet|pts=14400|dts=324014400|duration=3600|pos=564\n",
         PictureRuns{256, {RunPicture{{0.04, 0.2}, 0.04}, std::nullopt, std::nullopt}}},
        {"no stream named", "packet|pts=0|duration=3600|pos=0\n", std::nullopt},
        {"no time base", "stream|id=0x100\npacket|pts=0|duration=3600|pos=0\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_picture_runs(c.listing, runs);
        ASSERT_EQ(read.has_value(), c.expected.has_value());
        if (!read)
            continue;
        EXPECT_EQ(read->stream_id, c.expected->stream_id);
        ASSERT_EQ(read->runs.size(), c.expected->runs.size());
        for (std::size_t r = 0; r < read->runs.size(); ++r) {
            ASSERT_EQ(read->runs[r].has_value(), c.expected->runs[r].has_value()) << r;
            if (!read->runs[r])
                continue;
            EXPECT_NEAR(read->runs[r]->shown.start, c.expected->runs[r]->shown.start, 1e-9) << r;
            EXPECT_NEAR(read->runs[r]->shown.end, c.expected->runs[r]->shown.end, 1e-9) << r;
            EXPECT_NEAR(read->runs[r]->decoded, c.expected->runs[r]->decoded, 1e-9) << r;
        }
    }
}

// `read` tells every run's picture as `expected` does, to the microsecond.
void expect_runs(const std::optional<PictureRuns>& read, const PictureRuns& expected) {
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->runs.size(), expected.runs.size());
    for (std::size_t r = 0; r < expected.runs.size(); ++r) {
        ASSERT_TRUE(read->runs[r].has_value()) << r;
        EXPECT_NEAR(read->runs[r]->shown.start, expected.runs[r]->shown.start, 1e-6) << r;
        EXPECT_NEAR(read->runs[r]->shown.end, expected.runs[r]->shown.end, 1e-6) << r;
        EXPECT_NEAR(read->runs[r]->decoded, expected.runs[r]->decoded, 1e-6) << r;
        EXPECT_EQ(read->runs[r]->first_misdated, expected.runs[r]->first_misdated) << r;
    }
}

// On MPEG-TS's 33-bit clock each run is read as it reads alone: a run
// whose times ffprobe moved across the wrap (they lay 20 min before the
// file's first) goes on from its own first frame, and so does one that
// crosses the wrap itself; the decode times with them.
TEST(PictureRuns, EachRunOnItsOwnWrappingClock) {
    const std::vector<ByteSpan> runs = {{0, 1000}, {1000, 2000}, {2000, 3000}};
    const std::string listing =
        "stream|id=0x100|time_base=1/90000\n"
        "packet|pts=108126000|dts=108126000|duration=3600|pos=0\n"
        "packet|pts=108129600|dts=108129600|duration=3600|pos=188\n"
        // 9.4 s, moved across the wrap
        "packet|pts=8590784192|dts=8590776992|duration=3600|pos=1000\n"
        "packet|pts=8590780592|dts=8590780592|duration=3600|pos=1188\n"
        // from 1 s before the wrap to 2 s after it, read as FFmpeg reads a
        // file starting in the minute before the wrap: from -1 s
        "packet|pts=8589844592|dts=8589844592|duration=90000|pos=2000\n"
        "packet|pts=0|dts=0|duration=90000|pos=2188\n"
        "packet|pts=90000|dts=-8589844592|duration=90000|pos=2376\n";
    const auto read = read_picture_runs(listing, runs, true);
    const PictureRuns expected{256,
                               {RunPicture{{1201.4, 1201.48}, 1201.4},
                                RunPicture{{9.4, 9.48}, 9.36}, RunPicture{{-1, 2}, -1}}};
    expect_runs(read, expected);
    // Not on such a clock, the times are as listed.
    const auto as_listed = read_picture_runs(listing, runs);
    ASSERT_TRUE(as_listed && as_listed->runs[1]);
    EXPECT_NEAR(as_listed->runs[1]->shown.start, 8590780592.0 / 90000, 1e-6);
}

// Each run's sound as ffprobe's packets place it: the later frames of a
// PES packet with the packet before them, a run of another program by its
// own stream, and a jump inside a run told.
TEST(SoundRuns, EachRunFromItsPackets) {
    const std::vector<ByteSpan> runs = {{0, 1000}, {1000, 2000}, {2000, 3000}};
    struct Case {
        std::string name;
        std::string listing;
        std::optional<std::vector<std::optional<RunSound>>> expected;
    };
    const Case cases[] = {
        {"frames of one PES, a run of sound alone in its own program",
         "packet|stream_index=1|pts=126000|duration=1920|pos=564\n"
         "packet|stream_index=1|pts=127920|duration=1920|pos=N/A\n"
         "packet|stream_index=2|pts=900000|duration=1920|pos=1200\n"
         "packet|stream_index=2|pts=901920|duration=1920|pos=N/A\n"
         "packet|stream_index=1|pts=90000|duration=1920|pos=2100\n"
         "stream|index=1|time_base=1/90000\nstream|index=2|time_base=1/90000\n",
         std::vector<std::optional<RunSound>>{RunSound{{1.4, 1.4 + 3840.0 / 90000}, true},
                                              RunSound{{10, 10 + 3840.0 / 90000}, true},
                                              RunSound{{1, 1 + 1920.0 / 90000}, true}}},
        {"frames reckoned at the first frame's rate, behind the next PES packet's",
         "stream|index=1|time_base=1/90000\n"
         "packet|stream_index=1|pts=90000|duration=2089|pos=0\n"
         "packet|stream_index=1|pts=92089|duration=2089|pos=N/A\n"
         "packet|stream_index=1|pts=94178|duration=2089|pos=N/A\n"
         "packet|stream_index=1|pts=93840|duration=2089|pos=300\n",
         std::vector<std::optional<RunSound>>{RunSound{{1, 96267.0 / 90000}, true}, std::nullopt,
                                              std::nullopt}},
        {"a jump inside a run, a run without sound",
         "stream|index=0|time_base=1/48000\n"
         "packet|stream_index=0|pts=0|duration=1024|pos=0\n"
         "packet|stream_index=0|pts=480000|duration=1024|pos=500\n",
         std::vector<std::optional<RunSound>>{RunSound{{0, 10 + 1024.0 / 48000}, false},
                                              std::nullopt, std::nullopt}},
        {"a step back inside a run",
         "stream|index=0|time_base=1/48000\n"
         "packet|stream_index=0|pts=48000|duration=1024|pos=0\n"
         "packet|stream_index=0|pts=0|duration=1024|pos=500\n",
         std::vector<std::optional<RunSound>>{RunSound{{0, 1 + 1024.0 / 48000}, false},
                                              std::nullopt, std::nullopt}},
        {"no time base", "packet|stream_index=0|pts=0|duration=1024|pos=0\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_sound_runs(c.listing, runs);
        ASSERT_EQ(read.has_value(), c.expected.has_value());
        if (!read)
            continue;
        ASSERT_EQ(read->size(), c.expected->size());
        for (std::size_t r = 0; r < read->size(); ++r) {
            ASSERT_EQ((*read)[r].has_value(), (*c.expected)[r].has_value()) << r;
            if (!(*read)[r])
                continue;
            EXPECT_NEAR((*read)[r]->heard.start, (*c.expected)[r]->heard.start, 1e-9) << r;
            EXPECT_NEAR((*read)[r]->heard.end, (*c.expected)[r]->heard.end, 1e-9) << r;
            EXPECT_EQ((*read)[r]->steady, (*c.expected)[r]->steady) << r;
        }
    }
}

// The list picks the picture stream out of every run and reads each run's
// span in place from its first frame decoded, each first frame shown where
// the runs before it end; a quote in the file's name stays inside the
// quoted word.
TEST(PictureRuns, ListLaysRunsEndToEnd) {
    const std::vector<ListedRun> runs = {
        {{0, 90240}, {{1.48, 5.48}, 1.4}},         // frames reordered by 0.08 s
        {{90240, 179728}, {{5.4, 9.4}, 5.4}},      // none reordered
        {{179728, 200000}, {{9.52, 11.52}, 9.4}},  // by 0.12 s
    };
    EXPECT_EQ(run_list("/w/it's/track0.ts", 256, runs),
              "ffconcat version 1.0\nstream\nexact_stream_id 256\n"
              "file 'subfile,,start,0,end,90240,,:/w/it'\\''s/track0.ts'\n"
              "inpoint 1.400000\nduration 4.080000\n"
              "file 'subfile,,start,90240,end,179728,,:/w/it'\\''s/track0.ts'\n"
              "inpoint 5.400000\nduration 3.880000\n"
              "file 'subfile,,start,179728,end,200000,,:/w/it'\\''s/track0.ts'\n"
              "inpoint 9.400000\nduration 2.000000\n");
    // fMP4: each run read behind the init segment.
    EXPECT_EQ(run_list("/w/track0.mp4", 1, std::span(runs).subspan(1, 1), ByteSpan{0, 800}),
              "ffconcat version 1.0\nstream\nexact_stream_id 1\n"
              "file 'concat:subfile,,start,0,end,800,,:/w/track0.mp4|"
              "subfile,,start,90240,end,179728,,:/w/track0.mp4'\n"
              "inpoint 5.400000\nduration 4.000000\n");
}

// FFmpeg's MPEG-TS demuxer reads each time against the file's first
// packet: a time more than a minute before it a wrap on, unless the first
// lies in the minute before the wrap, when the times from a minute before
// it on are read a wrap back, as negative.
TEST(DemuxerTime, ReadsTheClockAsFfmpegDoes) {
    constexpr std::int64_t kWrap = std::int64_t{1} << 33;
    constexpr std::int64_t kSecond = 90000;
    struct Case {
        std::string name;
        std::int64_t time;
        std::int64_t first;
        std::int64_t read;
    };
    const Case cases[] = {
        {"the first itself", 126000, 126000, 126000},
        {"long after the first", kWrap - kSecond, 126000, kWrap - kSecond},
        {"before a start near 0", 0, 126000, 0},
        {"over a minute before the first", 846000, 1004 * kSecond, 846000 + kWrap},
        {"a minute before the first", 944 * kSecond, 1004 * kSecond, 944 * kSecond},
        {"the minute before the wrap, from it", kWrap - 4 * kSecond, kWrap - 8 * kSecond,
         -4 * kSecond},
        {"the minute before the wrap, after the wrap", 45000, kWrap - 8 * kSecond, 45000},
        {"the minute before the wrap, stated as ffprobe moved it", -4 * kSecond, -8 * kSecond,
         -4 * kSecond},
        {"70 s before the wrap, after it", 2 * kSecond, kWrap - 70 * kSecond, 2 * kSecond + kWrap},
        {"70 s before the wrap, before it", kWrap - 10 * kSecond, kWrap - 70 * kSecond,
         kWrap - 10 * kSecond},
        {"a decode time an hour before its frame first", 126000, 126000 - 3600 * kSecond,
         126000 + kWrap},
        {"stated a wrap on", 846000 + kWrap, 842400, 846000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(demuxer_time(c.time, c.first), c.read) << c.name;
}

// Each run is read as FFmpeg reads its bytes alone, whatever ffprobe made
// of it in the whole file: a run in the minute before the wrap as
// negative, one whose first frame is decoded an hour before it is shown a
// wrap on, and one crossing the wrap from just before it.
TEST(PictureRuns, EachRunAsFfmpegReadsItAlone) {
    const std::vector<ByteSpan> runs = {{0, 1000}, {1000, 2000}, {2000, 3000}};
    const std::string listing =
        "stream|id=0x100|time_base=1/90000\n"
        // 8 s before the wrap, as ffprobe reads a file starting there
        "packet|pts=-720000|dts=-720000|duration=3600|pos=0\n"
        "packet|pts=-716400|dts=-716400|duration=3600|pos=188\n"
        // 1.4 s, its first decoded an hour before, which FFmpeg takes the
        // wrap from: read a wrap on
        "packet|pts=126000|dts=8266060592|duration=3600|pos=1000\n"
        "packet|pts=129600|dts=8266064192|duration=3600|pos=1188\n"
        // from 0.04 s before the wrap
        "packet|pts=8589931000|dts=8589931000|duration=3600|pos=2000\n"
        "packet|pts=8589934600|dts=8589934600|duration=3600|pos=2188\n";
    const auto read = read_picture_runs(listing, runs, true);
    const double wrap = static_cast<double>(kTsClockWrap) / 90000;
    const PictureRuns expected{
        256,
        {RunPicture{{-8, -7.92}, -8}, RunPicture{{wrap + 1.4, wrap + 1.48}, wrap + 1.4, true},
         RunPicture{{-3592.0 / 90000, 3608.0 / 90000}, -3592.0 / 90000}}};
    expect_runs(read, expected);
}

// A rendition's runs are read as FFmpeg reads each alone too: the
// programme after an advert whose clock runs 1,000 s above it, which
// ffprobe read a wrap on, and a run in the minute before the wrap.
TEST(SoundRuns, EachRunAsFfmpegReadsItAlone) {
    const std::vector<ByteSpan> runs = {{0, 1000}, {1000, 2000}, {2000, 3000}};
    const std::string listing =
        "stream|index=0|time_base=1/90000\n"
        "packet|stream_index=0|pts=90486000|duration=1920|pos=0\n"
        "packet|stream_index=0|pts=90487920|duration=1920|pos=N/A\n"
        "packet|stream_index=0|pts=8590780592|duration=1920|pos=1000\n"
        "packet|stream_index=0|pts=8590782512|duration=1920|pos=N/A\n"
        "packet|stream_index=0|pts=8589214592|duration=1920|pos=2000\n";
    const auto read = read_sound_runs(listing, runs, true);
    ASSERT_TRUE(read.has_value());
    const std::vector<TimeSpan> expected = {
        {1005.4, 1005.4 + 3840.0 / 90000}, {9.4, 9.4 + 3840.0 / 90000}, {-8, -8 + 1920.0 / 90000}};
    ASSERT_EQ(read->size(), expected.size());
    for (std::size_t r = 0; r < expected.size(); ++r) {
        ASSERT_TRUE((*read)[r].has_value()) << r;
        EXPECT_NEAR((*read)[r]->heard.start, expected[r].start, 1e-6) << r;
        EXPECT_NEAR((*read)[r]->heard.end, expected[r].end, 1e-6) << r;
        EXPECT_TRUE((*read)[r]->steady) << r;
    }
}

// A run whose first frame in the file states a decode time not believed
// (an hour before or after it is shown) is named, whichever frame is
// shown first, and read where FFmpeg reads it, on the wrap it takes from
// that time; FFmpeg is told to read that run from its first byte, its
// decode times told by the times its frames are shown.
TEST(PictureRuns, AFirstDecodeTimeNotBelievedIsNamed) {
    const std::vector<ByteSpan> runs = {{0, 1000}};
    const auto listing = [](const std::string& first_dts, const std::string& third_dts) {
        return "stream|id=0x100|time_base=1/90000\n"
               "packet|pts=673200|dts=" +
               first_dts +
               "|duration=3600|pos=0\n"
               "packet|pts=666000|dts=669600|duration=3600|pos=188\n"
               "packet|pts=684000|dts=" +
               third_dts + "|duration=3600|pos=376\n";
    };
    struct Case {
        std::string name;
        std::string listing;
        bool misdated;
    };
    const Case cases[] = {
        {"believed", listing("666000", "673200"), false},
        {"the first an hour before", listing("-323334000", "673200"), true},
        {"the first an hour after", listing("324673200", "673200"), true},
        {"the first across the wrap, an hour before", listing("8266607792", "673200"), true},
        {"a later one an hour before", listing("666000", "-323326800"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_picture_runs(c.listing, runs, true);
        ASSERT_TRUE(read && read->runs.size() == 1 && read->runs[0]);
        EXPECT_EQ(read->runs[0]->first_misdated, c.misdated);
        // Each an hour from the frames, the misdated times lie more than a
        // minute before them on the 33-bit clock: the frames a wrap on.
        const double on = c.misdated ? static_cast<double>(kTsClockWrap) / 90000 : 0;
        EXPECT_NEAR(read->runs[0]->shown.start, 7.4 + on, 1e-6);
        EXPECT_NEAR(read->runs[0]->decoded, 7.4 + on, 1e-6);
    }
    const std::vector<ListedRun> listed = {
        {{0, 90240}, {{1.48, 5.48}, 1.4}},
        {{90240, 179728}, {{7.48, 11.48}, 7.4, true}},
    };
    EXPECT_EQ(run_list("/w/track0.ts", 256, listed),
              "ffconcat version 1.0\nstream\nexact_stream_id 256\n"
              "file 'subfile,,start,0,end,90240,,:/w/track0.ts'\n"
              "inpoint 1.400000\nduration 4.000000\n"
              "file 'subfile,,start,90240,end,179728,,:/w/track0.ts'\n"
              "option fflags +igndts\n"
              "duration 4.000000\n");
}

}  // namespace
}  // namespace rurov::media
