/*
 * Pins how media variants turn into the choices a user sees: a label, a detail line and an ordered
 * list of output formats. The tests run tables of inputs through the functions and compare whole
 * strings and lists, so a changed word or a changed order fails here. The last test covers the way
 * back, from a format name to its enum value.
 */
#include "rurov/app/bridge_choices.hpp"

#include <gtest/gtest.h>

namespace rurov::app {
namespace {

using core::Container;
using core::MediaVariant;
using core::VariantKind;

// Sets only an id and a resolution; kind and container keep their defaults, which the label cases
// rely on.
MediaVariant video(std::uint32_t w, std::uint32_t h) {
    MediaVariant v;
    v.id = "v";
    v.resolution = core::Resolution{w, h};
    return v;
}

TEST(BridgeChoices, Labels) {
    struct Case {
        MediaVariant variant;
        const char* label;
    };
    // Keeps its 1920x1080 resolution on purpose: the kind must win over the picture size in the
    // label.
    MediaVariant audio = video(1920, 1080);
    audio.kind = VariantKind::audio_only;
    // Has no resolution, so the label falls back to the container name; the next variant lacks
    // both and gets the generic word.
    MediaVariant webm;
    webm.container = Container::webm;
    MediaVariant unknown;
    // Labels are steps of a ladder, not raw heights. A portrait 1080x1920 counts like its
    // landscape twin, and wide pictures are named by their width: 1920x800 is 1080p because 1920 *
    // 9 / 16 = 1080, and 1280x534 is 720p. Sizes between steps go down (300x300 to 240p), while
    // 0x0 and 7680x4320 stop at the ends, 144p and 2160p.
    const std::vector<Case> cases = {
        {video(1920, 1080), "1080p"}, {video(1080, 1920), "1080p"}, {video(1280, 534), "720p"},
        {video(1920, 800), "1080p"},  {video(300, 300), "240p"},    {video(7680, 4320), "2160p"},
        {video(0, 0), "144p"},        {audio, "Только звук"},       {webm, "WebM"},
        {unknown, "видео"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choice_label(c.variant), c.label);
}

TEST(BridgeChoices, Details) {
    struct Case {
        std::optional<std::uint64_t> size;
        std::optional<std::uint64_t> bitrate;
        std::optional<std::string> detail;
    };
    // Units are binary: 52428800 / 1048576 = 50. One byte below 1073741824 still shows as 1024 МБ,
    // and the next byte switches to ГБ. A size of 0 shows as 1 МБ. A known size wins over the
    // bitrate, which is used only when there is no size; with neither there is no detail at all.
    const std::vector<Case> cases = {
        {0, std::nullopt, "≈ 1 МБ"},
        {52'428'800, std::nullopt, "≈ 50 МБ"},
        {1'073'741'823, std::nullopt, "≈ 1024 МБ"},
        {1'073'741'824, std::nullopt, "≈ 1.0 ГБ"},
        {1'610'612'736, 5'000'000, "≈ 1.5 ГБ"},
        {std::nullopt, 2'500'000, "2.5 Мбит/с"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        MediaVariant v;
        v.size_bytes = c.size;
        v.bitrate = c.bitrate;
        EXPECT_EQ(choice_detail(v), c.detail);
    }
}

TEST(BridgeChoices, Formats) {
    using F = protocol::FormatChoice;
    const F mp4{"mp4", "MP4"};
    const F mp3{"mp3", "MP3 - только звук"};
    struct Case {
        const char* name;
        VariantKind kind;
        Container container;
        bool audio_tracks;
        std::string provider;
        bool ffmpeg;
        std::vector<F> formats;
    };
    // Order matters, since whole lists are compared: for ts the mp4 entry comes before the
    // original, for mkv after it. An mp4 source gets no separate mp4 entry, its original being
    // labelled MP4 already. In these cases mp4 and mp3 conversions appear only with ffmpeg.
    const std::vector<Case> cases = {
        {"mp4 with ffmpeg",
         VariantKind::video_audio,
         Container::mp4,
         false,
         "http",
         true,
         {F{"original", "MP4"}, mp3}},
        {"mp4 without",
         VariantKind::video_audio,
         Container::mp4,
         false,
         "http",
         false,
         {F{"original", "MP4"}}},
        {"ts with ffmpeg",
         VariantKind::video_audio,
         Container::ts,
         false,
         "hls",
         true,
         {mp4, F{"original", "Как в источнике (TS)"}, mp3}},
        {"mkv with ffmpeg",
         VariantKind::video_audio,
         Container::mkv,
         false,
         "http",
         true,
         {F{"original", "Как в источнике (MKV)"}, mp4, mp3}},
        {"video only, audio tracks, no ffmpeg",
         VariantKind::video_only,
         Container::webm,
         true,
         "dash",
         false,
         {}},
        {"video only, ytdlp, no ffmpeg",
         VariantKind::video_only,
         Container::webm,
         false,
         "ytdlp",
         false,
         {}},
        {"video only, nothing else, no ffmpeg",
         VariantKind::video_only,
         Container::webm,
         false,
         "dash",
         false,
         {F{"original", "Как в источнике (WebM)"}}},
        {"audio m4a with ffmpeg",
         VariantKind::audio_only,
         Container::m4a,
         false,
         "hls",
         true,
         {F{"original", "Как в источнике (M4A)"}, mp3}},
        {"audio mp4",
         VariantKind::audio_only,
         Container::mp4,
         false,
         "hls",
         false,
         {F{"original", "Как в источнике (MP4)"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::MediaInfo info;
        info.provider = c.provider;
        info.title = "t";
        // One separate track is enough to empty the list for a video-only variant without ffmpeg;
        // the same dash variant with no tracks keeps its original.
        if (c.audio_tracks)
            info.audio_tracks.push_back(core::AudioTrack{"a", {}, {}, {}});
        MediaVariant v;
        v.id = "x";
        v.kind = c.kind;
        v.container = c.container;
        info.variants = {v};
        const auto choices = build_choices(info, c.ffmpeg);
        EXPECT_EQ(choices.title, "t");
        ASSERT_EQ(choices.variants.size(), 1u);  // listed even with no formats
        EXPECT_EQ(choices.variants[0].formats, c.formats);
    }
}

TEST(BridgeChoices, ParseOutputFormat) {
    EXPECT_EQ(parse_output_format("webm"), core::OutputFormat::webm);
    EXPECT_EQ(parse_output_format("original"), core::OutputFormat::original);
    // Names match exactly: upper case, a leading space and an empty name are refused, and so is
    // ts, which is a container here but not an output format.
    for (auto bad : {"WEBM", " mp4", "", "ts"})
        EXPECT_FALSE(parse_output_format(bad)) << bad;
}

}  // namespace
}  // namespace rurov::app
