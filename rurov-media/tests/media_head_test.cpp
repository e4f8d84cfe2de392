#include "rurov/media/media_head.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "rurov/media/ffprobe.hpp"
#include "rurov/media/input_format.hpp"
#include "rurov/media/sound_runs.hpp"
#include "rurov/testing/temp_dir.hpp"
#include "tool_fixtures.hpp"

namespace rurov::media {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::TempDir;

Bytes bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& file, const Bytes& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes first(const Bytes& bytes, std::size_t n) {
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size()))};
}

// An ID3v2.4 tag whose header states a body of `body` bytes, of which
// `held` follow it.
Bytes id3(std::size_t body, std::size_t held) {
    Bytes tag = {'I', 'D', '3', 4, 0, 0};
    for (int shift = 21; shift >= 0; shift -= 7)
        tag.push_back(static_cast<std::uint8_t>((body >> shift) & 0x7F));
    tag.resize(10 + held, 0);
    return tag;
}

// MPEG-TS packets laid at another stride: each 188-byte packet behind a
// 4-byte time code (192, as M2TS), or followed by 16 bytes of parity (204).
Bytes restrided(const Bytes& ts, std::size_t stride) {
    Bytes out;
    for (std::size_t at = 0; at + 188 <= ts.size(); at += 188) {
        if (stride == 192)
            out.insert(out.end(), {0, 0, 0, 0});
        out.insert(out.end(), ts.begin() + static_cast<std::ptrdiff_t>(at),
                   ts.begin() + static_cast<std::ptrdiff_t>(at + 188));
        if (stride == 204)
            out.insert(out.end(), 16, 0xFF);
    }
    return out;
}

// Each container a stream comes in, as Debian's ffmpeg writes it, is told
// from its head and named by the demuxer that reads it; the demuxer named
// reads the whole file.
TEST(MediaHeads, EveryContainerIsToldAndItsDemuxerReadsIt) {
    TempDir dir;
    // Each file, and how ffmpeg writes it from picture (input 0) and tone
    // (input 1).
    const std::vector<std::pair<std::string, std::vector<std::string>>> made = {
        {"av.ts", {"-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a", "aac", "-f", "mpegts"}},
        {"av.mp4",
         {"-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a", "aac", "-movflags",
          "frag_keyframe+empty_moov", "-f", "mp4"}},
        {"av.webm",
         {"-map", "0:v", "-map", "1:a", "-c:v", "libvpx", "-deadline", "realtime", "-c:a",
          "libopus", "-f", "webm"}},
        {"a.aac", {"-map", "1:a", "-c:a", "aac", "-f", "adts"}},
        {"a.mp3", {"-map", "1:a", "-c:a", "libmp3lame", "-f", "mp3"}},
        {"a.mp2", {"-map", "1:a", "-c:a", "mp2", "-f", "mp2"}},
        {"a.ac3", {"-map", "1:a", "-c:a", "ac3", "-ar", "44100", "-f", "ac3"}},
        {"a.eac3", {"-map", "1:a", "-c:a", "eac3", "-ar", "32000", "-ac", "6", "-f", "eac3"}},
    };
    std::vector<std::string> args = concat({{"-f", "lavfi", "-i", "testsrc=duration=1:size=96x64"},
                                            {"-f", "lavfi", "-i", "sine=duration=1"}});
    for (const auto& [file, output] : made)
        args = concat({args, output, {(dir / file).string()}});
    run_system_ffmpeg(args);
    const Bytes ts = bytes_of(dir / "av.ts");
    write(dir / "av.m2ts", restrided(ts, 192));
    write(dir / "av204.ts", restrided(ts, 204));

    const std::vector<std::pair<std::string, MediaContainer>> files = {
        {"av.ts", MediaContainer::mpegts},     {"av.m2ts", MediaContainer::mpegts},
        {"av204.ts", MediaContainer::mpegts},  {"av.mp4", MediaContainer::bmff},
        {"av.webm", MediaContainer::ebml},     {"a.aac", MediaContainer::adts},
        {"a.mp3", MediaContainer::mpeg_audio}, {"a.mp2", MediaContainer::mpeg_audio},
        {"a.ac3", MediaContainer::ac3},        {"a.eac3", MediaContainer::eac3},
    };
    for (const auto& [file, container] : files) {
        SCOPED_TRACE(file);
        const Bytes bytes = bytes_of(dir / file);
        EXPECT_EQ(head_container(first(bytes, kFormatHeadBytes)), container);
        // As a piece's head holds it.
        EXPECT_EQ(head_container(first(bytes, 4096)), container);
        // Behind the tag packed audio starts with, only packed audio.
        EXPECT_EQ(head_container(id3(20, 20) + first(bytes, 4096)),
                  is_packed_audio(container) ? container : MediaContainer::none);
        const std::string demuxer(demuxer_of(container));
        EXPECT_EQ(input_format_from_bytes(bytes), demuxer);
        auto probe = probe_media("/usr/bin/ffprobe", dir / file, demuxer);
        ASSERT_TRUE(probe) << probe.error().text();
        EXPECT_FALSE(probe->streams.empty());
    }
    EXPECT_EQ(ts_packing(bytes_of(dir / "av.m2ts")), (TsPacking{192, 4}));
    EXPECT_EQ(ts_packing(bytes_of(dir / "av204.ts")), (TsPacking{204, 0}));
    // A run's head is read at every stride.
    for (const std::string file : {"av.ts", "av.m2ts", "av204.ts"}) {
        EXPECT_EQ(read_run_head(bytes_of(dir / file)),
                  (RunHead{"mpeg4", "aac", AudioShape{44100, 1}}))
            << file;
    }
}

