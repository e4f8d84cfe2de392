/*
 * Turns the description of a found media item into JSON and back. The writers append to a
 * json::Writer; the readers return either the value or the error that json::read_struct or
 * json::read_tagged reported, passed up unchanged. Both directions share the name tables at the
 * top, whose positions are the enumerator values. The readers list their fields in the order in
 * which the writers emit the keys, which matters because a variant may also come in positional
 * form. Titles are shortened on reading, not on writing.
 */
#include "rurov/core/media.hpp"

#include <cmath>
#include <span>

#include "model_json.hpp"
#include "rurov/base/text.hpp"

namespace rurov::core {

namespace {

// This table and the next two follow the order of their enumerations: json_name uses the
// enumerator as the index, and detail::read_enum_as casts the found index back. VariantKind value
// 1 is thus written as "videoOnly" and read back as 1. A new enumerator needs its name at the same
// position, or names and values drift apart.
constexpr std::string_view kVariantKindNames[] = {"videoAudio", "videoOnly", "audioOnly"};
constexpr std::string_view kContainerNames[] = {"mp4", "mkv", "webm", "mov",    "mp3",
                                                "m4a", "wav", "ts",   "unknown"};
constexpr std::string_view kDrmNames[] = {"widevine", "playReady", "fairPlay", "unknown"};
// Parallel to kDrmNames, but for showing to people: nothing here reads these spellings back.
constexpr std::string_view kDrmDisplay[] = {"Widevine", "PlayReady", "FairPlay", "Unknown"};
// The position is the case number in read_protection: 0 clear, 1 aes128, 2 drm. write_protection
// spells the same three words as literals, so a change here has to be made there too.
constexpr std::string_view kProtectionCases[] = {"clear", "aes128", "drm"};

json::Result<Resolution> read_resolution(const json::Value& v, const json::Context& cx) {
    Resolution r;
    auto st = json::read_struct(v, cx, "struct Resolution",
                                {json::field("width", r.width), json::field("height", r.height)});
    if (!st)
        return rurov::fail(std::move(st.error()));
    return r;
}

// A double read back from null is absent; so is one that was not finite when
// written (it was written as null).
json::Result<std::optional<double>> read_duration(const json::Value& v, const json::Context& cx) {
    return json::read_optional<double>(v, cx, json::read_f64);
}

json::Result<MediaVariant> read_variant(const json::Value& v, const json::Context& cx) {
    MediaVariant m;
    const json::Field fields[] = {
        json::field("id", m.id),
        json::field("kind", m.kind, read_variant_kind),
        json::field("container", m.container, read_container),
        json::optional_field("resolution", m.resolution, read_resolution),
        json::field("bitrate", m.bitrate),
        json::field("sizeBytes", m.size_bytes),
        json::field("codecs", m.codecs),
        json::optional_field("protection", m.protection, read_protection),
    };
    // The variant's own protection is written only when known and only by
    // key: the positional form keeps its seven fields.
    std::span<const json::Field> read = fields;
    // The cut works only while protection stays last in fields: a non-object is read with the
    // first 7 of the 8 entries. Another key-only field has to go after those seven, and the count
    // cut here grows with it.
    if (!v.as_object())
        read = read.first(read.size() - 1);
    auto st = json::read_struct(v, cx, "struct MediaVariant", read);
    if (!st)
        return rurov::fail(std::move(st.error()));
    return m;
}

json::Result<AudioTrack> read_audio_track(const json::Value& v, const json::Context& cx) {
    AudioTrack t;
    auto st = json::read_struct(v, cx, "struct AudioTrack",
                                {json::field("id", t.id), json::field("language", t.language),
                                 json::field("label", t.label), json::field("codecs", t.codecs)});
    if (!st)
        return rurov::fail(std::move(st.error()));
    return t;
}

// drm_system() is dereferenced only after the clear and AES-128 cases are ruled out. The result is
// {"type":"clear"} or, with DRM, {"type":"drm","system":"widevine"}, the form that read_protection
// takes apart again.
void write_protection(json::Writer& w, const Protection& p) {
    w.begin_object().key("type");
    if (p.is_clear()) {
        w.string("clear");
    } else if (p.is_aes128()) {
        w.string("aes128");
    } else {
        w.string("drm").key("system").string(json_name(*p.drm_system()));
    }
    w.end_object();
}

void write_variant(json::Writer& w, const MediaVariant& m) {
    w.begin_object();
    w.key("id").string(m.id);
    w.key("kind").string(json_name(m.kind));
    w.key("container").string(json_name(m.container));
    w.key("resolution");
    // A missing resolution is written as null under its key, unlike a missing protection below,
    // whose key is left out.
    if (m.resolution) {
        w.begin_object()
            .key("width")
            .u64(m.resolution->width)
            .key("height")
            .u64(m.resolution->height)
            .end_object();
    } else {
        w.null();
    }
    w.key("bitrate").optional_u64(m.bitrate);
    w.key("sizeBytes").optional_u64(m.size_bytes);
    w.key("codecs").optional_string(m.codecs);
    if (m.protection) {
        w.key("protection");
        write_protection(w, *m.protection);
    }
    w.end_object();
}

void write_audio_track(json::Writer& w, const AudioTrack& t) {
    w.begin_object();
    w.key("id").string(t.id);
    w.key("language").optional_string(t.language);
    w.key("label").optional_string(t.label);
    w.key("codecs").optional_string(t.codecs);
    w.end_object();
}

}  // namespace

// The cast is an unchecked index, so the value must be an enumerator that has an entry in the
// table; the same goes for the lookups below.
std::string_view json_name(VariantKind kind) {
    return kVariantKindNames[static_cast<std::size_t>(kind)];
}
std::string_view json_name(Container container) {
    return kContainerNames[static_cast<std::size_t>(container)];
}
std::string_view json_name(DrmSystem system) {
    return kDrmNames[static_cast<std::size_t>(system)];
}
std::string_view display_name(DrmSystem system) {
    return kDrmDisplay[static_cast<std::size_t>(system)];
}

json::Result<VariantKind> read_variant_kind(const json::Value& v, const json::Context& cx) {
    return detail::read_enum_as<VariantKind>(v, cx, kVariantKindNames);
}
json::Result<Container> read_container(const json::Value& v, const json::Context& cx) {
    return detail::read_enum_as<Container>(v, cx, kContainerNames);
}
json::Result<DrmSystem> read_drm_system(const json::Value& v, const json::Context& cx) {
    return detail::read_enum_as<DrmSystem>(v, cx, kDrmNames);
}

json::Result<Protection> read_protection(const json::Value& v, const json::Context& cx) {
    Protection out;
    auto st = json::read_tagged(
        v, cx, "internally tagged enum Protection", "type", kProtectionCases,
        [&](std::size_t index, const json::Value& rest, const json::Context& c) -> json::Status {
            // The first two cases carry no data, so rest is not looked at. Index 2 leaves the
            // switch to read the system, and out is set only after that read succeeds.
            switch (index) {
                case 0:
                    out = Protection::Clear{};
                    return {};
                case 1:
                    out = Protection::Aes128{};
                    return {};
                default:
                    break;
            }
            Protection::Drm drm;
            auto s = json::read_struct(rest, c, "struct variant Protection::Drm",
                                       {json::field("system", drm.system, read_drm_system)});
            if (!s)
                return s;
            out = drm;
            return {};
        });
    if (!st)
        return rurov::fail(std::move(st.error()));
    return out;
}

// Writes into the caller's writer, so the object can also be nested in a larger document.
void write_media_info(json::Writer& w, const MediaInfo& info) {
    w.begin_object();
    w.key("provider").string(info.provider);
    w.key("sourceUrl").string(info.source_url);
    w.key("title").optional_string(info.title);
    w.key("durationSecs").optional_f64(info.duration_secs);
    w.key("thumbnailUrl").optional_string(info.thumbnail_url);
    w.key("protection");
    write_protection(w, info.protection);
    w.key("variants").begin_array();
    for (const auto& m : info.variants)
        write_variant(w, m);
    w.end_array();
    w.key("audioTracks").begin_array();
    for (const auto& t : info.audio_tracks)
        write_audio_track(w, t);
    w.end_array();
    w.end_object();
}

void cut_title(std::string& title) {
    // Below the limit in bytes, it is below it in code points as well.
    if (title.size() <= kMaxTitleCodePoints)
        return;
    // The prefix is measured in bytes and the string cut in place, so no code point is split. With
    // a limit of N, a title of N two-byte letters gets past the check above at 2N bytes, yet keeps
    // its full length.
    title.resize(text::first_code_points(title, kMaxTitleCodePoints).size());
}

void cut_title(std::optional<std::string>& title) {
    if (title)
        cut_title(*title);
}

std::string write_media_info(const MediaInfo& info) {
    json::Writer w;
    write_media_info(w, info);
    // take() consumes the writer, hence the move; the writer is not used afterwards.
    return std::move(w).take();
}

json::Result<MediaInfo> read_media_info(const json::Value& v, const json::Context& cx) {
    MediaInfo info;
    auto st = json::read_struct(
        v, cx, "struct MediaInfo",
        {json::field("provider", info.provider), json::field("sourceUrl", info.source_url),
         json::field("title", info.title),
         json::field("durationSecs", info.duration_secs, read_duration),
         json::field("thumbnailUrl", info.thumbnail_url),
         json::field("protection", info.protection, read_protection),
         json::field("variants", info.variants,
                     [](const json::Value& x, const json::Context& c) {
                         return json::read_vector<MediaVariant>(x, c, read_variant);
                     }),
         json::field("audioTracks", info.audio_tracks,
                     [](const json::Value& x, const json::Context& c) {
                         return json::read_vector<AudioTrack>(x, c, read_audio_track);
                     })});
    if (!st)
        return rurov::fail(std::move(st.error()));
    // Done after the read, so a title stored longer than the limit comes back cut, whatever wrote
    // it.
    cut_title(info.title);
    return info;
}

}  // namespace rurov::core
