#pragma once

// The records a DASH manifest (MPD) is read into: one record per element kind
// that the DASH provider uses, holding the manifest's values exactly as written
// (no defaults, no inheritance, no interpretation). Manifest reading
// (dash.hpp: parse_mpd) resolves inheritance and base URLs; segment expansion
// interprets templates, timelines and lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/base/result.hpp"

namespace rurov::providers {

// Element `S` of a SegmentTimeline.
struct XS {
    std::optional<std::uint64_t> t;
    std::uint64_t d = 0;  // required in the manifest
    std::optional<std::int64_t> r;

    bool operator==(const XS&) const = default;
};

// Element `SegmentTimeline`.
struct XTimeline {
    std::vector<XS> s;

    bool operator==(const XTimeline&) const = default;
};

// Element `SegmentTemplate`.
struct XTemplate {
    std::optional<std::string> media;
    std::optional<std::string> initialization;
    std::optional<std::uint64_t> start_number;
    std::optional<std::uint64_t> timescale;
    std::optional<std::uint64_t> duration;
    std::optional<std::uint64_t> presentation_time_offset;
    std::optional<XTimeline> segment_timeline;

    bool operator==(const XTemplate&) const = default;
};

// Element `Initialization` of a SegmentList.
struct XInit {
    std::optional<std::string> source_url;
    std::optional<std::string> range;

    bool operator==(const XInit&) const = default;
};

// Element `SegmentURL`.
struct XSegmentUrl {
    std::optional<std::string> media;
    std::optional<std::string> media_range;

    bool operator==(const XSegmentUrl&) const = default;
};

// Element `SegmentList`.
struct XList {
    std::optional<std::uint64_t> timescale;
    std::optional<std::uint64_t> presentation_time_offset;
    std::optional<XInit> initialization;
    std::vector<XSegmentUrl> segment_urls;

    bool operator==(const XList&) const = default;
};

// Element `SegmentBase`: only its clock is kept (its media is the whole of
// the BaseURL).
struct XBase {
    std::optional<std::uint64_t> timescale;
    std::optional<std::uint64_t> presentation_time_offset;

    bool operator==(const XBase&) const = default;
};

// Element `ContentProtection`.
struct XProtection {
    std::string scheme_id_uri;  // empty when the attribute is absent

    bool operator==(const XProtection&) const = default;
};

// Element `EssentialProperty`: a property a client must understand to use the
// element that holds it.
struct XProperty {
    std::string scheme_id_uri;  // empty when the attribute is absent

    bool operator==(const XProperty&) const = default;
};

// Element `Representation`.
struct XRep {
    std::string id;  // required in the manifest; may be empty
    std::optional<std::uint64_t> bandwidth;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> codecs;
    std::optional<std::string> mime_type;
    std::vector<std::string> base_urls;
    std::vector<XProtection> content_protections;
    std::vector<XProperty> essential_properties;
    std::optional<XTemplate> segment_template;
    std::optional<XList> segment_list;
    std::optional<XBase> segment_base;

    bool operator==(const XRep&) const = default;
};

// Element `AdaptationSet`.
struct XAdaptation {
    std::optional<std::string> id;
    std::optional<std::string> mime_type;
    std::optional<std::string> content_type;
    std::optional<std::string> lang;
    std::optional<std::string> codecs;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::vector<std::string> base_urls;
    std::vector<XProtection> content_protections;
    std::vector<XProperty> essential_properties;
    std::optional<XTemplate> segment_template;
    std::optional<XList> segment_list;
    std::optional<XBase> segment_base;
    std::vector<XRep> representations;

    bool operator==(const XAdaptation&) const = default;
};

// Element `Period`.
struct XPeriod {
    std::optional<std::string> duration;
    std::vector<std::string> base_urls;
    std::optional<XTemplate> segment_template;
    std::optional<XList> segment_list;
    std::optional<XBase> segment_base;
    std::vector<XAdaptation> adaptation_sets;

    bool operator==(const XPeriod&) const = default;
};

// The document's root element, whatever its name.
struct XMpd {
    std::optional<std::string> type;
    std::optional<std::string> media_presentation_duration;
    std::vector<std::string> base_urls;
    std::vector<XPeriod> periods;

    bool operator==(const XMpd&) const = default;
};

// Reads a whole manifest text into the record tree. Names are matched by their
// local name whatever the prefix; unknown attributes and elements are passed
// over; the first problem (malformed XML, a missing required item, a repeated
// item, a malformed number) ends the reading and its English text is returned.
// Pure function; safe to call from any thread.
[[nodiscard]] Result<XMpd, std::string> read_mpd_records(std::string_view text);

}  // namespace rurov::providers