// What heads are media by the rules every reader keeps: tags only before
// packed audio and only whole; a frame of packed audio counts with the frame
// after it, where the bytes hold one.
TEST(MediaHeads, TheRulesOfAHead) {
    TempDir dir;
    run_system_ffmpeg({"-f",
                       "lavfi",
                       "-i",
                       "sine=frequency=440:duration=1",
                       "-c:a",
                       "libmp3lame",
                       "-b:a",
                       "128k",
                       "-write_xing",
                       "0",
                       "-id3v2_version",
                       "0",
                       (dir / "a.mp3").string(),
                       "-c:a",
                       "aac",
                       (dir / "a.aac").string(),
                       "-c:a",
                       "ac3",
                       (dir / "a.ac3").string(),
                       "-c:a",
                       "mp2",
                       (dir / "a.mp2").string(),
                       "-c:a",
                       "libmp3lame",
                       "-ar",
                       "48000",
                       "-write_xing",
                       "0",
                       "-id3v2_version",
                       "0",
                       (dir / "a48.mp3").string()});
    const Bytes mp3 = bytes_of(dir / "a.mp3");
    const Bytes aac = bytes_of(dir / "a.aac");
    const Bytes ac3 = bytes_of(dir / "a.ac3");
    const Bytes mp2 = bytes_of(dir / "a.mp2");
    const Bytes mp3_48k = bytes_of(dir / "a48.mp3");
    const auto frame_of = [](const Bytes& bytes) {
        const auto frame = packed_frame(bytes);
        return frame ? first(bytes, frame->length) : Bytes{};
    };
    const Bytes junk(600, 0x21);
    std::vector<std::uint8_t> ts(188 * 3, 0xFF);
    ts[0] = ts[188] = ts[376] = 0x47;
    struct Case {
        const char* name;
        Bytes bytes;
        MediaContainer container;
    };
    const std::vector<Case> cases = {
        {"MPEG audio, two frames", first(mp3, 2000), MediaContainer::mpeg_audio},
        {"MPEG audio, one frame and the end", frame_of(mp3), MediaContainer::mpeg_audio},
        {"MPEG audio, one frame and junk", frame_of(mp3) + junk, MediaContainer::none},
        {"MPEG audio, then another layer", frame_of(mp3) + first(mp2, 600), MediaContainer::none},
        // A piece of one frame, then an advert at another rate.
        {"MPEG audio, one frame then another rate", frame_of(mp3_48k) + first(mp3, 2000),
         MediaContainer::mpeg_audio},
        {"MPEG audio, one frame, one of another rate and junk",
         frame_of(mp3_48k) + frame_of(mp3) + junk, MediaContainer::none},
        {"ADTS, one frame and junk", frame_of(aac) + junk, MediaContainer::none},
        {"AC-3, one frame and junk", frame_of(ac3) + junk, MediaContainer::none},
        {"AC-3 behind two tags", id3(5, 5) + id3(300, 300) + first(ac3, 4000), MediaContainer::ac3},
        {"a tag claiming more than there is", id3(5000, 100) + first(mp3, 2000),
         MediaContainer::none},
        {"a tag and nothing after it", id3(100, 100), MediaContainer::none},
        {"MPEG-TS behind a tag", id3(10, 10) + ts, MediaContainer::none},
        {"MPEG-TS", ts, MediaContainer::mpegts},
        {"M2TS", restrided(ts, 192), MediaContainer::mpegts},
        {"204-byte packets", restrided(ts, 204), MediaContainer::mpegts},
        {"TS with a broken stride", first(ts, 188) + junk + ts, MediaContainer::none},
        {"a page", Bytes{'<', 'h', 't', 'm', 'l', '>'}, MediaContainer::none},
        {"nothing", {}, MediaContainer::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(head_container(c.bytes), c.container);
        EXPECT_EQ(input_format_from_bytes(c.bytes), demuxer_of(c.container));
        EXPECT_EQ(read_run_head(c.bytes).has_value(), is_packed_audio(c.container));
    }
}

// ADTS of channel configuration 0 states its channels in the program config
// element that starts its stream: that frame's shape is the rate and the
// channels ffprobe finds; a frame without one states no shape. Two encodes
// laid end to end keep each its own.
TEST(MediaHeads, ChannelConfigurationZeroKeepsTheFramesRate) {
    TempDir dir;
    struct Encode {
        std::string file;
        std::string layout;
        AudioShape shape;
    };
    const std::vector<Encode> encodes = {{"low.aac", "2.1", {22050, 3}},
                                         {"quad.aac", "quad", {44100, 4}},
                                         {"six.aac", "hexagonal", {48000, 6}}};
    Bytes joined;
    for (const auto& e : encodes) {
        run_system_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-af",
                           "aformat=channel_layouts=" + e.layout, "-ar",
                           std::to_string(e.shape.sample_rate), "-c:a", "aac", "-f", "adts",
                           (dir / e.file).string()});
        const Bytes bytes = bytes_of(dir / e.file);
        ASSERT_GT(bytes.size(), 4u);
        ASSERT_EQ(((bytes[2] & 0x01) << 2) | (bytes[3] >> 6), 0) << "configuration 0";
        auto probe = probe_media("/usr/bin/ffprobe", dir / e.file);
        ASSERT_TRUE(probe) << probe.error().text();
        ASSERT_EQ(probe->streams.size(), 1u);
        EXPECT_EQ(probe->streams[0].sample_rate, e.shape.sample_rate);
        EXPECT_EQ(probe->streams[0].channels, e.shape.channels);
        EXPECT_EQ(read_run_head(bytes), (RunHead{"", "aac", e.shape})) << e.file;
        joined = joined + bytes;
    }
    std::vector<AudioShape> stated;
    std::span<const std::uint8_t> rest(joined);
    while (!rest.empty()) {
        const auto frame = packed_frame(rest);
        ASSERT_TRUE(frame) << rest.size() << " bytes left";
        ASSERT_LE(frame->length, rest.size());
        if (frame->head.shape)
            stated.push_back(*frame->head.shape);
        rest = rest.subspan(frame->length);
    }
    std::vector<AudioShape> made;
    for (const auto& e : encodes)
        made.push_back(e.shape);
    EXPECT_EQ(stated, made);
}

