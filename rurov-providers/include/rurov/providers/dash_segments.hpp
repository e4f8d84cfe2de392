#pragma once

// Working out the addresses of one representation's initialization and media
// segments from a read manifest.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/base/url.hpp"
#include "rurov/core/errors.hpp"
#include "rurov/providers/dash_manifest.hpp"

namespace rurov::providers {

// Bytes offset .. offset + length - 1 of a resource.
struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    bool operator==(const ByteRange&) const = default;
};

struct DashSegment {
    url::Url url;                    // absolute
    std::optional<ByteRange> range;  // absent: the whole resource

    bool operator==(const DashSegment&) const = default;
};

// The media segments of one representation in playback order. A template can
// give 200,000 segments per representation, so they are not held as parsed
// URLs: template segments keep their (number, time) pair and share one
// resolved address pattern, other segments keep their address text in one
// buffer. Every address has been checked to resolve when the list is made.
class DashSegmentList {
  public:
    DashSegmentList();

    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] bool empty() const { return size() == 0; }

    // The absolute address of segment `i` as text (the URL's serialisation).
    [[nodiscard]] std::string href(std::size_t i) const;
    [[nodiscard]] std::optional<ByteRange> range(std::size_t i) const;
    // How long segment `i` plays, in seconds, as a template's duration or
    // timeline states it (the last up to the end of the presentation); none
    // for a segment list, or where a timeline's times run backwards.
    [[nodiscard]] std::optional<double> seconds(std::size_t i) const;
    // Segment `i` with its address parsed.
    [[nodiscard]] DashSegment operator[](std::size_t i) const;

    // Bytes held by the list, for benchmarks.
    [[nodiscard]] std::size_t memory_bytes() const;

    struct Storage;

  private:
    friend struct DashSegmentListBuilder;
    std::shared_ptr<const Storage> storage_;
};

struct DashSegments {
    std::optional<DashSegment> init;
    DashSegmentList media_segments;
};

// The segments of `representation`, one of `manifest`'s. Failures are
// ProviderError parse with the user-facing text; a template may yield at
// most 200,000 segments. Pure; any thread.
[[nodiscard]] Result<DashSegments, core::ProviderError> expand_representation(
    const DashManifest& manifest, const DashRepresentation& representation);

// The segments of the representation whose key is `key` (an id as written
// that several representations have finds none), by expand_representation.
[[nodiscard]] Result<DashSegments, core::ProviderError> expand_segments(
    const DashManifest& manifest, std::string_view key);

// Fills the $RepresentationID$, $Number$, $Time$, $Bandwidth$ and $$
// identifiers of a SegmentTemplate text, with %0<width>d formats.
[[nodiscard]] Result<std::string, core::ProviderError> substitute_template(
    std::string_view text, const DashRepresentation& representation, std::uint64_t number,
    std::uint64_t time);

// `reference` (trimmed) resolved against `base`.
[[nodiscard]] Result<url::Url, core::ProviderError> join_segment_url(const url::Url& base,
                                                                     std::string_view reference);

// "first-last" byte range; nothing when it does not read or last < first.
[[nodiscard]] std::optional<ByteRange> parse_byte_range(std::string_view text);

}  // namespace rurov::providers
