#pragma once

// Reading HLS playlists (RFC 8216): master playlists (variant streams, audio
// renditions, session keys) and media playlists (segments with absolute URLs,
// resolved byte ranges, AES-128 keys with their IVs, initialisation sections).
//
// Everything here is a pure function of its arguments; any thread may call it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/base/url.hpp"
#include "rurov/core/errors.hpp"
#include "rurov/core/media.hpp"

namespace rurov::providers {

struct HlsResolution {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const HlsResolution&) const = default;
};

// One EXT-X-STREAM-INF entry (I-frame entries are never listed).
struct HlsVariant {
    url::Url url;  // resolved against the playlist's address
    std::optional<std::string> codecs;
    std::optional<std::string> audio_group;  // AUDIO: GROUP-ID of the renditions that go with it
    std::uint64_t bandwidth = 0;             // BANDWIDTH, or AVERAGE-BANDWIDTH when that is larger
    std::optional<HlsResolution> resolution;
    std::optional<std::uint64_t> average_bandwidth = std::nullopt;  // AVERAGE-BANDWIDTH as given
    bool operator==(const HlsVariant&) const = default;
};

// One EXT-X-MEDIA entry of TYPE=AUDIO.
struct HlsRendition {
    std::string group_id;
    std::string name;
    std::optional<url::Url> url;  // absent when the tag has no URI
    std::optional<std::string> language;
    bool is_default = false;
    bool operator==(const HlsRendition&) const = default;
};

// A byte range with its offset always resolved; offset + length fits 64 bits.
struct HlsByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const HlsByteRange&) const = default;
};

// The serialisation of an absolute URL (a resolved segment, key or map URI),
// viewed in the text of the segment list it was read from.
struct UrlText {
    std::string_view text;
    std::string_view href() const { return text; }
    bool operator==(const UrlText&) const = default;
};

struct SegmentKey {
    UrlText url;
    std::array<std::uint8_t, 16> iv{};
    bool operator==(const SegmentKey&) const = default;
};

struct InitSection {
    UrlText url;
    std::optional<HlsByteRange> byte_range;
    // The AES-128 key in force where the EXT-X-MAP tag stands, which the
    // section is encrypted with too (RFC 8216, 4.3.2.5): its explicit IV,
    // else that of the segment the section is attached to. Absent: clear.
    std::optional<SegmentKey> key = std::nullopt;
    bool operator==(const InitSection&) const = default;
};

// One media segment as read from an `HlsSegments` list. Its URLs view the
// list's text: it is valid while that list lives and is neither moved nor
// assigned (a short text lives inside the list object itself).
struct HlsSegment {
    UrlText url;
    double duration =
        0;  // seconds: the EXTINF value read as a 32-bit float, widened; 0 without EXTINF
    std::uint64_t sequence = 0;
    std::optional<HlsByteRange> byte_range;
    std::optional<SegmentKey> key;            // present only for AES-128 segments
    std::optional<InitSection> init_section;  // only on the first segment after each EXT-X-MAP
    bool operator==(const HlsSegment&) const = default;
};

namespace detail {
class HlsSegmentsBuilder;
}

// The segments of a media playlist, in playlist order. A playlist may list
// hundreds of thousands, so they are kept compactly: every URL once in one
// text, keys and initialisation sections once each, shared by index, the
// sequence number counted from the first. Indexing and iteration hand out
// `HlsSegment` values that view this list.
class HlsSegments {
  public:
    class Iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = HlsSegment;
        using difference_type = std::ptrdiff_t;
        using reference = HlsSegment;
        using pointer = void;

