#pragma once

// A DASH manifest as the provider and the stream runner use it: the single
// period's representations with their inherited values, absolute base URLs,
// kinds and segment sources, plus the presentation duration and DRM system.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/base/url.hpp"
#include "rurov/core/errors.hpp"
#include "rurov/core/media.hpp"
#include "rurov/providers/dash_model.hpp"

namespace rurov::providers {

enum class ContentKind : std::uint8_t { video, audio, text, unknown };

// Where a representation's segments come from: a SegmentTemplate merged over
// the Representation, AdaptationSet and Period levels; the first SegmentList
// found (Representation, AdaptationSet, Period); or nothing (monostate).
using SegmentSource = std::variant<std::monostate, XTemplate, XList>;

struct DashRepresentation {
    std::string id;  // as written; what $RepresentationID$ gives
    // The name analyses and plans call it by, unique in the manifest: the id
    // where no other representation has it, else the id qualified by its
    // AdaptationSet (see parse_mpd).
    std::string key;
    std::uint64_t bandwidth = 0;  // bits per second; 0 when the manifest gives none
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> codecs;
    std::optional<std::string> mime_type;
    std::optional<std::string> lang;
    ContentKind kind = ContentKind::unknown;
    // The schemeIdUri of every EssentialProperty of the AdaptationSet, then of
    // the Representation, as written: what a client must understand to play it.
    std::vector<std::string> essential_schemes;
    // The manifest URL joined in turn with the first BaseURL of the MPD,
    // Period, AdaptationSet and Representation.
    url::Url base_url;
    // Whether any BaseURL on the way holds more than white space.
    bool has_base_url = false;
    SegmentSource segments;
    // Seconds its media timestamps run ahead of the presentation's: the
    // presentationTimeOffset of its SegmentTemplate, SegmentList or
    // SegmentBase over that element's timescale (0 without one).
    double clock_offset = 0;
};

struct DashManifest {
    std::optional<double> duration_secs;
    // The duration as written when the manifest gives one that does not read
    // (a year or month count, a week, a sign); the Period's before the MPD's.
    std::optional<std::string> unread_duration;
    std::vector<DashRepresentation> representations;  // document order; never empty
    // The system named by the first AdaptationSet or Representation that has
    // any ContentProtection; absent when none has.
    std::optional<core::DrmSystem> drm;
};

// Reads a manifest fetched from `manifest_url` (the base of relative
// BaseURLs). Refuses text without "<MPD", unreadable XML, live and
// multi-period presentations and manifests without representations; the
// failures are ProviderError parse or unsupported. Pure; any thread.
//
// Packagers reuse Representation ids across AdaptationSets (the same
// bitrates in an English and a Spanish set). Such a representation's key is
// "id@set": the set's own id where it has one, else its place in the Period
// counted from 1. A key the manifest already uses, as an id or as an earlier
// key, takes ".2", ".3" and so on after it. Ids that no other representation
// has are their keys unchanged, so plans stored with them still resolve.
[[nodiscard]] Result<DashManifest, core::ProviderError> parse_mpd(const url::Url& manifest_url,
                                                                  std::string_view text);

// Why a name finds no representation.
enum class RepresentationMiss : std::uint8_t {
    absent,
    // An id that several representations have, as written: plans made before
    // such ids were told apart name them so, and which one they meant is
    // lost.
    ambiguous,
};

// The representation whose key is `key`.
[[nodiscard]] Result<const DashRepresentation*, RepresentationMiss> find_representation(
    const DashManifest& manifest, std::string_view key);

// The user's text for a name that finds no representation: ProviderError
// parse, asking to analyse the link again.
[[nodiscard]] core::ProviderError representation_miss_error(RepresentationMiss miss,
                                                            std::string_view key);

// Seconds of an ISO 8601 duration of the form P[nY][nM][nD][T[nH][nM][nS]]
// (numbers may be fractional, units in any order; years and months only as
// zero); nothing when unreadable.
[[nodiscard]] std::optional<double> parse_iso_duration(std::string_view text);

// `base` joined with the first BaseURL of a level (trimmed); `base` itself
// when the level has none or it is blank.
[[nodiscard]] Result<url::Url, core::ProviderError> resolve_base_url(
    const url::Url& base, const std::vector<std::string>& base_urls);

// The DRM system named by a ContentProtection list: absent for an empty list,
// the first known scheme otherwise, unknown when no entry names one.
[[nodiscard]] std::optional<core::DrmSystem> detect_drm_system(
    const std::vector<XProtection>& protections);

// `inner`'s values over `outer`'s, field by field; the timeline is taken whole.
[[nodiscard]] std::optional<XTemplate> merge_template(const std::optional<XTemplate>& inner,
                                                      const std::optional<XTemplate>& outer);

}  // namespace rurov::providers
