/*
 * Tests the FFmpeg layer in three steps: pure functions against tables of cases, runs of shell
 * scripts that stand in for FFmpeg, and runs of the installed ffmpeg and ffprobe on small
 * generated media. The tables pin argument lists, merge delays and progress parsing exactly. The
 * scripts give the runner outputs and exit codes that a real FFmpeg would not produce on demand,
 * and the real runs show that the arguments do what they are meant to. Both fixtures wait after
 * each test until no child process is left, so a leaked process fails the test that leaked it. The
 * real runs need the tools in /usr/bin.
 */
#include "rurov/media/ffmpeg.hpp"
#include "rurov/media/input_format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "rurov/testing/processes.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "rurov/testing/wait_for.hpp"
#include "tool_fixtures.hpp"

namespace rurov::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using Args = std::vector<std::string>;

// These flags split the tool's output in two. "-progress pipe:1" sends key=value blocks to stdout,
// where the progress parser reads them, while "-nostats" and "-loglevel error" leave stderr to
// error messages, whose last lines become the error text. With "-nostdin" FFmpeg cannot ask
// whether to overwrite a file, hence "-y".
const Args kPrefix = {"-hide_banner", "-nostdin", "-y",        "-progress",
                      "pipe:1",       "-nostats", "-loglevel", "error"};

