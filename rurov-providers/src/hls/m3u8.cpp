/*
 * Turns playlist text into plain structs for either a master or a media playlist. read_m3u8 checks
 * the header, looks for the first line whose tag settles the kind, and hands a line reader placed
 * just after the header to one of two readers. Both readers walk the lines once: tags fill pending
 * state, and the next URI line takes that state and closes the entry. Helpers for numbers and
 * ranges return an empty optional for unreadable input, and the readers decide whether that
 * refuses the playlist.
 */
#include "hls/m3u8.hpp"
#include "rurov/base/quote.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "rurov/base/text.hpp"
#include "rurov/core/link.hpp"

namespace rurov::providers::detail {

std::string_view trim_line(std::string_view s) {
    // Bytes from 0x80 up fail this test whether char is signed or not, so a line that starts or
    // ends with a non-ASCII character takes the full trim.
    const auto printable = [](char c) { return c > 0x20 && c < 0x7F; };
    if (!s.empty() && printable(s.front()) && printable(s.back()))
        return s;
    return text::trim_white_space(s);
}

namespace {

std::string_view trim(std::string_view s) {
    return trim_line(s);
}

std::optional<std::uint64_t> read_u64(std::string_view s) {
    return text::parse_decimal<std::uint64_t>(trim(s));
}

// "length[@offset]"
std::optional<M3u8Range> read_range(std::string_view s) {
    s = trim(s);
    M3u8Range r;
    // "1000@200" gives length 1000 and offset 200. Without "@" the whole text is the length and
    // the offset stays empty, which later means that the range continues from an earlier one.
    auto at = s.find('@');
    auto length = read_u64(s.substr(0, at));
    if (!length)
        return std::nullopt;
    r.length = *length;
    if (at != std::string_view::npos) {
        auto offset = read_u64(s.substr(at + 1));
        if (!offset)
            return std::nullopt;
        r.offset = offset;
    }
    return r;
}

// Accepts the text only when from_chars consumes it to the end, so "9.5s" is refused, and so is
// "+5", as from_chars takes no plus sign. "inf" and "nan" do pass here; the segment loop in
// read_media of parse.cpp refuses them.
std::optional<float> read_float(std::string_view s) {
    s = trim(s);
    if (s.empty())
        return std::nullopt;
    const char* end = s.data() + s.size();
    float f = 0;
    auto [p, ec] = std::from_chars(s.data(), end, f);
    if (p != end)
        return std::nullopt;
    if (ec == std::errc())
        return f;
    // An out-of-range result still moves p past the whole number but leaves f unwritten, so the
    // value has to be worked out below.
    if (ec != std::errc::result_out_of_range)
        return std::nullopt;
    // Beyond the float range: rounds to infinity or to zero, as a float parse does.
    const bool negative = s.front() == '-';
    double d = 0;
    // The wider type tells the two directions apart: "1e50" reads as a double above 1 and becomes
    // infinity, "1e-50" reads as one below 1 and becomes zero. When a double can't hold it either,
    // as with "1e-999", the sign of the exponent decides.
    auto [pd, ecd] = std::from_chars(s.data(), end, d);
    const auto e = s.find_first_of("eE");
    const bool tiny = ecd == std::errc()
                          ? std::fabs(d) < 1.0
                          : (e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-');
    if (tiny)
        return negative ? -0.0f : 0.0f;
    return negative ? -std::numeric_limits<float>::infinity()
                    : std::numeric_limits<float>::infinity();
}

// Returns the first pair with exactly this name, so a repeated attribute is ignored after its
// first use. The pointer goes into `attrs` and is valid only while that vector lives unchanged.
const std::string* find_attr(const std::vector<std::pair<std::string, std::string>>& attrs,
                             std::string_view name) {
    for (const auto& [k, v] : attrs) {
        if (k == name)
            return &v;
    }
    return nullptr;
}

std::optional<std::string> opt_attr(const std::vector<std::pair<std::string, std::string>>& attrs,
                                    std::string_view name) {
    if (const auto* v = find_attr(attrs, name))
        return *v;
    return std::nullopt;
}

// parse.cpp counts segment lines with the same test to line keys up with segments; a change here
// has to be made there too, or that match fails.
bool is_uri_line(std::string_view trimmed) {
    return !trimmed.empty() && trimmed.front() != '#';
}

// The kind decision: the first line that begins with one of these tags.
enum class Kind { undecided, master, media };

// Looks at the line as it stands, without trimming, so an indented tag decides nothing. Tags are
// matched as prefixes, with whatever follows them left unread.
Kind kind_of_line(std::string_view line) {
    static constexpr std::string_view kMasterTags[] = {"#EXT-X-STREAM-INF",
                                                       "#EXT-X-I-FRAME-STREAM-INF",
                                                       "#EXT-X-SESSION-KEY", "#EXT-X-SESSION-DATA"};
    static constexpr std::string_view kMediaTags[] = {"#EXT-X-TARGETDURATION",
                                                      "#EXT-X-MEDIA-SEQUENCE",
                                                      "#EXT-X-DISCONTINUITY-SEQUENCE",
                                                      "#EXT-X-ENDLIST",
                                                      "#EXT-X-PLAYLIST-TYPE",
                                                      "#EXT-X-I-FRAMES-ONLY",
                                                      "#EXTINF",
                                                      "#EXT-X-BYTERANGE",
                                                      "#EXT-X-DISCONTINUITY",
                                                      "#EXT-X-KEY",
                                                      "#EXT-X-MAP",
                                                      "#EXT-X-PROGRAM-DATE-TIME",
                                                      "#EXT-X-DATERANGE"};
    for (auto t : kMasterTags) {
        if (line.starts_with(t))
            return Kind::master;
    }
    // "#EXT-X-MEDIA" is 12 characters long and is also the start of "#EXT-X-MEDIA-SEQUENCE", a
    // media playlist tag. The character after it tells them apart: a "-" means the longer tag,
    // which the next loop handles.
    if (line.starts_with("#EXT-X-MEDIA") && !line.substr(12).starts_with("-"))
        return Kind::master;
    for (auto t : kMediaTags) {
        if (line.starts_with(t))
            return Kind::media;
    }
    return Kind::undecided;
}

std::string quoted(std::string_view s) {
    return "«" + text::shown(s) + "»";
}

// `pending` holds a variant from its EXT-X-STREAM-INF line until the URI line that completes it.
// Only a completed variant enters the list, so each one that isn't an I-frame entry has both a
// bandwidth and a URI line.
Result<M3u8, std::string> read_master(LineReader lines) {
    M3u8Master out;
    std::optional<M3u8Variant> pending;
    std::string_view raw;
    while (lines.next(raw)) {
        std::string_view t = trim(raw);
        if (t.starts_with("#EXT-X-STREAM-INF:") || t == "#EXT-X-STREAM-INF") {
            // A second EXT-X-STREAM-INF before any URI line would silently replace the first
            // variant, so it is an error. Other tags and comments may stand between a variant and
            // its URI.
            if (pending)
                return fail("после #EXT-X-STREAM-INF нет ссылки на плейлист");
            // The tag with its colon is 18 characters, the bare tag 17. The min keeps substr from
            // throwing on the bare one, which then has no attributes and fails on the missing
            // BANDWIDTH.
            auto attrs = read_attribute_list(t.substr(std::min<std::size_t>(t.size(), 18)));
            M3u8Variant v;
            const auto* bw = find_attr(attrs, "BANDWIDTH");
            if (!bw)
                return fail("в #EXT-X-STREAM-INF нет BANDWIDTH");
            auto bandwidth = read_u64(*bw);
            if (!bandwidth)
                return fail("некорректный BANDWIDTH " + quoted(*bw));
            v.bandwidth = *bandwidth;
            if (const auto* avg = find_attr(attrs, "AVERAGE-BANDWIDTH")) {
                auto a = read_u64(*avg);
                if (!a)
                    return fail("некорректный AVERAGE-BANDWIDTH " + quoted(*avg));
                v.average_bandwidth = a;
            }
            v.codecs = opt_attr(attrs, "CODECS");
            v.audio = opt_attr(attrs, "AUDIO");
            if (const auto* res = find_attr(attrs, "RESOLUTION")) {
                std::string_view r = *res;
                // "1280x720" splits at the x into 1280 and 720. With no x, or with a side that
                // isn't a number, the whole playlist is refused.
                auto x = r.find_first_of("xX");
                auto w = x == std::string_view::npos ? std::nullopt : read_u64(r.substr(0, x));
                auto h = x == std::string_view::npos ? std::nullopt : read_u64(r.substr(x + 1));
                if (!w || !h)
                    return fail("некорректный RESOLUTION " + quoted(*res));
                v.resolution = std::pair{*w, *h};
            }
            pending = std::move(v);
        } else if (t.starts_with("#EXT-X-I-FRAME-STREAM-INF")) {
            M3u8Variant v;
            // The entry keeps its place in the list but has no URI or bandwidth; read_master in
            // parse.cpp skips it by this flag before looking at the URI.
            v.iframe = true;
            out.variants.push_back(std::move(v));
        } else if (t.starts_with("#EXT-X-MEDIA:")) {
            auto attrs = read_attribute_list(t.substr(13));
            M3u8Media m;
            const auto* type = find_attr(attrs, "TYPE");
            if (!type)
                return fail("в #EXT-X-MEDIA нет TYPE");
            m.type = *type;
            m.uri = opt_attr(attrs, "URI");
            if (const auto* g = find_attr(attrs, "GROUP-ID"))
                m.group_id = *g;
            if (const auto* n = find_attr(attrs, "NAME"))
                m.name = *n;
            m.language = opt_attr(attrs, "LANGUAGE");
            if (const auto* d = find_attr(attrs, "DEFAULT"))
                m.is_default = *d == "YES";
            out.media.push_back(std::move(m));
        } else if (is_uri_line(t) && pending) {
            // A URI line is stored untrimmed; the later URL resolution trims it. A URI line with
            // no pending variant is passed over without an error.
            pending->uri = std::string(raw);
            out.variants.push_back(std::move(*pending));
            pending.reset();
        }
    }
    // Catches the variant whose URI line is missing because the text ended.
    if (pending)
        return fail("после #EXT-X-STREAM-INF нет ссылки на плейлист");
    return M3u8(std::move(out));
}

// `duration`, `range` and `map` collect what the tags say about the next segment. The URI line
// copies them into a segment and resets them, so none carries over to the segment after it. Tags
// left after the last URI line add no segment.
Result<M3u8, std::string> read_media(LineReader lines) {
    M3u8MediaPlaylist out;
    float duration = 0;  // 0 without EXTINF
    std::optional<M3u8Range> range;
    std::uint32_t map = kNoIndex;
    std::string_view raw;
    while (lines.next(raw)) {
        std::string_view t = trim(raw);
        if (t.starts_with("#EXT-X-MEDIA-SEQUENCE:")) {
            auto n = read_u64(t.substr(22));
            if (!n)
                return fail("некорректный #EXT-X-MEDIA-SEQUENCE " + quoted(t.substr(22)));
            out.media_sequence = *n;
        } else if (t.starts_with("#EXT-X-TARGETDURATION:")) {
            // Only a bound on the segments' durations: an unreadable one
            // bounds nothing and refuses nothing.
            out.target_duration = read_u64(t.substr(22));
        } else if (t.starts_with("#EXT-X-ENDLIST")) {
            out.end_list = true;
        } else if (t.starts_with("#EXTINF:")) {
            std::string_view rest = t.substr(8);
            // "#EXTINF:9.009,title" gives 9.009. Without a comma, find returns npos and the whole
            // rest is read as the duration.
            auto d = read_float(rest.substr(0, rest.find(',')));
            if (!d)
                return fail("некорректная длительность в #EXTINF " + quoted(rest));
            duration = *d;
        } else if (t.starts_with("#EXT-X-BYTERANGE:")) {
            auto r = read_range(t.substr(17));
            if (!r)
                return fail("некорректный #EXT-X-BYTERANGE " + quoted(t.substr(17)));
            range = r;
        } else if (t.starts_with("#EXT-X-MAP:")) {
            auto attrs = read_attribute_list(t.substr(11));
            const auto* uri = find_attr(attrs, "URI");
            if (!uri)
                return fail("в #EXT-X-MAP нет URI");
            M3u8Map m;
            m.uri = *uri;
            if (const auto* br = find_attr(attrs, "BYTERANGE")) {
                auto r = read_range(*br);
                if (!r)
                    return fail("некорректный BYTERANGE в #EXT-X-MAP " + quoted(*br));
                m.range = r;
            }
            // The index is taken before push_back, so it names the map about to be added. Of
            // several EXT-X-MAP tags before one segment the last is attached; the earlier ones
            // stay in `maps` with no segment pointing to them.
            map = static_cast<std::uint32_t>(out.maps.size());
            out.maps.push_back(std::move(m));
        } else if (is_uri_line(t)) {
            M3u8Segment s;
            s.uri = raw;
            s.duration = duration;
            if (range) {
                // Ranges lie in their own vector and the segment holds only an index, which keeps
                // segments small when a playlist uses no ranges.
                s.range = static_cast<std::uint32_t>(out.ranges.size());
                out.ranges.push_back(*range);
            }
            s.map = map;
            out.segments.push_back(s);
            duration = 0;
            range.reset();
            map = kNoIndex;
        }
    }
    return M3u8(std::move(out));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> read_attribute_list(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    // Each pass takes one pair and removes at least the text up to "=", so the loop ends. For
    // A=1,B="x,y" it yields A with 1, then B with x,y, since a comma inside quotes doesn't split.
    // Text with no "=" left is dropped, and repeated names are all kept in order.
    std::string_view rest = trim(text);
    while (!rest.empty()) {
        auto eq = rest.find('=');
        if (eq == std::string_view::npos)
            break;
        std::string name(trim(rest.substr(0, eq)));
        rest.remove_prefix(eq + 1);
        std::string_view value;
        if (!rest.empty() && rest.front() == '"') {
            auto close = rest.find('"', 1);
            if (close == std::string_view::npos) {
                // A quote that is never closed takes the whole rest of the text as its value.
                value = rest.substr(1);
                rest = {};
            } else {
                value = rest.substr(1, close - 1);
                rest.remove_prefix(close + 1);
            }
        } else {
            auto comma = rest.find(',');
            value = trim(rest.substr(0, comma));
            // The comma is left in `rest` on purpose: the step after the branches removes it for
            // quoted and unquoted values alike.
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma);
        }
        out.emplace_back(std::move(name), std::string(value));
        rest = trim(rest);
        if (!rest.empty() && rest.front() == ',')
            rest.remove_prefix(1);
        rest = trim(rest);
    }
    return out;
}

Result<M3u8, std::string> read_m3u8(std::string_view text) {
    LineReader lines(text);
    std::string_view header;
    if (!lines.next(header) || !header.starts_with("#EXTM3U"))
        return fail(std::string("нет #EXTM3U в начале текста"));
    Kind kind = kind_of_line(header);
    // A copy of the reader looks ahead for the deciding tag, while `lines` stays right after the
    // header for the real reading.
    LineReader scan = lines;
    std::string_view line;
    while (kind == Kind::undecided && scan.next(line))
        kind = kind_of_line(line);
    // Both readers start after the header line.
    if (kind == Kind::master)
        return read_master(lines);
    // Text in which no tag decided the kind is read as a media playlist too, so a header followed
    // by bare URI lines gives segments of duration 0.
    return read_media(lines);
}

}  // namespace rurov::providers::detail
