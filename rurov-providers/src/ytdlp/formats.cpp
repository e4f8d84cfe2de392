/*
 * Reads yt-dlp's JSON description of a video and turns its formats into variants and audio tracks.
 * parse_yt_info fills a YtInfo from the text; build_ytdlp_media takes a format list, drops the
 * unusable and DRM-flagged entries, splits the rest into video and audio, sorts both best first
 * and converts what remains with format_to_variant. One rule runs through the code: a codec of
 * "none" means the stream is missing, while an absent codec means it is unknown and is treated as
 * present.
 */
#include "rurov/providers/ytdlp_formats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "json_helpers.hpp"
#include "rurov/base/text.hpp"

namespace rurov::providers {
namespace {

constexpr std::string_view kNone = "none";

// 2^64: the first double beyond the unsigned 64-bit range.
constexpr double kU64Limit = 18446744073709551616.0;

// Needs a value that is neither negative nor NaN, for which the cast would be undefined; the
// callers test for > 0 first, and that test also fails for NaN. Values from 2^64 up, infinity
// included, give the largest integer.
std::uint64_t saturate_u64(double value) {
    if (value >= kU64Limit)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

bool is_none(const std::optional<std::string>& codec) {
    return codec && *codec == kNone;
}

// A codec name worth showing: present, not empty and not "none".
const std::string* real_codec(const std::optional<std::string>& codec) {
    if (!codec || codec->empty() || *codec == kNone)
        return nullptr;
    return &*codec;
}

// An absent vcodec counts as video: yt-dlp leaves codecs out when it does not know them.
bool has_video(const YtFormat& f) {
    return !is_none(f.vcodec);
}

double audio_quality(const YtFormat& f) {
    return f.abr ? *f.abr : f.tbr ? *f.tbr : 0.0;
}

// Only a JSON true counts as protected; a value of another type, such as a string, does not.
bool is_drm_flagged(const YtFormat& f) {
    if (!f.has_drm)
        return false;
    const bool* b = f.has_drm->as_bool();
    return b != nullptr && *b;
}

using text::ascii_lower;

json::Status read_format(const json::Value& v, const json::Context& cx, YtFormat& f) {
    return json::read_struct(
        v, cx, "struct YtFormat",
        {
            json::field("format_id", f.format_id),
            json::field("ext", f.ext, parse_json_opt_string),
            json::field("vcodec", f.vcodec, parse_json_opt_string),
            json::field("acodec", f.acodec, parse_json_opt_string),
            json::field("width", f.width),
            json::field("height", f.height),
            json::field("tbr", f.tbr, parse_json_opt_number),
            json::field("abr", f.abr, parse_json_opt_number),
            json::field("filesize", f.filesize, parse_json_opt_number),
            json::field("filesize_approx", f.filesize_approx, parse_json_opt_number),
            json::field("protocol", f.protocol, parse_json_opt_string),
            json::field("has_drm", f.has_drm, parse_json_opt_flag),
            json::field("language", f.language, parse_json_opt_string),
            json::field("format_note", f.format_note, parse_json_opt_string),
        });
}

json::Result<YtFormat> read_format_value(const json::Value& v, const json::Context& cx) {
    YtFormat f;
    if (auto st = read_format(v, cx, f); !st)
        return fail(std::move(st.error()));
    return f;
}

json::Status read_info(const json::Value& v, const json::Context& cx, YtInfo& info) {
    // `formats` may be missing (an empty list) but not null: it is not optional
    // in the record, so a null reaches the list reader and is refused there.
    json::Field formats =
        json::field("formats", info.formats, [](const json::Value& fv, const json::Context& fcx) {
            return json::read_vector<YtFormat>(fv, fcx, read_format_value);
        });
    // Must be set before `formats` is moved into the array below.
    formats.required = false;
    const json::Field fields[] = {
        json::field("id", info.id, parse_json_opt_string),
        json::field("_type", info.type, parse_json_opt_string),
        json::field("title", info.title, parse_json_opt_string),
        json::field("duration", info.duration, parse_json_opt_number),
        json::field("thumbnail", info.thumbnail, parse_json_opt_string),
        std::move(formats),
    };
    constexpr std::string_view kExpecting = "struct YtInfo";
    // The positional form may leave off `formats`, its last value.
    const auto* items = v.as_array();
    // There are six fields, so an array of five values is read against the first five and the
    // format list stays empty. This works only while `formats` is the last field.
    if (items != nullptr && items->size() == std::size(fields) - 1) {
        return json::read_struct(v, cx, kExpecting,
                                 std::span<const json::Field>(fields, std::size(fields) - 1));
    }
    return json::read_struct(v, cx, kExpecting, fields);
}

}  // namespace

Result<YtInfo, json::Error> parse_yt_info(std::string_view text) {
    return json::read_text<YtInfo>(
        text,
        [](const json::Value& v, const json::Context& cx) -> json::Result<YtInfo> {
            YtInfo info;
            if (auto st = read_info(v, cx, info); !st)
                return fail(std::move(st.error()));
            return info;
        },
        kYtdlpJson);
}

// Rejects entries with nothing to play: mhtml pages, storyboards (the note is matched in any
// letter case) and formats where both codecs are "none". A format with both codecs absent is kept.
bool is_usable_format(const YtFormat& f) {
    if (f.ext && *f.ext == "mhtml")
        return false;
    if (f.format_note && ascii_lower(*f.format_note).find("storyboard") != std::string::npos)
        return false;
    if (is_none(f.vcodec) && is_none(f.acodec))
        return false;
    return true;
}

core::Container container_from_ext(const std::optional<std::string>& ext) {
    if (!ext)
        return core::Container::unknown;
    const std::string e = ascii_lower(*ext);
    if (e == "mp4" || e == "m4v")
        return core::Container::mp4;
    if (e == "mkv")
        return core::Container::mkv;
    if (e == "webm")
        return core::Container::webm;
    if (e == "mov")
        return core::Container::mov;
    if (e == "mp3")
        return core::Container::mp3;
    if (e == "m4a")
        return core::Container::m4a;
    if (e == "wav")
        return core::Container::wav;
    if (e == "ts")
        return core::Container::ts;
    return core::Container::unknown;
}

// The kind follows from which codec is "none"; with both absent the format counts as video with
// audio. Both being "none" would come out as audio only, but build_ytdlp_media filters such
// formats out beforehand.
core::MediaVariant format_to_variant(const YtFormat& f) {
    core::MediaVariant v;
    v.id = f.format_id;
    if (is_none(f.vcodec)) {
        v.kind = core::VariantKind::audio_only;
    } else if (is_none(f.acodec)) {
        v.kind = core::VariantKind::video_only;
    } else {
        v.kind = core::VariantKind::video_audio;
    }
    v.container = container_from_ext(f.ext);
    // A resolution needs both sides, and an audio format gets none even if it states a size.
    if (f.width && f.height && has_video(f))
        v.resolution = core::Resolution{*f.width, *f.height};
    // yt-dlp gives kilobits per second and the variant holds bits: 1234.5678 becomes 1234568.
    if (f.tbr && *f.tbr > 0)
        v.bitrate = saturate_u64(std::round(*f.tbr * 1000.0));
    // The exact size is preferred to the estimate, and a fraction of a byte is cut off: 1048576.9
    // gives 1048576.
    const std::optional<double>& size = f.filesize ? f.filesize : f.filesize_approx;
    if (size && *size > 0)
        v.size_bytes = saturate_u64(std::trunc(*size));
    const std::string* video = real_codec(f.vcodec);
    const std::string* audio = real_codec(f.acodec);
    // Only names worth showing are joined: "avc1" with "mp4a" gives "avc1, mp4a", and "avc1" with
    // "none" gives "avc1".
    if (video && audio) {
        v.codecs = *video + ", " + *audio;
    } else if (video) {
        v.codecs = *video;
    } else if (audio) {
        v.codecs = *audio;
    }
    return v;
}

YtdlpMedia build_ytdlp_media(const std::vector<YtFormat>& formats) {
    YtdlpMedia out;

    // These lists hold pointers into `formats`, which is not changed here, so they stay valid
    // through sorting and grouping.
    std::vector<const YtFormat*> usable;
    for (const auto& f : formats) {
        if (is_usable_format(f))
            usable.push_back(&f);
    }
    std::vector<const YtFormat*> clear;
    for (const auto* f : usable) {
        if (!is_drm_flagged(*f))
            clear.push_back(f);
    }
    // True only when something was usable and all of it was flagged; an empty list or one of
    // storyboards alone gives false.
    out.drm_only = !usable.empty() && clear.empty();

    std::vector<const YtFormat*> video;
    for (const auto* f : clear) {
        if (has_video(*f))
            video.push_back(f);
    }
    // Tallest first, then highest bitrate; an absent value counts as 0 and sinks. 720 at 2500,
    // 1080 at 3000 and 1080 at 5000 come out as 1080/5000, 1080/3000, 720/2500. Full ties keep
    // yt-dlp's order.
    std::ranges::stable_sort(video, [](const YtFormat* a, const YtFormat* b) {
        const auto ha = a->height.value_or(0);
        const auto hb = b->height.value_or(0);
        if (ha != hb)
            return ha > hb;
        return a->tbr.value_or(0.0) > b->tbr.value_or(0.0);
    });

    // One group per language (absent is a language of its own); a later format
    // of at least the same quality replaces the group's best one.
    struct Group {
        const std::optional<std::string>* language;
        const YtFormat* best;
    };
    std::vector<Group> groups;
    for (const auto* f : clear) {
        // The exact opposite of has_video, so each clear format lands in either the video list or
        // a language group, never in both.
        if (!is_none(f->vcodec))
            continue;
        auto it = std::ranges::find_if(groups,
                                       [&](const Group& g) { return *g.language == f->language; });
        if (it == groups.end()) {
            // With "en" at 64, no language at 96 and "en" at 128, two groups result: "en" holding
            // the 128 format and the absent language holding the 96 one. The sort below then puts
            // "en" first.
            groups.push_back(Group{&f->language, f});
        } else if (audio_quality(*f) >= audio_quality(*it->best)) {
            it->best = f;
        }
    }
    std::ranges::stable_sort(groups, [](const Group& a, const Group& b) {
        return audio_quality(*a.best) > audio_quality(*b.best);
    });

    out.variants.reserve(video.size() + groups.size());
    for (const auto* f : video)
        out.variants.push_back(format_to_variant(*f));
    out.audio_tracks.reserve(groups.size());
    for (const auto& g : groups) {
        core::AudioTrack track;
        track.id = g.best->format_id;
        track.language = *g.language;
        track.label = g.best->format_note;
        if (const std::string* codec = real_codec(g.best->acodec))
            track.codecs = *codec;
        out.audio_tracks.push_back(std::move(track));
        // The best audio format of a language is listed twice, as a track and as a variant after
        // all the video ones. Both carry the same format_id, so one can be found from the other.
        out.variants.push_back(format_to_variant(*g.best));
    }
    return out;
}

}  // namespace rurov::providers