// Leading tags are stepped over one header at a time, however the bytes
// come: whole, within a limit, at most sixteen.
TEST(MediaHeads, TagsAreSteppedOverWithinTheirLimit) {
    Bytes tags;
    for (int i = 0; i < 3; ++i)
        tags = tags + id3(20, 20);
    const Bytes bytes = tags + Bytes(100, 0);
    EXPECT_EQ(leading_id3v2_tags(bytes), 90u);
    EXPECT_EQ(leading_id3v2_tags(first(bytes, 89)), std::nullopt);
    EXPECT_EQ(leading_id3v2_tags(Bytes(5, 0)), 0u);

    Id3v2Skip skip(60);
    while (!skip.done())
        skip.step(std::span(bytes).subspan(static_cast<std::size_t>(skip.at())));
    EXPECT_EQ(skip.at(), 60u);
    EXPECT_TRUE(skip.overrun());

    Bytes many;
    for (int i = 0; i < Id3v2Skip::kMostTags + 1; ++i)
        many = many + id3(0, 0);
    EXPECT_EQ(leading_id3v2_tags(many), 10u * Id3v2Skip::kMostTags);
}

// A packed segment's timestamp is read from its PRIV frame (33 bits of
// the eight bytes after the owner's name), and from nothing else.
TEST(MediaHeads, APackedSegmentsTimestampIsItsPrivFrames) {
    const std::string owner = "com.apple.streaming.transportStreamTimestamp";
    const auto priv = [&](const std::string& name, const Bytes& value) {
        Bytes data(name.begin(), name.end());
        data.push_back(0);
        data = data + value;
        Bytes frame = {'P', 'R', 'I', 'V', 0, 0, 0, static_cast<std::uint8_t>(data.size()), 0, 0};
        Bytes tag = id3(frame.size() + data.size(), 0);
        return tag + frame + data;
    };
    EXPECT_EQ(packed_audio_timestamp(priv(owner, {0, 0, 0, 0, 0, 0x01, 0x5F, 0x90})), 90000u);
    EXPECT_EQ(packed_audio_timestamp(priv(owner, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1})),
              (std::uint64_t{1} << 32) + 1)
        << "bits above the 33rd";
    EXPECT_EQ(packed_audio_timestamp(priv(owner, {0, 0, 0, 0, 0, 1, 0x5F})), std::nullopt)
        << "seven bytes";
    EXPECT_EQ(packed_audio_timestamp(priv("com.example.other", Bytes(8, 1))), std::nullopt);
    EXPECT_EQ(packed_audio_timestamp(id3(20, 20)), std::nullopt);
}