// Works on a copy, so kPrefix stays the same from case to case.
Args with_prefix(const Args& rest) {
    Args out = kPrefix;
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Compares whole lists, order included. FFmpeg applies an option to the next file named after it,
// so the same words in another order can mean something else: "-itsoffset" or "-f" placed behind
// its "-i" would act on the following file instead.
TEST(FfmpegArguments, EachJobKind) {
    struct Case {
        // Holds any of the job types, so one table covers merging, remuxing, extracting, joining
        // and making sound.
        FfmpegJob job;
        // What is expected after the common prefix. The number in "-c:1" or "-b:1" counts output
        // streams, not input ones: the remux that keeps input streams 0, 2 and 3 maps them in that
        // order and sets their codecs as "-c:0", "-c:1" and "-c:2".
        Args rest;
    };
    // A std::string, because the argument lists hold strings and the concat cases put "concat," in
    // front of it.
    const std::string demuxers(kSingleFileDemuxers);
    // Every input is read as a single-file container, of the given demuxer
    // when there is one.
    const auto in = [&](const std::string& path, const std::string& format = "") {
        // The whitelist is given even when the demuxer is named. With an empty `format` there is
        // no "-f": FFmpeg then recognises the input by its content, but may choose just from the
        // whitelisted demuxers.
        Args out = {"-format_whitelist", demuxers};
        if (!format.empty())
            out.insert(out.end(), {"-f", format});
        out.insert(out.end(), {"-i", path});
        return out;
    };
    // Raw sound made beforehand, as the input it is read as.
    const auto pcm = [](const std::string& path, const std::string& rate,
                        const std::string& channels) {
        // Raw PCM has no header, so the sample format, the rate and the channel count must be told
        // to FFmpeg before "-i". The whitelist shrinks to the one demuxer needed.
        return Args{
            "-format_whitelist", "s16le", "-f", "s16le", "-ar", rate, "-ac", channels, "-i", path};
    };
    // Strings the parts together in the order given, which is the order expected on the command
    // line.
    const auto join = [](std::initializer_list<Args> parts) {
        Args out;
        for (const auto& part : parts)
            out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    // Some numbers, traced. A delay is written with six decimals, so 4.0170559 becomes "4.017056",
    // and a delay of 0 adds no "-itsoffset". The cut from 1.421333 to 5.421333 lasts 4 s, at 48000
    // Hz 192000 samples: apad fills the sound up to that length and atrim cuts it down to it.
    // Subtracting a start of -0.02 turns the shift into "PTS+0.020000". A shape of 44100 Hz for a
    // .webm still gives "-ar 48000", and sound made beforehand replaces the input's own sound even
    // where copying was asked for.
    const Case cases[] = {
        {MergeJob{"/w/v.mp4", "/w/a.m4a", "/o/clip.mp4", "mp4", "mp4"},
         join({in("/w/v.mp4", "mp4"),
               in("/w/a.m4a", "mp4"),
               {"-map", "0:v:0", "-map", "1:a:0", "-c", "copy", "-movflags", "+faststart",
                "/o/clip.mp4"}})},
        {MergeJob{"/w/v.ts", "/w/a.webm", "/o/clip.mkv", "mpegts", "matroska"},
         join({in("/w/v.ts", "mpegts"),
               in("/w/a.webm", "matroska"),
               {"-map", "0:v:0", "-map", "1:a:0", "-c", "copy", "/o/clip.mkv"}})},
        // The sound's language, as the manifest gave it, tags the output.
        {MergeJob{"/w/v.ts", "/w/a.aac", "/o/clip.mkv", "mpegts", "aac", "rus"},
         join({in("/w/v.ts", "mpegts"),
               in("/w/a.aac", "aac"),
               {"-map", "0:v:0", "-map", "1:a:0", "-c", "copy", "-metadata:s:a:0", "language=rus",
                "/o/clip.mkv"}})},
        {RemuxJob{"/w/in.m4a", "/o/a.mp4", "mp4", "fre"},
         join({in("/w/in.m4a", "mp4"),
               {"-map", "0", "-c", "copy", "-metadata:s:a:0", "language=fre", "-movflags",
                "+faststart", "/o/a.mp4"}})},
        {ExtractAudioJob{"/w/in.ts", "/o/x.mp3", false, AudioFormat::mp3, "mpegts", "eng"},
         join({in("/w/in.ts", "mpegts"),
               {"-vn", "-c:a", "libmp3lame", "-q:a", "2", "-metadata:s:a:0", "language=eng",
                "/o/x.mp3"}})},
        {RemuxJob{"/w/in.ts", "/o/a.MOV", "mpegts"},
         join({in("/w/in.ts", "mpegts"),
               {"-map", "0", "-c", "copy", "-movflags", "+faststart", "/o/a.MOV"}})},
        {RemuxJob{"/w/in.part", "/o/.mp4", ""},
         join({in("/w/in.part"), {"-map", "0", "-c", "copy", "/o/.mp4"}})},
        {ExtractAudioJob{"/w/in.mp4", "/o/x.mp3", false, AudioFormat::mp3, "mp4"},
         join({in("/w/in.mp4", "mp4"), {"-vn", "-c:a", "libmp3lame", "-q:a", "2", "/o/x.mp3"}})},
        {ExtractAudioJob{"/w/in.mp4", "/o/x.m4a", false, AudioFormat::m4a, "mp4"},
         join({in("/w/in.mp4", "mp4"), {"-vn", "-c:a", "aac", "-b:a", "192k", "/o/x.m4a"}})},
        {ExtractAudioJob{"/w/in.mp4", "/o/x.wav", false, AudioFormat::wav, "mp4"},
         join({in("/w/in.mp4", "mp4"), {"-vn", "-c:a", "pcm_s16le", "/o/x.wav"}})},
        {ExtractAudioJob{"/w/in.mp4", "/o/x.mp4", true, AudioFormat::mp3, ""},
         join({in("/w/in.mp4"), {"-vn", "-c:a", "copy", "/o/x.mp4"}})},
        {ConcatJob{"/w/list.txt", "/o/all.mp4"},
         {"-f", "concat", "-safe", "0", "-i", "/w/list.txt", "-c", "copy", "/o/all.mp4"}},
        // Relative names that FFmpeg would read as an option or a protocol.
        {RemuxJob{"-i", "http:x.mp4", ""},
         join(
             {in("./-i"), {"-map", "0", "-c", "copy", "-movflags", "+faststart", "./http:x.mp4"}})},
        {RemuxJob{"dir/a:b.mkv", "plain.mkv", ""},
         join({in("dir/a:b.mkv"), {"-map", "0", "-c", "copy", "plain.mkv"}})},
        // Each input moved on by its delay; a stream the container cannot
        // hold made anew with the container's own codec.
        {MergeJob{"/w/v.ts", "/w/a.ts", "/o/clip.mp4", "mpegts", "mpegts", "", Coding::copy,
                  Coding::encode, 0, 4.0170559},
         join({in("/w/v.ts", "mpegts"),
               {"-itsoffset", "4.017056"},
               in("/w/a.ts", "mpegts"),
               {"-map", "0:v:0", "-map", "1:a:0", "-c:0", "copy", "-c:1", "aac", "-b:1", "192k",
                "-movflags", "+faststart", "/o/clip.mp4"}})},
        {MergeJob{"/w/v.mp4", "/w/a.mp4", "/o/clip.webm", "mp4", "mp4", "", Coding::encode,
                  Coding::encode, -0.02322, 0},
         join({{"-itsoffset", "-0.023220"},
               in("/w/v.mp4", "mp4"),
               in("/w/a.mp4", "mp4"),
               {"-map", "0:v:0", "-map", "1:a:0", "-c:0", "libvpx-vp9", "-crf:0", "32", "-b:0", "0",
                "-row-mt:0", "1", "-c:1", "libopus", "-b:1", "160k", "/o/clip.webm"}})},
        {RemuxJob{"/w/in.webm",
                  "/o/a.mov",
                  "matroska",
                  "",
                  {
                      {0, StreamKind::video, Coding::encode},
                      {2, StreamKind::audio, Coding::encode},
                      {3, StreamKind::subtitle, Coding::copy},
                  }},
         join({in("/w/in.webm", "matroska"),
               {"-map",    "0:0",    "-map", "0:2",       "-map",      "0:3",        "-c:0",
                "libx264", "-crf:0", "20",   "-preset:0", "veryfast",  "-c:1",       "aac",
                "-b:1",    "192k",   "-c:2", "copy",      "-movflags", "+faststart", "/o/a.mov"}})},
        // Sound whose rate or channels change on the way is made anew in
        // one shape, whatever the container could have held; Opus only at
        // 48 kHz.
        {RemuxJob{"/w/in.ts",
                  "/o/a.mkv",
                  "mpegts",
                  "",
                  {{0, StreamKind::video, Coding::copy}, {1, StreamKind::audio, Coding::copy}},
                  AudioShape{44100, 2}},
         join({in("/w/in.ts", "mpegts"),
               {"-map", "0:0", "-map", "0:1", "-c:0", "copy", "-c:1", "aac", "-b:1", "192k", "-ar",
                "44100", "-ac", "2", "-af", "aresample=async=1", "/o/a.mkv"}})},
        {RemuxJob{"/w/in.ts", "/o/a.mkv", "mpegts", "", {}, AudioShape{48000, 1}},
         join({in("/w/in.ts", "mpegts"),
               {"-map", "0", "-c", "copy", "-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-ac",
                "1", "-af", "aresample=async=1", "/o/a.mkv"}})},
        {ExtractAudioJob{"/w/in.ts", "/o/x.m4a", true, AudioFormat::m4a, "mpegts", "",
                         AudioShape{48000, 2}},
         join({in("/w/in.ts", "mpegts"),
               {"-vn", "-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-ac", "2", "-af",
                "aresample=async=1", "/o/x.m4a"}})},
        {MergeJob{"/w/v.ts", "/w/a.ts", "/o/clip.webm", "mpegts", "mpegts", "", Coding::encode,
                  Coding::copy, 0, 0, AudioShape{44100, 2}},
         join({in("/w/v.ts", "mpegts"),  // the picture made VP9, the sound Opus
               in("/w/a.ts", "mpegts"),
               {"-map",        "0:v:0",
                "-map",        "1:a:0",
                "-c:0",        "libvpx-vp9",
                "-crf:0",      "32",
                "-b:0",        "0",
                "-row-mt:0",   "1",
                "-c:1",        "libopus",
                "-b:1",        "160k",
                "-ar",         "48000",
                "-ac",         "2",
                "-af",         "aresample=async=1",
                "/o/clip.webm"}})},
        // Sound made run by run: each span of the file its own input, its
        // own resampler and clock, joined by samples into raw PCM.
        {SoundJob{"/w/track0.ts",
                  "mpegts",
                  {{0, 188000}, {188000, 376000}},
                  AudioShape{48000, 2},
                  "/w/track0.pcm"},
         {"-format_whitelist", demuxers, "-f", "mpegts", "-i",
          "subfile,,start,0,end,188000,,:/w/track0.ts", "-format_whitelist", demuxers, "-f",
          "mpegts", "-i", "subfile,,start,188000,end,376000,,:/w/track0.ts", "-filter_complex",
          "[0:a:0]aresample=48000,aformat=sample_fmts=s16:channel_layouts=2c,asetpts=N/SR/TB[s0];"
          "[1:a:0]aresample=48000,aformat=sample_fmts=s16:channel_layouts=2c,asetpts=N/SR/TB[s1];"
          "[s0][s1]concat=n=2:v=0:a=1[sound]",
          "-map", "[sound]", "-f", "s16le", "/w/track0.pcm"}},
        // Each run's sound cut to its picture on its own clock, silence
        // where it holds none, and as long as the picture to the sample.
        {SoundJob{"/w/track0.ts",
                  "mpegts",
                  {{0, 188000}, {188000, 376000}},
                  AudioShape{48000, 2},
                  "/w/clock/sound.pcm",
                  {{1.421333, 5.421333}, {5.4, 9.4}}},
         {"-copyts",
          "-format_whitelist",
          demuxers,
          "-f",
          "mpegts",
          "-i",
          "subfile,,start,0,end,188000,,:/w/track0.ts",
          "-format_whitelist",
          demuxers,
          "-f",
          "mpegts",
          "-i",
          "subfile,,start,188000,end,376000,,:/w/track0.ts",
          "-filter_complex",
          "[0:a:0]atrim=start=1.421333:end=5.421333,asetpts=PTS-1.421333/TB,"
          "aresample=48000:async=1:first_pts=0,aformat=sample_fmts=s16:channel_layouts=2c,"
          "apad=whole_len=192000,atrim=end_sample=192000,asetpts=N/SR/TB[s0];"
          "[1:a:0]atrim=start=5.400000:end=9.400000,asetpts=PTS-5.400000/TB,"
          "aresample=48000:async=1:first_pts=0,aformat=sample_fmts=s16:channel_layouts=2c,"
          "apad=whole_len=192000,atrim=end_sample=192000,asetpts=N/SR/TB[s1];"
          "[s0][s1]concat=n=2:v=0:a=1[sound]",
          "-map",
          "[sound]",
          "-f",
          "s16le",
          "/w/clock/sound.pcm"}},
        // fMP4: each span read behind the init segment; a cut that starts
        // before the sound (packed audio read from 0) is silence there.
        {SoundJob{"/w/track1.mp4",
                  "mov",
                  {{1000, 5000}},
                  AudioShape{48000, 2},
                  "/w/clock/sound.pcm",
                  {{-0.02, 3.98}},
                  ByteSpan{0, 1000}},
         {"-copyts", "-format_whitelist", demuxers, "-f", "mov", "-i",
          "concat:subfile,,start,0,end,1000,,:/w/track1.mp4|subfile,,start,1000,end,5000,,:/w/"
          "track1.mp4",
          "-filter_complex",
          "[0:a:0]atrim=start=-0.020000:end=3.980000,asetpts=PTS+0.020000/TB,"
          "aresample=48000:async=1:first_pts=0,aformat=sample_fmts=s16:channel_layouts=2c,"
          "apad=whole_len=192000,atrim=end_sample=192000,asetpts=N/SR/TB[s0];"
          "[s0]concat=n=1:v=0:a=1[sound]",
          "-map", "[sound]", "-f", "s16le", "/w/clock/sound.pcm"}},
        // A list of runs read through the concat demuxer, which alone may
        // read spans of files in place.
        {RemuxJob{"/w/clock/runs.ffconcat",
                  "/o/a.mkv",
                  "concat",
                  "",
                  {{0, StreamKind::video, Coding::copy}}},
         {"-format_whitelist", "concat," + std::string(demuxers), "-safe", "0",
          "-protocol_whitelist", "file,subfile,concat", "-f", "concat", "-i",
          "/w/clock/runs.ffconcat", "-map", "0:0", "-c:0", "copy", "/o/a.mkv"}},
        // A picture that starts after the sound made for it: moved on, the
        // sound from 0.
        {RemuxJob{"/w/clock/runs.ffconcat",
                  "/o/a.mkv",
                  "concat",
                  "",
                  {{0, StreamKind::video, Coding::copy}},
                  std::nullopt,
                  MadeSound{"/w/clock/sound.pcm", AudioShape{48000, 2}},
                  4.02},
         join({{"-itsoffset", "4.020000", "-format_whitelist", "concat," + demuxers, "-safe", "0",
                "-protocol_whitelist", "file,subfile,concat", "-f", "concat", "-i",
                "/w/clock/runs.ffconcat"},
               pcm("/w/clock/sound.pcm", "48000", "2"),
               {"-map", "0:0", "-map", "1:a:0", "-c:0", "copy", "-c:1", "aac", "-b:1", "192k",
                "/o/a.mkv"}})},
        // ... and encoded in the input's sound's place.
        {RemuxJob{"/w/in.ts",
                  "/o/a.mkv",
                  "mpegts",
                  "",
                  {{0, StreamKind::video, Coding::copy},
                   {1, StreamKind::audio, Coding::copy},
                   {2, StreamKind::audio, Coding::copy}},
                  AudioShape{44100, 2},
                  MadeSound{"/w/track0.pcm", AudioShape{44100, 1}, 0.5}},
         join({in("/w/in.ts", "mpegts"), {"-itsoffset", "0.500000", "-format_whitelist",
                                          "s16le",      "-f",       "s16le",
                                          "-ar",        "44100",    "-ac",
                                          "1",          "-i",       "/w/track0.pcm",
                                          "-map",       "0:0",      "-map",
                                          "1:a:0",      "-c:0",     "copy",
                                          "-c:1",       "aac",      "-b:1",
                                          "192k",       "/o/a.mkv"}})},
        {RemuxJob{"/w/in.ts",
                  "/o/a.mp4",
                  "mpegts",
                  "",
                  {},
                  std::nullopt,
                  MadeSound{"/w/track0.pcm", AudioShape{48000, 2}}},
         join({in("/w/in.ts", "mpegts"),
               pcm("/w/track0.pcm", "48000", "2"),
               {"-map", "0", "-map", "-0:a", "-map", "1:a:0", "-c", "copy", "-c:a", "aac", "-b:a",
                "192k", "-movflags", "+faststart", "/o/a.mp4"}})},
        {MergeJob{"/w/v.ts", "/w/a.aac", "/o/clip.mp4", "mpegts", "aac", "", Coding::copy,
                  Coding::copy, 0, 0.25, AudioShape{48000, 2},
                  MadeSound{"/w/track1.pcm", AudioShape{48000, 2}}},
         join({in("/w/v.ts", "mpegts"), {"-itsoffset", "0.250000",  "-format_whitelist",
                                         "s16le",      "-f",        "s16le",
                                         "-ar",        "48000",     "-ac",
                                         "2",          "-i",        "/w/track1.pcm",
                                         "-map",       "0:v:0",     "-map",
                                         "1:a:0",      "-c:0",      "copy",
                                         "-c:1",       "aac",       "-b:1",
                                         "192k",       "-movflags", "+faststart",
                                         "/o/clip.mp4"}})},
        {ExtractAudioJob{"/w/in.ts", "/o/x.m4a", true, AudioFormat::m4a, "mpegts", "", std::nullopt,
                         MadeSound{"/w/track0.pcm", AudioShape{48000, 2}, 1.5}},
         {"-format_whitelist", "s16le", "-f", "s16le", "-ar", "48000", "-ac", "2", "-i",
          "/w/track0.pcm", "-vn", "-c:a", "aac", "-b:a", "192k", "/o/x.m4a"}},
    };
    for (const auto& c : cases) {
        // The output path is printed on a mismatch. Several cases share one, so the printed
        // arguments may be needed to tell which case failed.
        EXPECT_EQ(ffmpeg_arguments(c.job), with_prefix(c.rest)) << job_output(c.job);
    }
}

// A delay is a file's start measured from an origin shared by both tracks. With starts of 1.4 and
// 5.4 the origin is 1.4 and the sound gets 5.4 - 1.4 = 4. The origin is not simply the earlier
// start: where the sound leads by a fraction of a second, as in 1.48 against 1.4, the picture
// stays at 0 and the sound gets a negative delay of -0.08.
TEST(MergeDelays, KeepTheTracksRelativeStart) {
    struct Case {
        const char* what;
        // A TrackStart is the file's start, the start of the stream merged, and the file's length,
        // in seconds. nullopt means that no start is known, and then neither track is moved.
        std::optional<TrackStart> video;
        std::optional<TrackStart> audio;
        MergeDelays delays;
    };
    // In the case where the file starts before its stream, the video file begins at 1.0 and its
    // picture at 2.0. FFmpeg moves an input's own start to 0, which leaves the picture at 1.0, and
    // the delay of -1.0 brings it to 0, where the sound also begins. For clocks that never meet,
    // the video covers 1.4 to 13.4 and the audio 95000 to 95012; without any overlap the
    // difference says nothing about their order, so both delays are 0.
    const Case cases[] = {
        {"MPEG-TS: the common 1.4 s is taken off",
         TrackStart{1.4, 1.4, 12},
         TrackStart{1.4, 1.4, 12},
         {0, 0}},
        {"audio one piece later", TrackStart{1.4, 1.4, 12}, TrackStart{5.4, 5.4, 8}, {0, 4}},
        {"video one piece later", TrackStart{5.4, 5.4, 8}, TrackStart{1.4, 1.4, 12}, {4, 0}},
        {"priming keeps its lead before 0",
         TrackStart{0, 0, 12},
         TrackStart{-0.0232, -0.0232, 12},
         {0, -0.0232}},
        {"priming after a common offset",
         TrackStart{10, 10, 12},
         TrackStart{9.9768, 9.9768, 12},
         {0, -0.0232}},
        {"a picture's reordering delay",
         TrackStart{1.48, 1.48, 12},
         TrackStart{1.4, 1.4, 12},
         {0, -0.08}},
        {"the file starts before the stream merged",
         TrackStart{1.0, 2.0, 12},
         TrackStart{2.0, 2.0, 12},
         {-1.0, 0}},
        {"no start known for one", TrackStart{1.4, 1.4, 12}, std::nullopt, {0, 0}},
        {"clocks that never meet", TrackStart{1.4, 1.4, 12}, TrackStart{95000, 95000, 12}, {0, 0}},
        {"no length: taken as meeting",
         TrackStart{0, 0, std::nullopt},
         TrackStart{30, 30, std::nullopt},
         {0, 30}},
    };
    for (const auto& c : cases) {
        const auto got = merge_delays(c.video, c.audio);
        // The delays are differences of decimal fractions, such as 1.4 - 1.48, which binary
        // floating point does not hold exactly, hence a tolerance instead of equality.
        EXPECT_NEAR(got.video, c.delays.video, 1e-9) << c.what;
        EXPECT_NEAR(got.audio, c.delays.audio, 1e-9) << c.what;
    }
}

// The third argument of track_start is the presentation time that counts as 0. With 10.0 the
// file's start of 12.0 becomes 2.0 and the sound's 12.5 becomes 2.5, while the length of 8 is left
// as it is. Without the argument nothing is taken off.
TEST(MergeDelays, StartsOnThePresentationClock) {
    MediaProbe probe;
    probe.start_time = 12.0;
    probe.duration = 8;
    // The sound comes first on purpose: a lookup that relied on the picture being stream 0 would
    // return the wrong start.
    probe.streams = {{StreamKind::audio, "aac", {}, {}, {}, 12.5},
                     {StreamKind::video, "h264", {}, {}, {}, 12.0}};
    EXPECT_EQ(track_start(probe, StreamKind::audio, 10.0), (TrackStart{2.0, 2.5, 8}));
    EXPECT_EQ(track_start(probe, StreamKind::video), (TrackStart{12.0, 12.0, 8}));
    // A kind that the file does not hold has no start.
    EXPECT_EQ(track_start(probe, StreamKind::subtitle), std::nullopt);
    // The file's start is still known here, but it does not stand in for the missing start of the
    // stream.
    probe.streams[0].start_time.reset();
    EXPECT_EQ(track_start(probe, StreamKind::audio), std::nullopt);
    // The other way round: the picture's own start is known and the file's is not, which also
    // gives no result. Both are needed to work out a delay.
    probe.start_time.reset();
    EXPECT_EQ(track_start(probe, StreamKind::video), std::nullopt);
}

// The option is for the MP4 family, recognised by the last extension in any letter case. ".mp4" is
// a hidden file without an extension, "a.mp4.part" ends in another one, and in "x.mp4/y" the dot
// belongs to the folder. An extension with a broken byte, "mp\xff", simply does not match.
TEST(FfmpegArguments, FaststartByExtension) {
    struct Case {
        const char* path;
        bool faststart;
    };
    for (const auto& c :
         {Case{"clip.mp4", true}, Case{"a.MOV", true}, Case{"/x/a.M4v", true},
          Case{"a.b.mp4", true}, Case{".mp4", false}, Case{"/x/.mp4", false}, Case{"a.mkv", false},
          Case{"a.mp4.part", false}, Case{"..", false}, Case{"a.", false}, Case{"mp4", false},
          Case{"x.mp4/y", false}, Case{"a.mp\xff", false}}) {
        EXPECT_EQ(wants_faststart(c.path), c.faststart) << c.path;
    }
}

// Later lines override earlier ones, but the two values treat unreadable text differently. After
// 2000000 a time of "N/A" leaves the 2 s standing, whereas "speed=N/A" after "speed=1x" clears the
// speed. A negative time becomes 0, and a time that overflows, is empty or is written as "1e6" is
// passed over. Spaces around keys and values do not matter, and "3xx" still reads as a speed of 3.
TEST(ProgressBlock, ReadsTimeSpeedAndEnd) {
    struct Case {
        Args lines;
        // nullopt where the lines hold no "progress" key: that key closes a block, so without it
        // there is nothing to report yet. Only the exact value "end" marks the end; "End" does
        // not.
        std::optional<FfmpegProgress> progress;
    };
    const Case cases[] = {
        {{"frame=1", "out_time_us=1500000", "speed=1.5x", "progress=continue"},
         FfmpegProgress{1.5, 1.5, false}},
        {{"out_time_us=-5000", "progress=continue"}, FfmpegProgress{0, std::nullopt, false}},
        {{"out_time_us=2000000", "out_time_us=N/A", "speed=N/A", "progress=end"},
         FfmpegProgress{2, std::nullopt, true}},
        {{"out_time_us=1000000", "out_time_us=+3000000", "progress=continue"},
         FfmpegProgress{3, std::nullopt, false}},
        {{" out_time_us = 4000000 ", "speed= 2.5 x", "progress= end"},
         FfmpegProgress{4, 2.5, true}},
        {{"speed=3xx", "progress=End"}, FfmpegProgress{0, 3, false}},
        {{"out_time_us=99999999999999999999", "out_time_us=", "out_time_us=-", "out_time_us=1e6",
          "no equals sign", "progress=continue"},
         FfmpegProgress{0, std::nullopt, false}},
        {{"speed=1x", "speed=N/A", "progress=continue"}, FfmpegProgress{0, std::nullopt, false}},
        {{"out_time_us=1000000"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_progress_block(c.lines), c.progress) << ::testing::PrintToString(c.lines);
    }
}

// Fractions of a microsecond are cut off, not rounded: 1.0000019 s gives 1000001. Values with no
// place in an unsigned 64-bit number need their own handling, since C++ leaves such a conversion
// from double undefined: negative and NaN become 0, while too large and infinite ones become
// UINT64_MAX.
TEST(ProgressBlock, SecondsToMicros) {
    EXPECT_EQ(seconds_to_micros(60), 60'000'000u);
    EXPECT_EQ(seconds_to_micros(1.0000019), 1'000'001u);
    EXPECT_EQ(seconds_to_micros(-1), 0u);
    EXPECT_EQ(seconds_to_micros(std::nan("")), 0u);
    EXPECT_EQ(seconds_to_micros(1e300), UINT64_MAX);
    EXPECT_EQ(seconds_to_micros(HUGE_VAL), UINT64_MAX);
}

// Scripts standing in for FFmpeg, to drive the run through exact outputs.
class FakeFfmpeg : public ::testing::Test {
  protected:
    // Declared first, because the members below build their paths from it, and removed last for
    // the same reason.
    TempDir dir;
    fs::path output = dir / "out.mp4";
    // The scripts do not look at the input. The job matters here for the input that is opened and
    // the output that is removed after a failure.
    FfmpegJob job = RemuxJob{dir / "in.mkv", output};

    void SetUp() override {
        // As subreaper the test process inherits orphaned descendants, so a process started by a
        // script also turns up among the children that TearDown waits for.
        ASSERT_TRUE(testing::become_subreaper());
        // The job's input is opened before the tool starts: it must be there.
        std::ofstream(dir / "in.mkv") << "input";
    }
    void TearDown() override {
        // Reaps and looks again until nothing is left, as a killed process may need a moment to
        // go. One that stays on fails this test instead of disturbing the next.
        EXPECT_TRUE(testing::wait_for([] {
            testing::reap_children();
            return testing::live_children().empty();
        }));
    }
    // The script always goes to the same path, so a second call replaces the first script; a test
    // has to run one before it writes another.
    fs::path tool(const std::string& body) { return write_script(dir / "ffmpeg", body); }
};

// The counters are in microseconds of media time. The second block reports 75 s: against a
// duration of 60 s the count stops at 60000000, and without a duration it stands at 75000000. A
// duration of -5 gives a total of 0, which means unknown and so sets no cap.
TEST_F(FakeFfmpeg, StageCountersFollowTheMediaTime) {
    // The doubled backslashes leave "\n" for the shell's printf, which turns it into the line ends
    // that the reader splits on. Neither block says "end", so the cases add that where they need
    // it.
    const std::string blocks =
        "printf 'out_time_us=30000000\\nprogress=continue\\n'; "
        "printf 'out_time_us=75000000\\nprogress=continue\\n'";
    struct Case {
        std::string body;
        std::optional<double> duration;
        std::uint64_t total;
        std::uint64_t done;
    };
    const Case cases[] = {
        {blocks, 60.0, 60'000'000, 60'000'000},                       // capped at the total
        {blocks, std::nullopt, 0, 75'000'000},                        // no cap without a total
        {blocks + "; printf 'progress=end\\n'", std::nullopt, 0, 0},  // end stores the total
        {blocks + "; printf 'progress=end\\n'", 100.0, 100'000'000, 100'000'000},
        {"true", 10.0, 10'000'000, 0},  // no progress at all
        {blocks, -5.0, 0, 75'000'000},
    };
    for (const auto& c : cases) {
        core::JobProgress progress;
        // A value left by an earlier stage. The script "true" reports nothing, so its expected 0
        // shows that the stage resets the counter itself.
        progress.stage_done = 123;
        auto result = ffmpeg_stage(c.duration, {}, progress, tool(c.body), job);
        ASSERT_TRUE(result) << result.error().text();
        // The job only remuxes, yet the stage reported is the same convert stage as for other
        // FFmpeg work.
        EXPECT_EQ(progress.current_stage(), core::JobStage::convert);
        EXPECT_EQ(progress.stage_total.load(), c.total) << c.body;
        EXPECT_EQ(progress.stage_done.load(), c.done) << c.body;
    }
}

TEST_F(FakeFfmpeg, FailureKeepsTheLastTwentyErrorLinesAndRemovesTheOutput) {
    // The script itself never touches the output, so the file must exist beforehand: otherwise its
    // absence at the end would prove nothing.
    std::ofstream(output) << "partial";
    auto result = run_ffmpeg(
        tool("i=1; while [ $i -le 25 ]; do echo \"error line $i\" >&2; i=$((i+1)); done; exit 1"),
        job, {}, {});
    ASSERT_FALSE(result);
    std::string expected;
    for (int i = 6; i <= 25; ++i)
        expected += (i > 6 ? "\n" : "") + std::string("error line ") + std::to_string(i);
    EXPECT_EQ(result.error(), FfmpegError::failed(1, expected));
    // The user's text is the exit code followed by the same lines that the error carries.
    EXPECT_EQ(result.error().text(), "FFmpeg завершился с ошибкой (код 1): " + expected);
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(FakeFfmpeg, OutputThatIsNotUtf8IsStillReadToItsEnd) {
    // After the broken lines each stream carries far more than a pipe holds:
    // a reader that stopped would leave the tool blocked for ever.
    std::vector<FfmpegProgress> seen;
    // Declared before the watchdog, whose thread uses it. Locals are destroyed in reverse order,
    // so the thread is joined before the stop source goes away.
    std::stop_source stop;
    std::jthread watchdog([&](std::stop_token own) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate stays false, so the wait ends either after 120 s or when the thread's own
        // token is stopped. Passing that token to the wait is what lets watchdog.request_stop()
        // wake it at once.
        cv.wait_for(lock, own, 120s, [] { return false; });
        // Not stopped from outside means that the time ran out while the tool was still running.
        if (!own.stop_requested())
            stop.request_stop();  // fail instead of hanging
    });
    // The bytes 377 and 376 (octal) do not occur in UTF-8. What each stream brings before its
    // broken line counts, and what follows is read and dropped: the later "progress=end" and
    // "lost" must not show up. The 3000000 zero bytes on each stream are far beyond a Linux pipe's
    // usual 65536, so the script can reach "exit 3" only if both streams are drained.
    auto result =
        run_ffmpeg(tool("printf 'progress=continue\\n\\377\\376\\nprogress=end\\n'; "
                        "printf 'kept\\n\\377\\nlost\\n' >&2; "
                        "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; exit 3"),
                   job, stop.get_token(), [&](const FfmpegProgress& p) { seen.push_back(p); });
    // Ends the watchdog before the checks, so that a long failure report cannot run into its time
    // limit.
    watchdog.request_stop();
    ASSERT_FALSE(result);
    // A stop by the watchdog would show here as another kind of error, so "failed" also means that
    // the script came to its own end.
    ASSERT_EQ(result.error().kind, FfmpegError::Kind::failed) << result.error().text();
    EXPECT_EQ(result.error().code, 3);
    EXPECT_EQ(result.error().stderr_tail, "kept");
    // One block, not ended: the closing "progress=end" stood behind the broken line.
    EXPECT_EQ(seen, (std::vector<FfmpegProgress>{{0, std::nullopt, false}}));
}

// The program never starts, so there is no exit code to report and the text says why the start
// failed. It speaks of a needed file too, because the system gives the same error when a script's
// interpreter is missing.
TEST_F(FakeFfmpeg, MissingProgramIsASpawnFailure) {
    auto result = run_ffmpeg(dir / "none", job, {}, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "Не удалось запустить FFmpeg: программа или нужный ей файл не найдены");
}

// The real FFmpeg on media that it made itself.
class RealFfmpeg : public ::testing::Test {
  protected:
    // Encodes the media once for the whole suite: v.mp4 with a picture only, a.m4a with sound only
    // and av.mkv with both. The tests share these files and so must treat them as read-only,
    // writing their results to folders of their own. The picture in av.mkv is MPEG-4 Part 2, not
    // H.264, which lets the remux test tell a copy from a new encode.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        run_system_ffmpeg(
            concat({kTestVideoInput,
                    {"-c:v", "libx264", "-preset", "ultrafast", (*dir_ / "v.mp4").string()}}));
        run_system_ffmpeg(concat({kTestAudioInput, {"-c:a", "aac", (*dir_ / "a.m4a").string()}}));
        run_system_ffmpeg(
            concat({kTestVideoInput,
                    kTestAudioInput,
                    {"-c:v", "mpeg4", "-c:a", "aac", "-shortest", (*dir_ / "av.mkv").string()}}));
    }
    // Removes the folder when the suite ends, rather than leaving it to the destruction of statics
    // at program exit.
    static void TearDownTestSuite() { dir_.reset(); }
    static fs::path file(const char* name) { return *dir_ / name; }

    void SetUp() override { ASSERT_TRUE(testing::become_subreaper()); }
    void TearDown() override {
        EXPECT_TRUE(testing::wait_for([] {
            testing::reap_children();
            return testing::live_children().empty();
        }));
    }

    // Runs the stage with the probed duration of `input`; returns every
    // stage_done value seen by the callback.
    std::vector<std::uint64_t> run(const FfmpegJob& j, const fs::path& input,
                                   core::JobProgress& progress) {
        // The duration comes from the input, as the output does not exist yet.
        auto probe = probe_media("/usr/bin/ffprobe", input);
        EXPECT_TRUE(probe) << probe.error().text();
        std::vector<std::uint64_t> done;
        // 0 when the probe failed or found no duration; the callback below then caps each value at
        // 0.
        const std::uint64_t total = seconds_to_micros(probe ? probe->duration.value_or(0) : 0);
        // The job runs twice: here directly, to collect each value that the callback sees, and
        // below through ffmpeg_stage, to fill `progress`. The second run writes over the first
        // one's output, which "-y" permits.
        auto result = run_ffmpeg("/usr/bin/ffmpeg", j, {}, [&](const FfmpegProgress& p) {
            // The same rule that the stage counters follow: the end counts as the total, and
            // anything before it is capped there. A last block slightly past the probed duration
            // therefore cannot exceed the total.
            std::uint64_t v = p.ended ? total : std::min(total, seconds_to_micros(p.out_time));
            done.push_back(v);
        });
        EXPECT_TRUE(result) << result.error().text();
        auto staged = ffmpeg_stage(probe ? probe->duration : std::nullopt, {}, progress,
                                   "/usr/bin/ffmpeg", j);
        EXPECT_TRUE(staged) << staged.error().text();
        return done;
    }

    // Lists the names of an MP4 file's outermost boxes in file order. Each box begins with 8
    // bytes: a big-endian size that includes these 8, then a four-letter name. A box of size 32 is
    // thus passed by skipping 24 more bytes.
    static std::vector<std::string> top_level_boxes(const fs::path& mp4) {
        std::ifstream in(mp4, std::ios::binary);
        std::vector<std::string> boxes;
        unsigned char head[8];
        while (in.read(reinterpret_cast<char*>(head), 8)) {
            std::uint64_t size =
                (std::uint64_t(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
            boxes.emplace_back(reinterpret_cast<char*>(head + 4), 4);
            // In MP4 a size of 0 means "up to the end of the file" and 1 means that a 64-bit size
            // follows. Neither can be skipped by this arithmetic, where size - 8 would wrap
            // around, so the walk stops; the box's name is already in the list.
            if (size < 8)
                break;
            in.seekg(static_cast<std::streamoff>(size - 8), std::ios::cur);
        }
        return boxes;
    }

    // Static, because SetUpTestSuite runs without a fixture object, and a pointer, so that the
    // folder is made and removed with the suite.
    static inline std::unique_ptr<TempDir> dir_;
};

// Beyond the two streams in their order, this looks at the layout of the file: with the index
// (moov) ahead of the media data (mdat) a player can start before it has the whole file. FFmpeg
// writes the index last unless "+faststart" is given.
TEST_F(RealFfmpeg, MergeMakesOneFileWithBothStreamsAndFaststart) {
    TempDir out;
    const auto target = out / "clip.mp4";
    core::JobProgress progress;
    auto done =
        run(MergeJob{file("v.mp4"), file("a.m4a"), target, "mp4", "mp4"}, file("v.mp4"), progress);
    auto probe = probe_media("/usr/bin/ffprobe", target);
    ASSERT_TRUE(probe) << probe.error().text();
    ASSERT_EQ(probe->streams.size(), 2u);
    EXPECT_EQ(probe->streams[0].kind, StreamKind::video);
    EXPECT_EQ(probe->streams[1].kind, StreamKind::audio);
    auto boxes = top_level_boxes(target);
    auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    // Both boxes must be found first: if mdat were missing, its end iterator would make the
    // comparison below pass for any moov.
    ASSERT_NE(moov, boxes.end());
    ASSERT_NE(mdat, boxes.end());
    EXPECT_LT(moov, mdat) << "moov must precede mdat";

    ASSERT_FALSE(done.empty());
    // Sorted allows equal neighbours, which occur once the values have reached the cap.
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
    // Without this the equality below would also hold for two zeros, that is, for a stage that
    // counted nothing.
    EXPECT_GT(progress.stage_total.load(), 0u);
    EXPECT_EQ(progress.stage_done.load(), progress.stage_total.load());
}

// The first timestamp (seconds) of the file's first stream of `kind` ("v" or
// "a"), packet by packet as ffprobe reads them.
double first_packet(const fs::path& file, const std::string& kind) {
    auto command = platform::hidden_command("/usr/bin/ffprobe");
    // "%+#1" makes ffprobe stop after one packet, and "csv=p=0" prints the bare number without a
    // section name, so the output can go straight to strtod.
    command.args = {"-v",
                    "error",
                    "-select_streams",
                    kind + ":0",
                    "-show_entries",
                    "packet=pts_time",
                    "-read_intervals",
                    "%+#1",
                    "-of",
                    "csv=p=0",
                    file.string()};
    auto run = platform::run_captured(command, {},
                                      std::chrono::steady_clock::now() + std::chrono::minutes(1));
    EXPECT_TRUE(run && run->status.code == 0) << file;
    // -100 is far from any start in these files, so a run that failed also fails the comparison
    // made with it.
    return run ? std::strtod(run->stdout_bytes.c_str(), nullptr) : -100;
}

// DASH pieces as FFmpeg's packager writes them: the sound's first samples
// (the encoder's priming) lie before 0. Merged with the delays of the
// tracks' starts, each stream's first timestamp is where the source has it;
// a merge that starts each track at 0 plays the sound late by the priming.
TEST_F(RealFfmpeg, MergeKeepsTheSoundsPrimingBeforeZero) {
    TempDir work;
    // The packager writes an init file and numbered pieces of about a second for each track:
    // representation 0 is the picture and 1 the sound, in the order of the "-map" options.
    run_system_ffmpeg(
        concat({kTestVideoInput,
                kTestAudioInput,
                {"-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                 "aac", "-f", "dash", "-seg_duration", "1", "-init_seg_name",
                 "init-$RepresentationID$.m4s", "-media_seg_name",
                 "piece-$RepresentationID$-$Number%05d$.m4s", (work / "m.mpd").string()}}));
    // Each track joined as the stream job joins it: its init, then its pieces.
    for (const std::string id : {"0", "1"}) {
        // Lives for one turn of the loop, so the file is flushed and closed before the next track
        // begins and before ffprobe opens it.
        std::ofstream joined(work / ("track" + id + ".mp4"), std::ios::binary);
        joined << std::ifstream(work / ("init-" + id + ".m4s"), std::ios::binary).rdbuf();
        // Numbers start at 1 and are padded to five digits; the fixed "0000" fits pieces 1 to 9,
        // enough for this short clip. The loop ends at the first number without a file.
        for (int n = 1; fs::exists(work / ("piece-" + id + "-0000" + std::to_string(n) + ".m4s"));
             ++n) {
            joined << std::ifstream(work / ("piece-" + id + "-0000" + std::to_string(n) + ".m4s"),
                                    std::ios::binary)
                          .rdbuf();
        }
    }
    const auto video = work / "track0.mp4";
    const auto audio = work / "track1.mp4";
    // Positive when the sound begins before the picture. This distance is what a merge has to
    // preserve.
    const double source_lead = first_packet(video, "v") - first_packet(audio, "a");
    // If the source had no lead, the checks below would hold even for a merge that puts both
    // tracks at 0, and the test would show nothing.
    ASSERT_GT(source_lead, 0.01) << "the sound's priming before 0";
    auto video_probe = probe_media("/usr/bin/ffprobe", video, "mp4");
    auto audio_probe = probe_media("/usr/bin/ffprobe", audio, "mp4");
    ASSERT_TRUE(video_probe && audio_probe);
    const auto delays = merge_delays(track_start(*video_probe, StreamKind::video),
                                     track_start(*audio_probe, StreamKind::audio));
    for (const std::string extension : {"mp4", "mkv"}) {
        const auto output = work / ("clip." + extension);
        // The job's delays are 0 unless set, so they are filled in from the two probes below, in
        // the same way for both containers.
        MergeJob job{video, audio, output, "mp4", "mp4"};
        job.video_delay = delays.video;
        job.audio_delay = delays.audio;
        ASSERT_TRUE(run_ffmpeg("/usr/bin/ffmpeg", job, {}, {}));
        // Compares the distance between the tracks, not their absolute times, since a muxer may
        // move both together to avoid negative timestamps. FFmpeg's Matroska files hold times in
        // whole milliseconds, so a little rounding has to be allowed.
        EXPECT_NEAR(first_packet(output, "v") - first_packet(output, "a"), source_lead, 0.002)
            << extension;
    }
    // MP4 keeps the priming before 0, as the source has it.
    EXPECT_NEAR(first_packet(work / "clip.mp4", "v"), first_packet(video, "v"), 0.002);
    EXPECT_NEAR(first_packet(work / "clip.mp4", "a"), first_packet(audio, "a"), 0.002);
}

// Downloaded bytes shaped as a playlist or a list of files, naming a local
// file: neither the probe nor a job reads that file, whether the input's
// demuxer is named or left to the single-file containers.
TEST_F(RealFfmpeg, InputsShapedAsPlaylistsNeverReadOtherFiles) {
    TempDir work;
    // A real, playable file, which is what gives the test its force: if the playlist were
    // followed, the probe would find streams and the remux would succeed.
    const std::string secret = file("av.mkv").string();
    struct Case {
        const char* name;
        std::string body;
        // The demuxer the job names. Empty leaves the choice to FFmpeg, within the whitelist.
        const char* format;
    };
    // HLS playlists and a concat script, under names that do or do not fit their content. The
    // first names the local file as a file: address and the others as a plain path, since the two
    // forms are resolved differently.
    const Case cases[] = {
        {"track0.ts",
         "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2.0,\nfile://" + secret + "\n#EXT-X-ENDLIST\n",
         "mpegts"},
        {"track0.mp4",
         "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2.0,\n" + secret + "\n#EXT-X-ENDLIST\n",
         "mp4"},
        {"download.part",
         "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2.0,\n" + secret + "\n#EXT-X-ENDLIST\n", ""},
        {"list.part", "ffconcat version 1.0\nfile '" + secret + "'\n", ""},
    };
    for (const auto& c : cases) {
        const fs::path input = work / c.name;
        std::ofstream(input, std::ios::binary) << c.body;
        auto probe = probe_media("/usr/bin/ffprobe", input, c.format);
        // ffprobe may refuse the input or accept it and find nothing; either is fine, as long as
        // no stream of the other file appears.
        EXPECT_TRUE(!probe || probe->streams.empty()) << c.name;

        // The same name in each turn. That works because each failed run has to leave no output,
        // which the last check of the turn confirms.
        const fs::path output = work / "result.mkv";
        auto remuxed = run_ffmpeg("/usr/bin/ffmpeg", RemuxJob{input, output, c.format}, {}, {});
        // Stops the test here on a success, since error() below may be asked only of a failed
        // result.
        ASSERT_FALSE(remuxed) << c.name;
        EXPECT_EQ(remuxed.error().kind, FfmpegError::Kind::failed) << c.name;
        EXPECT_FALSE(fs::exists(output)) << c.name;
    }
}

// The codec names show that the streams were copied: "mpeg4" is the picture's codec in av.mkv,
// while an FFmpeg with an H.264 encoder would choose H.264 for a new encode to .mp4.
TEST_F(RealFfmpeg, RemuxCopiesEveryStream) {
    TempDir out;
    const auto target = out / "x.mp4";
    core::JobProgress progress;
    run(RemuxJob{file("av.mkv"), target}, file("av.mkv"), progress);
    auto probe = probe_media("/usr/bin/ffprobe", target);
    ASSERT_TRUE(probe) << probe.error().text();
    ASSERT_EQ(probe->streams.size(), 2u);
    EXPECT_EQ(probe->streams[0].codec, "mpeg4");
    EXPECT_EQ(probe->streams[1].codec, "aac");
    EXPECT_EQ(progress.stage_done.load(), progress.stage_total.load());
}

TEST_F(RealFfmpeg, ExtractAudioToEachFormat) {
    struct Case {
        const char* name;
        AudioFormat format;
        // Also chooses the input: copying starts from a.m4a, whose sound is already AAC as .m4a
        // needs, while the encoding cases start from av.mkv.
        bool copy;
        const char* codec;
    };
    for (const auto& c : {Case{"x.mp3", AudioFormat::mp3, false, "mp3"},
                          Case{"x.m4a", AudioFormat::m4a, false, "aac"},
                          Case{"x.wav", AudioFormat::wav, false, "pcm_s16le"},
                          Case{"y.m4a", AudioFormat::m4a, true, "aac"}}) {
        TempDir out;
        const auto target = out / c.name;
        const auto input = c.copy ? file("a.m4a") : file("av.mkv");
        core::JobProgress progress;
        auto done = run(ExtractAudioJob{input, target, c.copy, c.format}, input, progress);
        auto probe = probe_media("/usr/bin/ffprobe", target);
        ASSERT_TRUE(probe) << c.name << ": " << probe.error().text();
        // av.mkv has a picture as well, so a single stream here shows that it was left out.
        ASSERT_EQ(probe->streams.size(), 1u) << c.name;
        EXPECT_EQ(probe->streams[0].kind, StreamKind::audio) << c.name;
        EXPECT_EQ(probe->streams[0].codec, c.codec) << c.name;
        // The media lasts about 2 s. The tolerance is wide because encoders work in whole frames
        // and may add padding at the start and the end.
        EXPECT_NEAR(probe->duration.value_or(0), 2.0, 0.2) << c.name;
        EXPECT_TRUE(std::is_sorted(done.begin(), done.end())) << c.name;
        EXPECT_EQ(progress.stage_done.load(), progress.stage_total.load()) << c.name;
    }
}

// The input is plain text under an .mp4 name, so FFmpeg starts normally and then fails by itself,
// with an exit code and a message.
TEST_F(RealFfmpeg, FailureNamesFfmpegsComplaint) {
    TempDir out;
    std::ofstream(out / "broken.mp4") << "not media";
    auto result =
        run_ffmpeg("/usr/bin/ffmpeg", RemuxJob{out / "broken.mp4", out / "o.mkv"}, {}, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, FfmpegError::Kind::failed);
    EXPECT_NE(result.error().code, 0);
    // Looks for the file's name alone, because the wording around it may change from one FFmpeg to
    // the next.
    EXPECT_NE(result.error().stderr_tail.find("broken.mp4"), std::string::npos)
        << result.error().stderr_tail;
    EXPECT_FALSE(fs::exists(out / "o.mkv"));
}

TEST_F(RealFfmpeg, CancellingKillsFfmpegAndRemovesTheOutput) {
    TempDir out;
    const auto target = out / "long.mkv";
    // FFmpeg reading an endless source in real time: it runs until killed.
    auto wrapper = write_script(
        out / "ffmpeg",
        "for last; do :; done\n"
        "exec /usr/bin/ffmpeg -hide_banner -nostdin -y -progress pipe:1 -loglevel error "
        "-re -f lavfi -i testsrc=size=64x64:rate=10 -c:v mpeg4 -f matroska \"$last\"");
    std::stop_source stop;
    core::JobProgress progress;
    // Runs beside ffmpeg_stage, which blocks this thread until the tool ends. Waiting for both a
    // counted time and an existing file makes the stop arrive while output is being written, so
    // its removal afterwards is really put to the test.
    std::jthread canceller([&] {
        if (testing::wait_for([&] { return progress.stage_done.load() > 0 && fs::exists(target); },
                              60s)) {
            stop.request_stop();
        } else {
            stop.request_stop();  // fail below instead of hanging
            ADD_FAILURE() << "FFmpeg reported no progress";
        }
    });
    // No duration is given, so the counter has no cap and rises with FFmpeg's reported time; the
    // canceller depends on seeing it above 0.
    auto result = ffmpeg_stage(std::nullopt, stop.get_token(), progress, wrapper,
                               RemuxJob{file("av.mkv"), target});
    // Joined before the checks, so that a failure noted by the other thread is recorded by then
    // and the thread no longer uses the locals it captured.
    canceller.join();
    ASSERT_FALSE(result);
    // A stop has an error of its own, so a cancelled job is not shown to the user as a failure of
    // FFmpeg.
    EXPECT_EQ(result.error(), FfmpegError::cancelled());
    EXPECT_FALSE(fs::exists(target));
    EXPECT_GT(progress.stage_done.load(), 0u);
    // Checked at once, without the waiting that TearDown does: by the time the stage returns, the
    // killed process must already be gone.
    EXPECT_TRUE(testing::live_children().empty());
}

}  // namespace
}  // namespace rurov::media
