// rurov-dev playlist <file> <base-url>: what the HLS reader makes of a
// playlist file, as JSON; or the reader's error (exit 1).
#include <cstdio>
#include <sstream>
#include <string>

#include "command.hpp"
#include "input_file.hpp"
#include "rurov/base/json.hpp"
#include "rurov/base/url.hpp"
#include "rurov/providers/hls.hpp"

namespace rurov::dev {
namespace {

using providers::KeyMethod;

// These words are part of the printed JSON, so changing one changes the output. Without a default,
// a compiler can warn about a system that is not handled.
std::string_view drm_name(core::DrmSystem s) {
    switch (s) {
        case core::DrmSystem::widevine:
            return "widevine";
        case core::DrmSystem::play_ready:
            return "playReady";
        case core::DrmSystem::fair_play:
            return "fairPlay";
        case core::DrmSystem::unknown:
            break;
    }
    return "unknown";
}

// Writes a key method as an object. "method" is there for each kind, and two kinds add a key: a
// DRM method for Widevine gives {"method":"drm","system":"widevine"}, and an unrecognised one
// carries its text.
void write_method(json::Writer& w, const KeyMethod& m) {
    w.begin_object().key("method");
    // Each case has to write the value for the key opened above; a kind without a case would leave
    // "method" with no value.
    switch (m.kind) {
        case KeyMethod::Kind::none:
            w.string("none");
            break;
        case KeyMethod::Kind::aes128:
            w.string("aes128");
            break;
        case KeyMethod::Kind::sample_aes:
            w.string("sampleAes");
            break;
        case KeyMethod::Kind::drm:
            w.string("drm").key("system").string(drm_name(m.system));
            break;
        case KeyMethod::Kind::other:
            w.string("other").key("text").string(m.text);
            break;
    }
    w.end_object();
}

// Writes a value for a key that the caller has already written, null when the playlist gives no
// range.
void write_range(json::Writer& w, const std::optional<providers::HlsByteRange>& r) {
    if (!r) {
        w.null();
        return;
    }
    w.begin_object().key("offset").u64(r->offset).key("length").u64(r->length).end_object();
}

// Gives 32 lowercase digits for the 16 bytes, high half first. The byte 0xf3 gives digit 15, "f",
// then digit 3, "3"; 0x0a gives "0a", so leading zeros are kept.
std::string hex(const std::array<std::uint8_t, 16>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Writes the variants, the audio renditions and the session keys. A variant names its audio by
// group, so its "audioGroup" is to be matched with the "groupId" of the entries under "audio".
void write_master(json::Writer& w, const providers::HlsMaster& m) {
    w.begin_object().key("kind").string("master").key("variants").begin_array();
    for (const auto& v : m.variants) {
        w.begin_object()
            .key("url")
            .string(v.url.href())
            .key("bandwidth")
            .u64(v.bandwidth)
            .key("resolution");
        if (v.resolution) {
            w.begin_object()
                .key("width")
                .u64(v.resolution->width)
                .key("height")
                .u64(v.resolution->height)
                .end_object();
        } else {
            w.null();
        }
        w.key("codecs")
            .optional_string(v.codecs)
            .key("audioGroup")
            .optional_string(v.audio_group)
            .end_object();
    }
    w.end_array().key("audio").begin_array();
    // A rendition may lack an address: in HLS its sound is then carried in the variant streams
    // themselves.
    for (const auto& a : m.audio) {
        w.begin_object()
            .key("groupId")
            .string(a.group_id)
            .key("name")
            .string(a.name)
            .key("url")
            .optional_string(a.url ? std::optional(a.url->href()) : std::nullopt)
            .key("language")
            .optional_string(a.language)
            .key("default")
            .boolean(a.is_default)
            .end_object();
    }
    w.end_array().key("sessionKeys").begin_array();
    for (const auto& k : m.session_keys)
        write_method(w, k);
    w.end_array().end_object();
}

// Writes the playlist's own properties first, then one object per segment, with absent parts
// written as null so that each segment has the same keys.
void write_media(json::Writer& w, const providers::HlsMedia& m) {
    double duration = 0;
    // The total is the sum over the segments: 6, 6 and 2.5 seconds give 14.5, and a playlist
    // without segments gives 0.
    for (const auto& s : m.segments)
        duration += s.duration;
    w.begin_object()
        .key("kind")
        .string("media")
        .key("endList")
        .boolean(m.end_list)
        .key("duration")
        .f64(duration);
    w.key("keys").begin_array();
    // These are the key methods of the playlist as a whole; the key that applies to one segment is
    // written with that segment below.
    for (const auto& k : m.keys)
        write_method(w, k);
    w.end_array().key("segments").begin_array();
    for (const auto& s : m.segments) {
        w.begin_object()
            .key("url")
            .string(s.url.href())
            .key("duration")
            .f64(s.duration)
            .key("sequence")
            .u64(s.sequence);
        w.key("byteRange");
        write_range(w, s.byte_range);
        w.key("key");
        // Only the address and the initialisation vector are written here, the vector as hex text
        // because JSON has no type for raw bytes.
        if (s.key) {
            w.begin_object()
                .key("url")
                .string(s.key->url.href())
                .key("iv")
                .string(hex(s.key->iv))
                .end_object();
        } else {
            w.null();
        }
        w.key("map");
        // The init section has a byte range of its own, separate from that of the segment.
        if (s.init_section) {
            w.begin_object().key("url").string(s.init_section->url.href()).key("byteRange");
            write_range(w, s.init_section->byte_range);
            w.end_object();
        } else {
            w.null();
        }
        w.end_object();
    }
    w.end_array().end_object();
}

// Returns 2 when the input cannot be had, 1 with an error object when the playlist does not parse,
// and 0 after printing it.
int run(std::span<char* const> args) {
    auto input = read_fetched_file(args, "rurov-dev playlist <file> <base-url>");
    if (!input)
        return 2;
    auto parsed = providers::parse_playlist(input->text, input->base);
    json::Writer w;
    if (!parsed) {
        w.begin_object().key("error").string(parsed.error().text()).end_object();
        std::puts(w.text().c_str());
        return 1;
    }
    if (const auto* m = std::get_if<providers::HlsMaster>(&*parsed)) {
        write_master(w, *m);
    } else {
        // Anything that is not a master playlist is taken to be a media playlist; std::get would
        // throw if the variant held a third type.
        write_media(w, std::get<providers::HlsMedia>(*parsed));
    }
    std::puts(w.text().c_str());
    return 0;
}

}  // namespace

RUROV_DEV_COMMAND("playlist",
                  "playlist <file> <base-url>   print what the HLS reader makes of a playlist",
                  run);

}  // namespace rurov::dev