// Where a stream's frames lie as ffprobe lists them: the times (90-kHz
// ticks) of the frames of its first stream of `kind` ("v" or "a"), from
// the earliest shown to the end of the latest.
struct Listed {
    std::int64_t first = 0;
    std::int64_t end = 0;
};

Listed listed(const fs::path& file, const char* kind) {
    const std::string command = "ffprobe -v error -select_streams " + std::string(kind) +
                                ":0 -show_entries packet=pts,duration -of csv=p=0 '" +
                                file.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    Listed out{INT64_MAX, INT64_MIN};
    if (pipe == nullptr)
        return out;
    // "pts,duration" lines, maybe with more after them, and empty ones.
    std::array<char, 256> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), pipe) != nullptr) {
        char* rest = nullptr;
        const long long pts = std::strtoll(line.data(), &rest, 10);
        if (rest == line.data() || *rest != ',')
            continue;
        const long long duration = std::strtoll(rest + 1, nullptr, 10);
        out.first = std::min<std::int64_t>(out.first, pts);
        out.end = std::max<std::int64_t>(out.end, pts + duration);
    }
    pclose(pipe);
    return out;
}

// Two seconds of a counter and a tone, coded by `codecs`, as MPEG-TS whose
// clock starts `offset` seconds on (the muxer adds 1.4 s).
void make_ts(const fs::path& file, const std::vector<std::string>& codecs,
             const std::string& offset) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=2",
                                     "-f", "lavfi", "-i", "sine=frequency=440:d=2"};
    args.insert(args.end(), codecs.begin(), codecs.end());
    args.insert(args.end(), {"-output_ts_offset", offset, "-f", "mpegts", file.string()});
    run_system_ffmpeg(args);
}

// H.264 and AAC; the picture reordered (B-frames).
const std::vector<std::string> kTsPicture = {"-c:v",     "libx264", "-preset", "ultrafast",
                                             "-pix_fmt", "yuv420p", "-c:a",    "aac"};
std::vector<std::string> reordered_picture() {
    std::vector<std::string> reordered = kTsPicture;
    reordered.insert(reordered.begin() + 4, {"-bf", "2"});
    return reordered;
}

