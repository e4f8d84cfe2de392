// rurov-dev mpd <file> <base-url>: what the DASH reader makes of a manifest
// file read as if fetched from <base-url>, and for each representation its
// expanded segments (absolute addresses and byte ranges), as JSON. A manifest
// that does not read prints {"error": ...} and exits 1; a representation that
// does not expand carries its own "error" instead of "segments".
#include <cstdio>
#include <string>

#include "command.hpp"
#include "input_file.hpp"
#include "rurov/base/json.hpp"
#include "rurov/base/url.hpp"
#include "rurov/core/errors.hpp"
#include "rurov/core/media.hpp"
#include "rurov/providers/dash_manifest.hpp"
#include "rurov/providers/dash_segments.hpp"

namespace rurov::dev {
namespace {

using providers::ContentKind;

// The switch has no default, which lets a compiler warn when a new kind is not handled. The return
// after it serves the unknown kind.
std::string_view kind_name(ContentKind kind) {
    switch (kind) {
        case ContentKind::video:
            return "video";
        case ContentKind::audio:
            return "audio";
        case ContentKind::text:
            return "text";
        case ContentKind::unknown:
            break;
    }
    return "unknown";
}

// Writes only a value, so the caller must have written the key just before. The range is a start
// and a length, not a start and an end: bytes 100 to 199 come out as offset 100, length 100.
void write_range(json::Writer& w, const std::optional<providers::ByteRange>& r) {
    if (!r) {
        w.null();
        return;
    }
    w.begin_object().key("offset").u64(r->offset).key("length").u64(r->length).end_object();
}

// Writes the object for the "segments" key that the caller has just written. "init" is present
// even without an init segment, as null, and an empty list gives an empty "media" array.
void write_segments(json::Writer& w, const providers::DashSegments& s) {
    w.begin_object().key("init");
    if (s.init) {
        w.begin_object().key("url").string(s.init->url.href()).key("range");
        write_range(w, s.init->range);
        w.end_object();
    } else {
        w.null();
    }
    w.key("media").begin_array();
    // Address and range are asked for separately by position, so both calls must use the same
    // index.
    for (std::size_t i = 0; i < s.media_segments.size(); ++i) {
        w.begin_object().key("url").string(s.media_segments.href(i)).key("range");
        write_range(w, s.media_segments.range(i));
        w.end_object();
    }
    w.end_array().end_object();
}

// Names the way a representation describes its segments. Any alternative other than a template or
// a list is reported as "none".
std::string_view source_name(const providers::SegmentSource& source) {
    if (std::holds_alternative<providers::XTemplate>(source))
        return "template";
    if (std::holds_alternative<providers::XList>(source))
        return "list";
    return "none";
}

// Returns 2 when the input cannot be had, 1 when the manifest does not parse, and 0 otherwise,
// even if single representations fail to expand.
int run(std::span<char* const> args) {
    auto input = read_fetched_file(args, "rurov-dev mpd <file> <base-url>");
    if (!input)
        return 2;

    json::Writer w;
    auto manifest = providers::parse_mpd(input->base, input->text);
    if (!manifest) {
        // Nothing has been written yet at this point, so the error object is the whole output.
        w.begin_object()
            .key("error")
            .value(core::provider_error_value(manifest.error()))
            .end_object();
        std::puts(w.text().c_str());
        return 1;
    }
    w.begin_object().key("durationSecs").optional_f64(manifest->duration_secs).key("drm");
    if (manifest->drm) {
        w.string(core::json_name(*manifest->drm));
    } else {
        w.null();
    }
    w.key("representations").begin_array();
    for (const auto& r : manifest->representations) {
        // The object stays open after these keys, because its last key depends on whether the
        // segments expand; it is closed at the end of the loop body.
        w.begin_object()
            .key("id")
            .string(r.id)
            .key("key")
            .string(r.key)
            .key("kind")
            .string(kind_name(r.kind))
            .key("bandwidth")
            .u64(r.bandwidth)
            .key("width")
            .optional_u32(r.width)
            .key("height")
            .optional_u32(r.height)
            .key("codecs")
            .optional_string(r.codecs)
            .key("mimeType")
            .optional_string(r.mime_type)
            .key("lang")
            .optional_string(r.lang)
            .key("baseUrl")
            .string(r.base_url.href())
            .key("hasBaseUrl")
            .boolean(r.has_base_url)
            .key("segmentSource")
            .string(source_name(r.segments));
        // Looked up by key and not by id: DASH requires ids to be unique only within one period,
        // so an id alone could be ambiguous.
        auto segments = providers::expand_segments(*manifest, r.key);
        if (segments) {
            w.key("segments");
            write_segments(w, *segments);
        } else {
            // A failure is recorded in this representation alone, and the loop goes on with the
            // next.
            w.key("error").value(core::provider_error_value(segments.error()));
        }
        w.end_object();
    }
    w.end_array().end_object();
    std::puts(w.text().c_str());
    return 0;
}

}  // namespace

RUROV_DEV_COMMAND(
    "mpd",
    "mpd <file> <base-url>   print a DASH manifest as read, with every representation's segments",
    run);

}  // namespace rurov::dev