        Iterator() = default;
        Iterator(const HlsSegments* list, std::size_t index) : list_(list), index_(index) {}
        HlsSegment operator*() const { return (*list_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

      private:
        const HlsSegments* list_ = nullptr;
        std::size_t index_ = 0;
    };

    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    // `index` < size().
    HlsSegment operator[](std::size_t index) const;
    HlsSegment front() const { return (*this)[0]; }
    HlsSegment back() const { return (*this)[size() - 1]; }
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, size()}; }
    // The indices of the segments that follow an EXT-X-DISCONTINUITY tag,
    // ascending: each starts a run whose encoding may differ from the one
    // before.
    const std::vector<std::size_t>& discontinuities() const { return discontinuities_; }

    bool operator==(const HlsSegments&) const = default;

  private:
    friend class detail::HlsSegmentsBuilder;

    static constexpr std::uint32_t kNone = 0xFFFFFFFF;

    // A piece of `text_`.
    struct Span {
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
        bool operator==(const Span&) const = default;
    };
    struct Key {
        Span url;
        bool explicit_iv = false;  // otherwise the IV is the segment's sequence number
        std::array<std::uint8_t, 16> iv{};
        bool operator==(const Key&) const = default;
    };
    struct Init {
        Span url;
        std::optional<HlsByteRange> byte_range;
        std::uint32_t key = kNone;  // index into keys_
        bool operator==(const Init&) const = default;
    };
    struct Record {
        Span url;
        float duration = 0;
        std::uint32_t byte_range = kNone;  // index into byte_ranges_
        std::uint32_t key = kNone;         // index into keys_
        std::uint32_t init = kNone;        // index into inits_
        bool operator==(const Record&) const = default;
    };

    UrlText url_text(Span span) const {
        return UrlText{std::string_view(text_).substr(span.offset, span.size)};
    }

    std::uint64_t first_sequence_ = 0;
    std::string text_;
    std::vector<Record> records_;
    std::vector<HlsByteRange> byte_ranges_;
    std::vector<Key> keys_;
    std::vector<Init> inits_;
    std::vector<std::size_t> discontinuities_;
};

// The classified METHOD (and KEYFORMAT) of one key line.
struct KeyMethod {
    enum class Kind : std::uint8_t { none, aes128, sample_aes, drm, other };
    Kind kind = Kind::none;
    core::DrmSystem system = core::DrmSystem::unknown;  // for drm
    std::string text;  // for other: the upper-cased METHOD, or "без METHOD"

    static KeyMethod none() { return {}; }
    static KeyMethod aes128() { return {Kind::aes128, core::DrmSystem::unknown, {}}; }
    static KeyMethod sample_aes() { return {Kind::sample_aes, core::DrmSystem::unknown, {}}; }
    static KeyMethod drm(core::DrmSystem s) { return {Kind::drm, s, {}}; }
    static KeyMethod other(std::string t) {
        return {Kind::other, core::DrmSystem::unknown, std::move(t)};
    }
    bool operator==(const KeyMethod&) const = default;
};

struct KeyAttributes {
    KeyMethod method;
    std::optional<std::string> uri;
    std::optional<std::string> iv;
    // The KEYFORMAT, trimmed and lower-cased, "identity" when absent or
    // empty: a later key line of the same format replaces this one.
    std::string keyformat = "identity";
    bool operator==(const KeyAttributes&) const = default;
};

struct HlsMaster {
    std::vector<HlsVariant> variants;  // never empty
    std::vector<HlsRendition> audio;
    std::vector<KeyMethod> session_keys;
    bool operator==(const HlsMaster&) const = default;
};

struct HlsMedia {
    HlsSegments segments;
    std::vector<KeyMethod> keys;  // one per EXT-X-KEY line, METHOD=NONE included
    bool end_list = false;
    // EXT-X-TARGETDURATION, whole seconds: every segment's duration rounded
    // to the nearest whole second is at most this (RFC 8216). None when the
    // playlist gives no readable one.
    std::optional<std::uint64_t> target_duration;
    bool operator==(const HlsMedia&) const = default;
};

using HlsPlaylist = std::variant<HlsMaster, HlsMedia>;

// Reads one playlist. `base` is the playlist's own (final) address, against
// which every URI is resolved. Failures are `parse` errors with the reader's
// Russian messages; nothing partial is returned.
[[nodiscard]] Result<HlsPlaylist, core::ProviderError> parse_playlist(std::string_view text,
                                                                      const url::Url& base);

// The packed audio every segment is, as its demuxer names it, when the
// path of every segment's URL ends in an extension of one codec (ASCII case
// ignored), as HLS packed audio is written: "aac" (.aac), "mp3" (.mp3),
// "ac3" (.ac3) or "eac3" (.ec3, .eac3); nothing otherwise, and for a list
// without segments.
[[nodiscard]] std::optional<std::string_view> packed_audio_type(const HlsSegments& segments);

// The attribute list after "#EXT-X-KEY:" or "#EXT-X-SESSION-KEY:". Never fails.
[[nodiscard]] KeyAttributes parse_key_attributes(std::string_view text);

// METHOD and optional KEYFORMAT to the key's method.
[[nodiscard]] KeyMethod classify_key_method(std::string_view method,
                                            std::optional<std::string_view> keyformat);

// The method of every #EXT-X-SESSION-KEY line, in order.
[[nodiscard]] std::vector<KeyMethod> read_session_keys(std::string_view normalised_text);

}  // namespace rurov::providers