// A piece's clock is read from the PES headers of its head and tail: its
// picture's where it has one (reordered or not), else its sound's; at every
// packet stride, from a tail cut anywhere, and across the clock's wrap,
// which is no jump.
TEST(MediaHeads, APiecesClockIsItsFirstAndLastFrames) {
    TempDir dir;
    // The first frame 1 s before the 33-bit clock wraps (the muxer starts
    // the clock 1.4 s on).
    const std::string wrap_offset = std::to_string((8589934592.0 - 90000 - 126000) / 90000);
    const auto make = [&](const std::string& name, const std::vector<std::string>& codecs,
                          const std::string& offset) { make_ts(dir / name, codecs, offset); };
    const auto& picture = kTsPicture;
    const auto reordered = reordered_picture();
    make("plain.ts", picture, "10");
    make("reordered.ts", reordered, "10");
    make("sound.ts", {"-map", "1:a", "-c:a", "aac"}, "10");
    make("wrapping.ts", picture, wrap_offset);
    const std::int64_t frame = 3600;  // 25 a second
    struct Case {
        std::string name;
        Bytes bytes;
        std::size_t tail;  // bytes of the tail read
        Listed frames;
        std::int64_t slack;  // how far the end may be from the frames'
    };
    const Bytes plain = bytes_of(dir / "plain.ts");
    const Bytes sound = bytes_of(dir / "sound.ts");
    const std::vector<Case> cases = {
        {"picture and sound", plain, 64 * 1024, listed(dir / "plain.ts", "v"), 0},
        {"a tail cut mid-packet", plain, 64 * 1024 + 77, listed(dir / "plain.ts", "v"), 0},
        {"reordered", bytes_of(dir / "reordered.ts"), 64 * 1024, listed(dir / "reordered.ts", "v"),
         0},
        {"M2TS", restrided(plain, 192), 64 * 1024, listed(dir / "plain.ts", "v"), 0},
        {"204-byte packets", restrided(plain, 204), 64 * 1024, listed(dir / "plain.ts", "v"), 0},
        // Sound comes several frames to a packet: its end is told within
        // a packet.
        {"sound alone", sound, 16 * 1024, listed(dir / "sound.ts", "a"), 90000 / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t tail = std::min(c.tail, c.bytes.size());
        const auto clock =
            read_ts_clock(first(c.bytes, 64 * 1024),
                          Bytes(c.bytes.end() - static_cast<std::ptrdiff_t>(tail), c.bytes.end()));
        ASSERT_TRUE(clock.has_value());
        EXPECT_EQ(static_cast<std::int64_t>(clock->first), c.frames.first);
        EXPECT_NEAR(static_cast<double>(clock->end), static_cast<double>(c.frames.end),
                    static_cast<double>(c.slack));
        if (c.slack == 0) {
            EXPECT_EQ(static_cast<std::int64_t>(clock->step), frame);
        }
    }

    // Across the wrap the piece ends below where it starts, 2 s on.
    const Bytes wrapping = bytes_of(dir / "wrapping.ts");
    const auto across = read_ts_clock(first(wrapping, 64 * 1024), wrapping);
    ASSERT_TRUE(across.has_value());
    EXPECT_LT(across->end, across->first);
    EXPECT_EQ(clock_distance(across->first, across->end), 2 * 90000);
    EXPECT_EQ(clock_distance(across->end, across->first), -2 * 90000);

    EXPECT_EQ(read_ts_clock(first(sound, 100), sound), std::nullopt) << "no whole packet";
    EXPECT_EQ(read_ts_clock(Bytes(4000, 0x21), plain), std::nullopt) << "no MPEG-TS";
    Bytes tables(188 * 4, 0xFF);
    for (std::size_t at = 0; at < tables.size(); at += 188)
        tables[at] = 0x47;
    EXPECT_EQ(read_ts_clock(tables, tables), std::nullopt) << "no time stated";
    EXPECT_EQ(read_ts_clock(first(plain, 64 * 1024), tables), std::nullopt)
        << "no time in the tail";
}

// A piece whose clock jumps inside it (two encodes laid end to end, as a
// splicer cuts an advert in mid-piece) is read in parts, each from the
// packet its encode starts at (its program tables first) and on its own
// clock: ahead or back, reordered or not, sound alone, at every stride;
// a piece that does not jump, across the wrap too, is one part.
TEST(MediaHeads, APiecesClockJumpsMakeItsParts) {
    TempDir dir;
    // Each encode, its codecs and where its clock starts.
    const std::vector<std::string> sound = {"-map", "1:a", "-c:a", "aac"};
    const std::vector<std::string> sparse = {"-map",  "1:a", "-c:a", "aac",  "-ar",
                                             "22050", "-ac", "1",    "-b:a", "24k"};
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> encodes = {
        {"plain.ts", kTsPicture, "10"},
        {"late.ts", kTsPicture, "70"},
        {"reordered.ts", reordered_picture(), "10"},
        {"reordered-late.ts", reordered_picture(), "3610"},
        {"sound.ts", sound, "10"},
        {"sound-late.ts", sound, "1210"},
        // Sound of few bytes a frame: ten frames and more to a PES packet.
        {"sparse.ts", sparse, "10"},
        {"sparse-back.ts", sparse, "11.4"},
        // The first frame 1 s before the clock wraps.
        {"wrapping.ts", kTsPicture, std::to_string((8589934592.0 - 90000 - 126000) / 90000)},
    };
    for (const auto& [name, codecs, offset] : encodes)
        make_ts(dir / name, codecs, offset);
    const auto whole = [](const Bytes& bytes) { return *read_ts_clock(bytes, bytes); };
    const auto parts = [&](const std::string& a, const std::string& b) {
        const Bytes first_encode = bytes_of(dir / a);
        const Bytes second_encode = bytes_of(dir / b);
        return std::pair(first_encode + second_encode,
                         std::vector<ClockPart>{{0, whole(first_encode)},
                                                {first_encode.size(), whole(second_encode)}});
    };
    struct Case {
        std::string name;
        std::pair<Bytes, std::vector<ClockPart>> piece;
    };
    const Bytes plain = bytes_of(dir / "plain.ts");
    auto m2ts = parts("plain.ts", "late.ts");
    m2ts.first = restrided(m2ts.first, 192);
    m2ts.second[1].at = plain.size() / 188 * 192;
    const Bytes wrapping = bytes_of(dir / "wrapping.ts");
    const Bytes sparse_piece = bytes_of(dir / "sparse.ts");
    const std::vector<Case> cases = {
        {"one clock", {plain, {{0, whole(plain)}}}},
        {"across the wrap", {wrapping, {{0, whole(wrapping)}}}},
        {"a minute ahead", parts("plain.ts", "late.ts")},
        {"a minute back", parts("late.ts", "plain.ts")},
        {"reordered, an hour ahead", parts("reordered.ts", "reordered-late.ts")},
        {"sound alone, 20 min ahead", parts("sound.ts", "sound-late.ts")},
        // Its packets lie as far apart as their frames last, not a frame.
        {"sound of long packets, one clock", {sparse_piece, {{0, whole(sparse_piece)}}}},
        {"sound of long packets, 0.6 s back", parts("sparse.ts", "sparse-back.ts")},
        {"M2TS", m2ts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ts_clock_parts(c.piece.first), c.piece.second);
    }
    EXPECT_EQ(ts_clock_parts(Bytes(4000, 0x21)), std::vector<ClockPart>{}) << "no MPEG-TS";
}

// The distance between two times of the 33-bit clock is taken the short
// way round.
TEST(MediaHeads, ClockDistanceTakesTheShortWay) {
    constexpr std::uint64_t kWrap = std::uint64_t{1} << 33;
    EXPECT_EQ(clock_distance(0, 90000), 90000);
    EXPECT_EQ(clock_distance(90000, 0), -90000);
    EXPECT_EQ(clock_distance(kWrap - 10, 5), 15);
    EXPECT_EQ(clock_distance(5, kWrap - 10), -15);
    EXPECT_EQ(clock_distance(0, kWrap / 2), -static_cast<std::int64_t>(kWrap / 2));
    EXPECT_EQ(clock_distance(0, kWrap / 2 - 1), static_cast<std::int64_t>(kWrap / 2 - 1));
    // Bits above the 33rd count for nothing.
    EXPECT_EQ(clock_distance(kWrap + 3, 7), 4);
}

// A packed-audio piece lies from its timestamp tag for as long as its
// frames last, a frame's duration its first frame's; across the wrap it
// ends below where it starts; without a timestamp it has no clock.
TEST(MediaHeads, APackedPiecesClockIsItsStampAndFrames) {
    TempDir dir;
    run_system_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:d=2", "-ar", "48000", "-c:a", "aac",
                       "-f", "adts", (dir / "a.aac").string()});
    const Bytes aac = bytes_of(dir / "a.aac");
    const auto stamped = [&](std::uint64_t stamp) {
        const std::string owner = "com.apple.streaming.transportStreamTimestamp";
        Bytes data(owner.begin(), owner.end());
        data.push_back(0);
        for (int shift = 56; shift >= 0; shift -= 8)
            data.push_back(static_cast<std::uint8_t>((stamp >> shift) & 0xFF));
        Bytes frame = {'P', 'R', 'I', 'V', 0, 0, 0, static_cast<std::uint8_t>(data.size()), 0, 0};
        return id3(frame.size() + data.size(), 0) + frame + data + aac;
    };
    // The frames of the piece, as the run check walks them: 1,024 samples
    // at 48 kHz each.
    double ticks = 0;
    for (std::size_t at = 0; at < aac.size();) {
        const auto frame = packed_frame(std::span(aac).subspan(at));
        ASSERT_TRUE(frame.has_value());
        ticks += static_cast<double>(frame->samples) * 90000 / frame->sample_rate;
        at += frame->length;
    }
    EXPECT_GT(ticks, 2 * 90000 - 1920);
    const auto clock = packed_audio_clock(stamped(126000), ticks);
    ASSERT_TRUE(clock.has_value());
    EXPECT_EQ(clock->first, 126000u);
    EXPECT_EQ(clock->end, 126000u + static_cast<std::uint64_t>(std::llround(ticks)));
    EXPECT_EQ(clock->step, 1920u);

    const std::uint64_t wrap = std::uint64_t{1} << 33;
    const auto across = packed_audio_clock(stamped(wrap - 90000), ticks);
    ASSERT_TRUE(across.has_value());
    EXPECT_LT(across->end, across->first);
    EXPECT_EQ(clock_distance(across->first, across->end), std::llround(ticks));

    const auto endless = packed_audio_clock(stamped(5), 1e30);
    ASSERT_TRUE(endless.has_value());
    EXPECT_EQ(endless->end, 4u) << "as long as the wrap leaves it";
    EXPECT_EQ(packed_audio_clock(aac, ticks), std::nullopt) << "no tag";
    EXPECT_EQ(packed_audio_clock(id3(20, 20) + aac, ticks), std::nullopt) << "no timestamp";
}

