/*
 * Turns HLS playlist text and its base URL into a playlist with resolved URLs, byte ranges and
 * keys. parse_playlist gets the tags from read_m3u8 and passes them, with text of the same lines,
 * to read_master or read_media, which scan that text again for the key lines. For media playlists
 * a builder packs the segments into an HlsSegments list: URLs lie in one string, and records refer
 * to them by span, and to ranges, keys and init sections by index. HlsSegments::operator[] expands
 * a record into a full segment on demand. A failure at any step refuses the whole playlist with a
 * parse error.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "errors_util.hpp"
#include "hls/m3u8.hpp"
#include "rurov/base/quote.hpp"
#include "rurov/base/text.hpp"
#include "rurov/core/link.hpp"
#include "rurov/providers/hls.hpp"

namespace rurov::providers {
namespace {

constexpr std::string_view kNotHls = "Это не HLS-плейлист: ";
constexpr std::string_view kOverflow =
    "В HLS-плейлисте недопустимо большие числа (номер сегмента или диапазон байтов)";

std::string_view trim(std::string_view s) {
    return detail::trim_line(s);
}

// `s` without leading white space.
std::string_view trim_start(std::string_view s) {
    // The trimmed view must point into the same buffer as `s`: the distance between the two starts
    // is the length of the leading white space. Trailing white space stays.
    std::string_view t = trim(s);
    if (t.empty())
        return {};
    return s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

using text::ascii_lower;
using text::ascii_upper;

core::ProviderError error(std::string message) {
    return detail::parse_error(std::move(message));
}

// The URI is trimmed only for parsing; the error message shows it as it was written in the
// playlist.
Result<url::Url, core::ProviderError> resolve(std::string_view uri, const url::Url& base) {
    auto parsed = url::Url::parse(trim(uri), &base);
    if (!parsed) {
        return fail(error("Некорректная ссылка в HLS-плейлисте «" + text::shown(uri) +
                          "»: " + std::string(url::describe_parse_error(parsed.error()))));
    }
    return std::move(*parsed);
}

// The duration in plain decimal notation, the fewest digits that read back
// as the same float: "-1", "-2.5", "NaN", "inf", "-inf".
std::string format_duration(float d) {
    if (std::isnan(d))
        return "NaN";
    if (std::isinf(d))
        return d < 0 ? "-inf" : "inf";
    // Ample for a finite float: the largest has 39 digits before the point, and the smallest needs
    // a few dozen after it.
    char buf[128];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (ec != std::errc())
        return "NaN";
    return std::string(buf, p);
}

// Accepts 1 to 32 hex digits after 0x or 0X. A shorter value is a number with its leading zeros
// left out, so it fills the array from the right.
Result<std::array<std::uint8_t, 16>, core::ProviderError> read_iv(const std::string& value) {
    auto bad = [&] {
        return fail(error("В HLS-плейлисте некорректный IV ключа: «" + text::shown(value) + "»"));
    };
    std::string_view v = trim(value);
    if (!(v.starts_with("0x") || v.starts_with("0X")))
        return bad();
    v.remove_prefix(2);
    if (v.empty() || v.size() > 32)
        return bad();
    // For "0x1" this makes 31 zeros, then the 1 is appended, so iv[15] becomes 1 and the other
    // bytes 0.
    std::string hex(32 - v.size(), '0');
    hex += v;
    std::array<std::uint8_t, 16> iv{};
    for (std::size_t i = 0; i < 16; ++i) {
        auto [p, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, iv[i], 16);
        // Both digits of the pair must be consumed: for "1g" from_chars succeeds after the 1, and
        // only the pointer shows that a character was left over.
        if (ec != std::errc() || p != hex.data() + 2 * i + 2)
            return bad();
    }
    return iv;
}

// A resolved URL in the segment list's text, with the end of the byte range
// read on it: the memory of an implicit range offset.
struct RangeMemory {
    // A view into the list's growing text, valid only until the next URL is appended. read_media
    // therefore stores spans and makes this struct anew for each lookup.
    std::string_view url;
    std::uint64_t end = 0;
};

// The range with its offset resolved: the given one, else the end of the
// remembered range when it was on the same URL, else 0. None on overflow.
std::optional<HlsByteRange> resolve_range(const detail::M3u8Range& range, std::string_view url,
                                          const std::optional<RangeMemory>& remembered) {
    // After "1000@200" the remembered end is 1200, so a following "500" on the same URL starts at
    // 1200; on another URL it starts at 0.
    std::uint64_t offset = 0;
    if (range.offset) {
        offset = *range.offset;
    } else if (remembered && remembered->url == url) {
        offset = remembered->end;
    }
    // Written as a subtraction because offset + length could itself wrap. Once this passes, the
    // callers can add the two to get the end of the range.
    if (range.length > std::numeric_limits<std::uint64_t>::max() - offset)
        return std::nullopt;
    return HlsByteRange{offset, range.length};
}

// The bytes that the WHATWG path state copies unchanged.
constexpr std::array<bool, 256> kPlainPathByte = [] {
    std::array<bool, 256> plain{};
    for (int c = 'a'; c <= 'z'; ++c)
        plain[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c)
        plain[c] = true;
    for (int c = '0'; c <= '9'; ++c)
        plain[c] = true;
    // The colon is left out because it could end a scheme, and the slash because
    // is_plain_relative_path has to check the segment that it closes.
    for (unsigned char c : std::string_view("-._~!$&'()*+,;=@"))
        plain[c] = true;
    return plain;
}();

// Whether the WHATWG parser would resolve `uri` against a hierarchical http(s)
// base simply by replacing the base path's last segment: only characters that
// the path state copies unchanged, no scheme, no leading slash, no query or
// fragment, no percent sign and no "." or ".." segment.
bool is_plain_relative_path(std::string_view uri) {
    if (uri.empty() || uri.front() == '/')
        return false;
    const auto dot_segment = [](std::string_view seg) { return seg == "." || seg == ".."; };
    std::size_t segment_start = 0;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        const auto c = static_cast<unsigned char>(uri[i]);
        if (kPlainPathByte[c])
            continue;
        // A slash is the only byte outside the table that may pass, and only when the segment
        // before it isn't a dot segment: "seg/1.ts" passes, "a/../b.ts" fails at its second slash.
        if (c != '/' || dot_segment(uri.substr(segment_start, i - segment_start)))
            return false;
        segment_start = i + 1;
    }
    // The last segment has no slash after it, so the loop never checked it; this catches a URI
    // such as "a/..".
    return !dot_segment(uri.substr(segment_start));
}

}  // namespace

namespace detail {

// Fills an `HlsSegments` list; the only writer of its storage.
class HlsSegmentsBuilder {
  public:
    using Span = HlsSegments::Span;
    using Record = HlsSegments::Record;

    // Keeps a reference, so the list must outlive the builder. The add functions that return an
    // index append an entry and give its position, which the caller stores in a record.
    explicit HlsSegmentsBuilder(HlsSegments& list) : list_(list) {}

    void start(std::uint64_t first_sequence, std::size_t count) {
        list_.first_sequence_ = first_sequence;
        list_.records_.reserve(count);
    }

    std::string& text() { return list_.text_; }
    // The view is into the text that the resolvers append to, so it must be used before the next
    // URL is added. A span is an offset and a size and survives that growth.
    std::string_view view(Span span) const { return list_.url_text(span).text; }

    std::uint32_t add_range(HlsByteRange range) {
        list_.byte_ranges_.push_back(range);
        return static_cast<std::uint32_t>(list_.byte_ranges_.size() - 1);
    }
    std::uint32_t add_key(Span url, const std::optional<std::array<std::uint8_t, 16>>& iv) {
        // Without an IV in the playlist the entry holds zeros and a false flag; operator[] then
        // fills in the sequence number for each segment.
        list_.keys_.push_back(
            HlsSegments::Key{url, iv.has_value(), iv.value_or(std::array<std::uint8_t, 16>{})});
        return static_cast<std::uint32_t>(list_.keys_.size() - 1);
    }
    std::uint32_t add_init(Span url, std::optional<HlsByteRange> range, std::uint32_t key) {
        list_.inits_.push_back(HlsSegments::Init{url, range, key});
        return static_cast<std::uint32_t>(list_.inits_.size() - 1);
    }
    void add(const Record& record) { list_.records_.push_back(record); }
    void set_discontinuities(std::vector<std::size_t> starts) {
        list_.discontinuities_ = std::move(starts);
    }

  private:
    HlsSegments& list_;
};

}  // namespace detail

namespace {

using Span = detail::HlsSegmentsBuilder::Span;

// Resolves segment-level URIs against one base into the list's text, with a
// fast path for plain relative paths and a memory of the last URI resolved
// (byte ranges of one file share its URL).
class SegmentResolver {
  public:
    SegmentResolver(const url::Url& base, detail::HlsSegmentsBuilder& list)
        : base_(base), list_(list) {
        // The fast path needs a base with a host and a normal path. For other bases `prefix_`
        // stays empty, which sends every URI through the full parser.
        if (base.is_special() && !base.has_opaque_path() && base.host_value()) {
            std::string href = base.href();
            const std::size_t query = href.find_first_of("?#");
            if (query != std::string::npos)
                href.resize(query);
            prefix_ = href.substr(0, href.rfind('/') + 1);
        }
    }

    std::size_t prefix_size() const { return prefix_.size(); }

    // Appends the resolved URL to the list's text and returns its span. A URI equal to the one
    // before gets the same span back, so a run of byte ranges in one file stores its URL once.
    Result<Span, core::ProviderError> resolve(std::string_view uri) {
        if (last_ && uri == last_uri_)
            return *last_;
        const std::string_view t = trim(uri);
        std::string& text = list_.text();
        // The offset is the end of the text before appending; the size is filled in afterwards
        // from the growth, whichever path added the URL.
        Span out{text.size(), 0};
        if (!prefix_.empty() && is_plain_relative_path(t)) {
            text += prefix_;
            text += t;
        } else {
            // The qualifier is needed because this member function hides the free function of the
            // same name.
            auto u = providers::resolve(uri, base_);
            if (!u)
                return fail(std::move(u.error()));
            text += u->href();
        }
        out.size = text.size() - out.offset;
        last_uri_ = uri;
        last_ = out;
        return out;
    }

  private:
    const url::Url& base_;
    detail::HlsSegmentsBuilder& list_;
    std::string prefix_;
    // A view, not a copy: the URI passed to resolve must stay alive until the next call. Segment
    // URIs lie in the playlist text, and map and key URIs in containers that read_media no longer
    // changes by then.
    std::string_view last_uri_;
    // Empty until the first success, which keeps an empty first URI from matching the empty
    // `last_uri_`.
    std::optional<Span> last_;
};

Result<HlsPlaylist, core::ProviderError> read_master(const detail::M3u8Master& m,
                                                     std::string_view normalised,
                                                     const url::Url& base) {
    HlsMaster out;
    for (const auto& v : m.variants) {
        // These entries carry no URI, so resolving one would give a wrong address.
        if (v.iframe)
            continue;
        auto u = resolve(v.uri, base);
        if (!u)
            return fail(std::move(u.error()));
        HlsVariant hv{std::move(*u), v.codecs, v.audio, v.bandwidth, std::nullopt};
        hv.average_bandwidth = v.average_bandwidth;
        // The peak is never reported below the average: a BANDWIDTH of 1000 with an
        // AVERAGE-BANDWIDTH of 1500 gives 1500 for both.
        if (v.average_bandwidth && *v.average_bandwidth > hv.bandwidth)
            hv.bandwidth = *v.average_bandwidth;
        if (v.resolution) {
            hv.resolution = HlsResolution{static_cast<std::uint32_t>(v.resolution->first),
                                          static_cast<std::uint32_t>(v.resolution->second)};
        }
        out.variants.push_back(std::move(hv));
    }
    // Also reached when the playlist had I-frame variants only, since those were skipped above.
    if (out.variants.empty())
        return fail(error(std::string(kNotHls) + "в master-плейлисте нет вариантов"));
    for (const auto& media : m.media) {
        if (media.type != "AUDIO")
            continue;
        HlsRendition r;
        r.group_id = media.group_id;
        r.name = media.name;
        r.language = media.language;
        r.is_default = media.is_default;
        // A rendition without a URI is kept, with its `url` left unset.
        if (media.uri) {
            auto u = resolve(*media.uri, base);
            if (!u)
                return fail(std::move(u.error()));
            r.url = std::move(*u);
        }
        out.audio.push_back(std::move(r));
    }
    // The session keys come from the text, because read_m3u8 doesn't collect them.
    out.session_keys = read_session_keys(normalised);
    return HlsPlaylist(std::move(out));
}

// The key set in force for each segment, and the key it resolves to.
struct KeySet {
    std::vector<KeyAttributes> keys;
    // Index of the first segment that the set covers. Sets are stored with this index rising,
    // which lets the segment loop move through them in one direction.
    std::size_t first_segment = 0;
    bool resolved = false;
    std::uint32_t key =
        detail::kNoIndex;  // the list's key, when the set gives AES-128 segments one
};

// Works in two passes. The first scans the text for keys, maps and discontinuities and ties each
// to a segment by counting segment lines; the second walks the parsed segments in the same order
// and builds the records. The first failing segment ends the work with its error.
Result<HlsPlaylist, core::ProviderError> read_media(const detail::M3u8MediaPlaylist& m,
                                                    std::string_view normalised,
                                                    const url::Url& base) {
    HlsMedia out;
    out.end_list = m.end_list;
    out.target_duration = m.target_duration;

    // The key scan: the key lines between two segment lines form one set,
    // which replaces the set in force. Each set covers the segments from its
    // first one up to the next set's.
    std::vector<KeySet> sets;
    // The count of segment lines so far, and so also the index of the next segment.
    std::size_t segment_lines = 0;
    std::vector<KeyAttributes> current;
    // True from a key line until the next segment line, whatever other tags stand between. The
    // first key line after a segment thus starts a new set, and those that follow add to it.
    bool last_was_key = false;
    // Starts true so that the first segment always opens a set, even an empty one in a playlist
    // without keys. The segment loop relies on this when it takes sets[0].
    bool changed = true;
    // The key set in force at each EXT-X-MAP tag (the last before a segment
    // counts, as the parser attaches that one), with the segment it is
    // attached to.
    std::vector<std::pair<std::size_t, std::vector<KeyAttributes>>> map_sets;
    std::optional<std::vector<KeyAttributes>> map_set;
    std::vector<std::size_t> discontinuities;
    bool discontinuity = false;
    detail::LineReader lines(normalised);
    std::string_view line;
    while (lines.next(line)) {
        std::string_view t = trim(line);
        if (t.starts_with("#EXT-X-KEY:")) {
            KeyAttributes k = parse_key_attributes(t.substr(11));
            // Records the method of every key line, NONE included, in the order of the text, and
            // must come before `k` is moved into the set.
            out.keys.push_back(k.method);
            if (!last_was_key)
                current.clear();
            // NONE ends encryption for all formats at once, so it also removes the keys listed
            // just before it.
            if (k.method.kind == KeyMethod::Kind::none) {
                current.clear();
            } else {
                // A key holds until the next key line of its format, so of
                // two lines of one format before a segment the later counts.
                std::erase_if(current, [&](const KeyAttributes& earlier) {
                    return earlier.keyformat == k.keyformat;
                });
                current.push_back(std::move(k));
            }
            last_was_key = true;
            changed = true;
        } else if (t.starts_with("#EXT-X-MAP:")) {
            // A copy, since later key lines must not affect the map. With key A, the map tag, key
            // B of the same format and then a segment, the init section uses A and the segment B.
            map_set = current;
        } else if (t == "#EXT-X-DISCONTINUITY") {
            discontinuity = true;
        } else if (!t.empty() && t.front() != '#') {
            // A discontinuity before the first segment separates nothing and is dropped. Several
            // tags before one segment count once.
            if (discontinuity && segment_lines != 0)
                discontinuities.push_back(segment_lines);
            discontinuity = false;
            if (map_set) {
                map_sets.emplace_back(segment_lines, std::move(*map_set));
                map_set.reset();
            }
            if (changed) {
                sets.push_back(KeySet{current, segment_lines});
                changed = false;
            }
            ++segment_lines;
            last_was_key = false;
        }
    }
    // Sets and maps are tied to segments by position alone. If the two counts differ, a segment
    // could get another one's key, so the playlist is refused.
    if (segment_lines != m.segments.size()) {
        return fail(error(std::string(kNotHls) + "не удалось сопоставить ключи с сегментами (" +
                          std::to_string(segment_lines) + " и " +
                          std::to_string(m.segments.size()) + ")"));
    }

    detail::HlsSegmentsBuilder list(out.segments);
    list.start(m.media_sequence, m.segments.size());
    list.set_discontinuities(std::move(discontinuities));
    // One resolver for each sort of URI, so that a map or key URL between two segments doesn't
    // push the segment URI out of the memory.
    SegmentResolver segment_urls(base, list);
    SegmentResolver map_urls(base, list);
    SegmentResolver key_urls(base, list);
    // Room for the URLs as the fast path makes them (the base prefix and the
    // URI, once for a run of one URI) of segments, maps and keys. Room left
    // largely unused (absolute URIs) is given back at the end.
    std::size_t url_room = 0;
    const auto room_for = [&, prefix = segment_urls.prefix_size()](
                              std::string_view uri, std::optional<std::string_view>& last) {
        if (last != uri)
            url_room += prefix + uri.size();
        last = uri;
    };
    std::optional<std::string_view> last_segment_uri, last_map_uri, last_key_uri;
    for (const auto& s : m.segments)
        room_for(s.uri, last_segment_uri);
    for (const auto& map : m.maps)
        room_for(map.uri, last_map_uri);
    for (const auto& set : sets) {
        // Only the first key of a set counts, as resolve_key never resolves the URI of another.
        if (!set.keys.empty() && set.keys.front().uri)
            room_for(*set.keys.front().uri, last_key_uri);
    }
    list.text().reserve(url_room);
    // The range memories, as spans of the list's text (which grows).
    std::optional<std::pair<Span, std::uint64_t>> last_segment_range;
    std::optional<std::pair<Span, std::uint64_t>> last_init_range;
    // Makes the view at the moment of use, after the current URL was appended, because the append
    // may have moved the text.
    const auto memory = [&](const std::optional<std::pair<Span, std::uint64_t>>& m) {
        return m ? std::optional<RangeMemory>(RangeMemory{list.view(m->first), m->second})
                 : std::nullopt;
    };
    // The key a set gives its segments: the first key when every key of the
    // set is AES-128, else none (other methods are refused by the callers).
    const auto resolve_key =
        [&](const std::vector<KeyAttributes>& keys) -> Result<std::uint32_t, core::ProviderError> {
        const bool all_aes =
            !keys.empty() && std::all_of(keys.begin(), keys.end(), [](const auto& k) {
                return k.method.kind == KeyMethod::Kind::aes128;
            });
        // An empty set means clear segments. A set with any other method also gives no key here;
        // such methods remain visible to the caller in `out.keys`.
        if (!all_aes)
            return detail::kNoIndex;
        const KeyAttributes& k = keys.front();
        if (!k.uri)
            return fail(error("В HLS-плейлисте ключ AES-128 без адреса (URI)"));
        std::optional<std::array<std::uint8_t, 16>> iv;
        if (k.iv) {
            auto read = read_iv(*k.iv);
            if (!read)
                return fail(std::move(read.error()));
            iv = *read;
        }
        auto key_url = key_urls.resolve(*k.uri);
        if (!key_url)
            return fail(std::move(key_url.error()));
        // Each call adds an entry. Segments avoid duplicates through the `resolved` flag of their
        // set, while each init section gets an entry of its own.
        return list.add_key(*key_url, iv);
    };
    std::size_t set_index = 0;
    std::size_t map_set_index = 0;
    for (std::size_t i = 0; i < m.segments.size(); ++i) {
        const auto& s = m.segments[i];
        // operator[] computes first_sequence_ + index, and this keeps that sum from wrapping. With
        // the largest possible media sequence, segment 0 still passes and segment 1 is refused.
        if (i > std::numeric_limits<std::uint64_t>::max() - m.media_sequence)
            return fail(error(std::string(kOverflow)));
        detail::HlsSegmentsBuilder::Record record;

        // Also catches a number too large for a float, which read_float turned into infinity. A
        // segment without EXTINF has duration 0 and passes.
        if (!std::isfinite(s.duration) || s.duration < 0) {
            return fail(error(std::string(kNotHls) + "некорректная длительность сегмента " +
                              format_duration(s.duration)));
        }
        record.duration = s.duration;

        if (s.map != detail::kNoIndex) {
            const detail::M3u8Map& map = m.maps[s.map];
            auto u = map_urls.resolve(map.uri);
            if (!u)
                return fail(std::move(u.error()));
            std::optional<HlsByteRange> range;
            if (map.range) {
                // The URL must be resolved first: an implicit offset continues only when the
                // resolved URL texts are equal, not the URIs as written.
                range = resolve_range(*map.range, list.view(*u), memory(last_init_range));
                if (!range)
                    return fail(error(std::string(kOverflow)));
                last_init_range = std::pair{*u, range->offset + range->length};
            }
            // Both lists run in segment order, so the index only moves forward and the whole loop
            // stays linear.
            while (map_set_index < map_sets.size() && map_sets[map_set_index].first < i)
                ++map_set_index;
            std::uint32_t key = detail::kNoIndex;
            if (map_set_index < map_sets.size() && map_sets[map_set_index].first == i) {
                auto resolved = resolve_key(map_sets[map_set_index].second);
                if (!resolved)
                    return fail(std::move(resolved.error()));
                key = *resolved;
            }
            record.init = list.add_init(*u, range, key);
        }

        // Runs even when the segment has no range, since each record needs its URL span; the range
        // below then compares that final text.
        auto u = segment_urls.resolve(s.uri);
        if (!u)
            return fail(std::move(u.error()));
        record.url = *u;

        if (s.range != detail::kNoIndex) {
            auto r = resolve_range(m.ranges[s.range], list.view(*u), memory(last_segment_range));
            if (!r)
                return fail(error(std::string(kOverflow)));
            record.byte_range = list.add_range(*r);
            last_segment_range = std::pair{*u, r->offset + r->length};
        } else {
            // A segment without a byte range breaks the chain, so a later range without an offset
            // starts at 0 even on the same URL.
            last_segment_range.reset();
        }

        // Moves to the last set that starts at or before this segment. With sets starting at 0 and
        // 5, segments 0 to 4 use the first and segment 5 the second.
        while (set_index + 1 < sets.size() && sets[set_index + 1].first_segment <= i)
            ++set_index;
        // A reference, so that the key resolved at the first segment is stored in the set and
        // reused by the rest. Sharing one entry is fine even with implicit IVs, as those are made
        // per segment in operator[].
        KeySet& set = sets[set_index];
        if (!set.resolved) {
            // Checked once per set, at its first segment: the same point where
            // a per-segment check would first fail.
            auto key = resolve_key(set.keys);
            if (!key)
                return fail(std::move(key.error()));
            set.key = *key;
            set.resolved = true;
        }
        record.key = set.key;
        list.add(record);
    }
    // Shrinking may copy the whole text, so it is asked for only when less than about half is
    // used, as with 400 bytes in a capacity of 1000. The records stay valid because they hold
    // offsets.
    if (list.text().capacity() / 2 > list.text().size())
        list.text().shrink_to_fit();
    return HlsPlaylist(std::move(out));
}

}  // namespace

// Builds the segment anew on each call from its compact record. The index isn't checked, so it
// must be below the number of segments.
HlsSegment HlsSegments::operator[](std::size_t index) const {
    const Record& r = records_[index];
    HlsSegment s;
    s.url = url_text(r.url);
    s.duration = static_cast<double>(r.duration);
    // Must be set before key_of runs, which reads it for implicit IVs. read_media has already
    // refused playlists in which this sum would wrap.
    s.sequence = first_sequence_ + index;
    if (r.byte_range != kNone)
        s.byte_range = byte_ranges_[r.byte_range];
    const auto key_of = [&](std::uint32_t index) {
        const Key& k = keys_[index];
        SegmentKey key{url_text(k.url), k.iv};
        // For sequence 258, which is 0x102, iv[15] becomes 2 and iv[14] becomes 1. The first 8
        // bytes keep the zeros that add_key stored.
        if (!k.explicit_iv) {
            // RFC 8216, 5.2: the sequence number, big-endian, in the last 8 bytes.
            for (int b = 0; b < 8; ++b)
                key.iv[15 - b] = static_cast<std::uint8_t>(s.sequence >> (8 * b));
        }
        return key;
    };
    if (r.key != kNone)
        s.key = key_of(r.key);
    if (r.init != kNone) {
        const Init& init = inits_[r.init];
        s.init_section = InitSection{url_text(init.url), init.byte_range, std::nullopt};
        // An init section has its own key, which may differ from the segment's. Without an
        // explicit IV it uses the sequence number of the segment that carries it.
        if (init.key != kNone)
            s.init_section->key = key_of(init.key);
    }
    return s;
}

// Gives a type only when every segment has a known extension and all map to the same type; one
// different segment, or an empty list, gives none.
std::optional<std::string_view> packed_audio_type(const HlsSegments& segments) {
    // The extensions packagers give packed audio, and the demuxer of each.
    static constexpr std::pair<std::string_view, std::string_view> kPacked[] = {
        {"aac", "aac"}, {"mp3", "mp3"}, {"ac3", "ac3"}, {"ec3", "eac3"}, {"eac3", "eac3"},
    };
    const auto type_of = [](const HlsSegment& segment) -> std::optional<std::string_view> {
        // A serialised URL: its path ends at the query or the fragment.
        std::string_view path = segment.url.href();
        path = path.substr(0, path.find_first_of("?#"));
        const auto dot = path.rfind('.');
        // A slash after the last dot means that the dot belongs to a directory or the host, as in
        // "/v1.2/seg", so the file name has no extension.
        if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos)
            return std::nullopt;
        const std::string extension = ascii_lower(path.substr(dot + 1));
        for (const auto& [written, type] : kPacked) {
            if (extension == written)
                return type;
        }
        return std::nullopt;
    };
    if (segments.empty())
        return std::nullopt;
    const auto first = type_of(segments.front());
    // Types are compared, not extensions, so a list that mixes "ec3" and "eac3" still counts as
    // one type.
    if (!first || !std::all_of(segments.begin(), segments.end(),
                               [&](const HlsSegment& s) { return type_of(s) == first; }))
        return std::nullopt;
    // The view is of a string literal in the static table, so it stays valid after the segments
    // are gone.
    return first;
}

Result<HlsPlaylist, core::ProviderError> parse_playlist(std::string_view text,
                                                        const url::Url& base) {
    if (!trim_start(text).starts_with("#EXTM3U")) {
        return fail(error(std::string(kNotHls) + "нет заголовка #EXTM3U"));
    }
    // A text without the tag anywhere has no line that begins with it: media
    // playlists, the long ones, are told by one search.
    constexpr std::string_view kStreamInf = "#EXT-X-STREAM-INF";
    bool master = false;
    std::string_view line;
    // The tag found here may still sit inside a URI or a comment, so the loop below confirms that
    // some line really begins with it.
    if (::memmem(text.data(), text.size(), kStreamInf.data(), kStreamInf.size()) != nullptr) {
        detail::LineReader lines(text);
        while (!master && lines.next(line))
            master = trim_start(line).starts_with(kStreamInf);
    }
    // `master` false only means that there is no EXT-X-STREAM-INF line. read_m3u8 may still find a
    // master playlist by another tag, such as EXT-X-MEDIA, so both results are handled.
    if (!master) {
        // The normalised text of a media playlist has the same lines.
        auto parsed = detail::read_m3u8(text);
        if (!parsed)
            return fail(error(std::string(kNotHls) + parsed.error()));
        if (const auto* m = std::get_if<detail::M3u8Master>(&*parsed)) {
            std::string normalised;
            detail::LineReader again(text);
            while (again.next(line))
                (normalised += line) += '\n';
            return read_master(*m, normalised, base);
        }
        return read_media(std::get<detail::M3u8MediaPlaylist>(*parsed), text, base);
    }
    std::string normalised;
    // Every line but the last had a line feed already; the extra byte is for a last line without
    // one.
    normalised.reserve(text.size() + 1);
    detail::LineReader again(text);
    while (again.next(line)) {
        // EXT-X-ENDLIST is a media playlist tag, and the first known tag decides the kind. Left
        // in, one standing before the first variant would have the master read as a media
        // playlist.
        if (trim(line) == "#EXT-X-ENDLIST")
            continue;
        normalised += line;
        normalised += '\n';
    }
    // Media segments in the result view `normalised`, so it has to live until read_media returns;
    // the finished list has its own copy of the URLs.
    auto parsed = detail::read_m3u8(normalised);
    if (!parsed)
        return fail(error(std::string(kNotHls) + parsed.error()));
    if (const auto* m = std::get_if<detail::M3u8Master>(&*parsed))
        return read_master(*m, normalised, base);
    // Reached when a media tag came before the EXT-X-STREAM-INF line, since read_m3u8 goes by the
    // first deciding tag.
    return read_media(std::get<detail::M3u8MediaPlaylist>(*parsed), normalised, base);
}

// Unlike the tag readers in m3u8.cpp, this matches attribute names in any letter case and trims
// the values, even quoted ones.
KeyAttributes parse_key_attributes(std::string_view text) {
    std::optional<std::string> method, keyformat, uri, iv;
    for (const auto& [written, raw] : detail::read_attribute_list(text)) {
        const std::string name = ascii_upper(written);
        const std::string_view value = trim(raw);
        auto keep = [&](std::optional<std::string>& slot) {
            // The first of repeated attributes wins: in METHOD=NONE,METHOD=AES-128 the method is
            // NONE.
            if (!slot)
                slot = std::string(value);
        };
        if (name == "METHOD")
            keep(method);
        else if (name == "KEYFORMAT")
            keep(keyformat);
        else if (name == "URI")
            keep(uri);
        else if (name == "IV")
            keep(iv);
    }
    KeyAttributes out;
    if (method) {
        out.method = classify_key_method(
            *method, keyformat ? std::optional<std::string_view>(*keyformat) : std::nullopt);
    } else {
        out.method = KeyMethod::other("без METHOD");
    }
    out.uri = std::move(uri);
    out.iv = std::move(iv);
    if (keyformat) {
        // Lower case lets read_media compare formats with a plain ==. An absent or blank KEYFORMAT
        // leaves the default, so two key lines without a format count as the same format.
        std::string kf = ascii_lower(trim(*keyformat));
        if (!kf.empty())
            out.keyformat = std::move(kf);
    }
    return out;
}

// The order of the tests matters. NONE comes first and wins over any format; then a format other
// than "identity" means DRM, even with AES-128 as the method; the method alone decides only after
// that.
KeyMethod classify_key_method(std::string_view method, std::optional<std::string_view> keyformat) {
    const std::string m = ascii_upper(trim(method));
    if (m == "NONE")
        return KeyMethod::none();
    if (keyformat) {
        const std::string kf = ascii_lower(trim(*keyformat));
        if (!kf.empty() && kf != "identity") {
            if (kf == "urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed")
                return KeyMethod::drm(core::DrmSystem::widevine);
            if (kf == "urn:uuid:9a04f079-9840-4286-ab92-e65be0885f95")
                return KeyMethod::drm(core::DrmSystem::play_ready);
            if (kf.starts_with("com.microsoft.playready"))
                return KeyMethod::drm(core::DrmSystem::play_ready);
            if (kf.starts_with("com.apple.streamingkeydelivery"))
                return KeyMethod::drm(core::DrmSystem::fair_play);
            // A format that isn't recognised is still treated as DRM, of an unknown system, and so
            // never passes as a plain AES-128 key.
            return KeyMethod::drm(core::DrmSystem::unknown);
        }
    }
    if (m == "AES-128")
        return KeyMethod::aes128();
    if (m == "SAMPLE-AES")
        return KeyMethod::sample_aes();
    if (m == "SAMPLE-AES-CTR")
        return KeyMethod::drm(core::DrmSystem::unknown);
    // Keeps the method's name, trimmed and in upper case, for whoever reports it.
    return KeyMethod::other(m);
}

// Keeps only the method of each session key, in text order and with repeats; the URI, IV and
// format are dropped once the method is classified.
std::vector<KeyMethod> read_session_keys(std::string_view normalised_text) {
    std::vector<KeyMethod> out;
    detail::LineReader lines(normalised_text);
    std::string_view line;
    while (lines.next(line)) {
        std::string_view t = trim(line);
        if (t.starts_with("#EXT-X-SESSION-KEY:"))
            out.push_back(parse_key_attributes(t.substr(19)).method);
    }
    return out;
}

}  // namespace rurov::providers
