/*
 * Turns an analysed media description into the choices the browser shows: a label, a size or
 * bitrate detail and a list of output formats for each variant. `build_choices` makes the list,
 * and `format_offered` later judges a requested format by the same `formats_for` rules, so both
 * agree as long as they get the same FFmpeg flag. The functions keep no state between calls.
 */
#include "rurov/app/bridge_choices.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace rurov::app {

namespace {

namespace msg = protocol::msg;
using core::Container;
using core::VariantKind;

std::string container_name(Container c) {
    switch (c) {
        case Container::mp4:
            return "MP4";
        case Container::mkv:
            return "MKV";
        case Container::webm:
            return "WebM";
        case Container::mov:
            return "MOV";
        case Container::mp3:
            return "MP3";
        case Container::m4a:
            return "M4A";
        case Container::wav:
            return "WAV";
        case Container::ts:
            return "TS";
        case Container::unknown:
            return "видео";
    }
    // Reached only by a value outside the enumerators; having no `default` lets the compiler warn
    // when a new container is not handled.
    return "видео";
}

// With a point whatever the process locale is (GTK sets the user's).
std::string fixed(double value, int digits) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, digits);
    // to_chars writes no terminating zero, so the text must end at `r.ptr`.
    return std::string(buf, r.ptr);
}

const protocol::FormatChoice kMp4Choice{"mp4", "MP4"};
const protocol::FormatChoice kMp3Choice{"mp3", "MP3 - только звук"};

// An empty result means the variant cannot be saved in any format without FFmpeg.
std::vector<protocol::FormatChoice> formats_for(const core::MediaInfo& info,
                                                const core::MediaVariant& v, bool ffmpeg) {
    const auto original = format_label(v);
    if (v.kind == VariantKind::audio_only) {
        if (ffmpeg)
            return {original, kMp3Choice};
        return {original};
    }
    // A video-only variant keeps its original format when no separate audio track is known and the
    // provider is not "ytdlp", since there is nothing to join.
    if (!ffmpeg) {
        // Video without sound cannot be joined with its audio without FFmpeg.
        if (v.kind == VariantKind::video_only &&
            (!info.audio_tracks.empty() || info.provider == "ytdlp"))
            return {};
        return {original};
    }
    // The original is already MP4 here, so listing the MP4 choice too would show the same label
    // twice.
    if (v.container == Container::mp4)
        return {original, kMp3Choice};
    if (v.container == Container::ts)
        return {kMp4Choice, original, kMp3Choice};
    return {original, kMp4Choice, kMp3Choice};
}

}  // namespace

// Picks the nearest usual height, after allowing for cropped and upright pictures. 1920x800 gives
// max(800, 1920 * 9 / 16 = 1080), so it is called 1080; 1080x1920 gives 1080 too. Sizes beyond the
// table end at 2160.
std::uint32_t standard_height(const core::Resolution& r) {
    static constexpr std::array<std::uint32_t, 8> kHeights = {144, 240,  360,  480,
                                                              720, 1080, 1440, 2160};
    // Widened to 64 bits so that the multiplication by 9 cannot overflow.
    const std::uint64_t w = r.width;
    const std::uint64_t h = r.height;
    const std::uint64_t d = std::max(std::min(w, h), std::max(w, h) * 9 / 16);
    std::uint32_t best = kHeights[0];
    std::uint64_t best_diff = d > best ? d - best : best - d;
    for (std::uint32_t height : kHeights) {
        const std::uint64_t diff = d > height ? d - height : height - d;
        // Strictly less, so a tie stays with the smaller height: 192 lies 48 from both 144 and 240
        // and becomes 144.
        if (diff < best_diff) {
            best = height;
            best_diff = diff;
        }
    }
    return best;
}

std::string choice_label(const core::MediaVariant& v) {
    if (v.kind == VariantKind::audio_only)
        return "Только звук";
    if (v.resolution)
        return std::to_string(standard_height(*v.resolution)) + "p";
    return container_name(v.container);
}

std::optional<std::string> choice_detail(const core::MediaVariant& v) {
    constexpr double kMib = 1'048'576.0;
    constexpr std::uint64_t kGib = 1'073'741'824;
    // A known size wins over the bitrate. 300000 bytes would round to zero, so it is raised to "≈
    // 1 МБ"; 1610612736 bytes become "≈ 1.5 ГБ".
    if (v.size_bytes) {
        const auto x = static_cast<double>(*v.size_bytes);
        if (*v.size_bytes < kGib)
            return "≈ " + fixed(std::max(x / kMib, 1.0), 0) + " МБ";
        return "≈ " + fixed(x / static_cast<double>(kGib), 1) + " ГБ";
    }
    // Bitrates are divided by a decimal million, unlike the binary units above: 2500000 shows as
    // "2.5 Мбит/с".
    if (v.bitrate)
        return fixed(static_cast<double>(*v.bitrate) / 1'000'000.0, 1) + " Мбит/с";
    return std::nullopt;
}

protocol::FormatChoice format_label(const core::MediaVariant& v) {
    // Sound alone in an MP4 container gets the longer text below, so that plain "MP4" is used only
    // for video.
    if (v.container == Container::mp4 && v.kind != VariantKind::audio_only)
        return {"original", "MP4"};
    return {"original", "Как в источнике (" + container_name(v.container) + ")"};
}

bool format_offered(const core::MediaInfo& info, std::string_view variant_id,
                    std::string_view format, bool ffmpeg_available) {
    for (const auto& v : info.variants) {
        if (v.id != variant_id)
            continue;
        const auto formats = formats_for(info, v, ffmpeg_available);
        return std::ranges::any_of(formats,
                                   [&](const protocol::FormatChoice& f) { return f.id == format; });
    }
    // An id that matches no variant is not refused here: the answer concerns formats only.
    return true;
}

msg::Choices build_choices(const core::MediaInfo& info, bool ffmpeg_available) {
    msg::Choices out;
    out.title = info.title;
    for (const auto& v : info.variants) {
        // A variant with an empty format list is still sent, so the list matches `info.variants`
        // in number and order.
        out.variants.push_back(protocol::Choice{v.id, choice_label(v), choice_detail(v),
                                                formats_for(info, v, ffmpeg_available)});
    }
    return out;
}

std::optional<core::OutputFormat> parse_output_format(std::string_view name) {
    auto f = core::output_format_from_name(name);
    if (!f)
        return std::nullopt;
    return *f;
}

}  // namespace rurov::app