// A frame of packed audio states the samples it adds to its stream.
TEST(MediaHeads, APackedFrameStatesItsSamples) {
    TempDir dir;
    struct Case {
        const char* codec;
        const char* file;
        std::uint32_t rate;
        std::uint32_t samples;
    };
    const std::vector<Case> cases = {
        {"aac", "a.aac", 48000, 1024},       {"libmp3lame", "a.mp3", 44100, 1152},
        {"libmp3lame", "b.mp3", 22050, 576}, {"mp2", "a.mp2", 48000, 1152},
        {"ac3", "a.ac3", 48000, 1536},       {"eac3", "a.eac3", 48000, 1536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        run_system_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:d=1", "-ar",
                           std::to_string(c.rate), "-c:a", c.codec, "-write_xing", "0",
                           "-id3v2_version", "0", (dir / c.file).string()});
        const Bytes bytes = bytes_of(dir / c.file);
        const auto frame = packed_frame(bytes);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->samples, c.samples);
        EXPECT_EQ(frame->sample_rate, c.rate);
    }
}

// A stamp is read in the wrap of the 33-bit clock nearest the time it is
// read beside: as it is near it, across the wrap either way, and a stamp
// of more than 33 bits by its low bits.
TEST(MediaHeads, AStampIsTakenInTheWrapNearest) {
    constexpr std::uint64_t kWrap = std::uint64_t{1} << 33;
    constexpr double kWrapSeconds = static_cast<double>(kWrap) / 90000;
    struct Case {
        std::uint64_t stamp;
        double near;
        double seconds;
    };
    const Case cases[] = {
        {126000, 1.4, 1.4},
        {126000, 0, 1.4},
        {216000, 1.4, 2.4},
        {45000, kWrapSeconds - 0.5, kWrapSeconds + 0.5},
        {kWrap - 45000, 0.5, -0.5},
        {kWrap + 126000, 1.4, 1.4},
        {126000, 1.4 + kWrapSeconds * 3, 1.4 + kWrapSeconds * 3},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(stamp_seconds(c.stamp, c.near), c.seconds, 1e-6)
            << c.stamp << " near " << c.near;
}

}  // namespace
}  // namespace rurov::media
