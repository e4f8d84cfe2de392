// Segment expansion: templates (numbers, times, timelines), segment lists and
// single-file representations.
//
// A template's addresses differ only in the decimal numbers and times put
// into them. When those land in the path, query or fragment of the resolved
// URL (where digits are copied as they are and never change how the rest
// parses), the template is resolved once with markers in their place and the
// addresses are spliced together on demand; otherwise every address is
// resolved on its own.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "dash_errors.hpp"
#include "rurov/base/quote.hpp"
#include "rurov/base/text.hpp"
#include "rurov/core/link.hpp"
#include "rurov/providers/dash_segments.hpp"
#include "url_join.hpp"

namespace rurov::providers {

using dash_detail::not_dash;
using dash_detail::parse_error;

namespace dash_detail {

// One piece of a compiled SegmentTemplate text: literal text, or the number
// or time padded to a width.
struct Piece {
    enum class Kind : std::uint8_t { literal, number, time } kind = Kind::literal;
    std::string text;
    std::size_t width = 0;
};

}  // namespace dash_detail

using dash_detail::Piece;

namespace {

constexpr std::size_t kMaxTemplateSegments = 200'000;

const char* const kTooMany = "В DASH-манифесте слишком много сегментов";
const char* const kNoDuration =
    "В DASH-манифесте не указана длительность - нельзя посчитать сегменты";
const char* const kTooLarge = "недопустимо большие номера или время сегментов";

// The refusal when the presentation's length is needed and unknown: a length
// that the manifest wrote in a form without a fixed number of seconds (a year
// or month count) is named, so the user sees what was refused.
core::ProviderError no_duration(const DashManifest& manifest) {
    if (!manifest.unread_duration)
        return parse_error(kNoDuration);
    return parse_error("Длительность «" + text::shown(*manifest.unread_duration) +
                       "» в DASH-манифесте не переводится в секунды (годы и месяцы бывают разной "
                       "длины) - нельзя посчитать сегменты");
}

void append_padded(std::string& out, std::uint64_t value, std::size_t width) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const auto len = static_cast<std::size_t>(end - digits);
    if (len < width)
        out.append(width - len, '0');
    out.append(digits, len);
}

void append_literal(std::vector<Piece>& pieces, std::string_view text) {
    if (text.empty())
        return;
    if (!pieces.empty() && pieces.back().kind == Piece::Kind::literal) {
        pieces.back().text += text;
    } else {
        pieces.push_back({Piece::Kind::literal, std::string(text), 0});
    }
}

// Splits a template text into pieces. The representation's id and bandwidth
// are fixed for the whole representation and become literal text.
Result<std::vector<Piece>, core::ProviderError> compile_template(std::string_view text,
                                                                 const DashRepresentation& rep) {
    std::vector<Piece> pieces;
    std::size_t pos = 0;
    for (;;) {
        const auto open = text.find('$', pos);
        if (open == std::string_view::npos) {
            append_literal(pieces, text.substr(pos));
            break;
        }
        append_literal(pieces, text.substr(pos, open - pos));
        const auto close = text.find('$', open + 1);
        if (close == std::string_view::npos) {
            append_literal(pieces, text.substr(open));
            break;
        }
        const auto ident = text.substr(open + 1, close - open - 1);
        pos = close + 1;
        const auto percent = ident.find('%');
        const auto name = ident.substr(0, percent);
        const auto format =
            percent == std::string_view::npos ? std::string_view() : ident.substr(percent + 1);
        if (name != "" && name != "RepresentationID" && name != "Number" && name != "Time" &&
            name != "Bandwidth") {
            append_literal(pieces, text.substr(open, close - open + 1));
            continue;
        }
        std::size_t width = 0;
        if (format.size() >= 2 && format.front() == '0' && format.back() == 'd') {
            auto w = format.substr(1, format.size() - 2);
            if (w.starts_with('+'))
                w.remove_prefix(1);
            const auto value = text::parse_decimal<std::uint64_t>(w);
            if (!value || *value > 32) {
                return fail(
                    not_dash("некорректный формат в шаблоне «$" + text::shown(ident) + "$»"));
            }
            width = static_cast<std::size_t>(*value);
        }
        if (name.empty()) {
            append_literal(pieces, "$");
        } else if (name == "RepresentationID") {
            append_literal(pieces, rep.id);
        } else if (name == "Bandwidth") {
            std::string value;
            append_padded(value, rep.bandwidth, width);
            append_literal(pieces, value);
        } else {
            pieces.push_back(
                {name == "Number" ? Piece::Kind::number : Piece::Kind::time, {}, width});
        }
    }
    return pieces;
}

std::string render(const std::vector<Piece>& pieces, std::uint64_t number, std::uint64_t time) {
    std::string out;
    for (const auto& p : pieces) {
        switch (p.kind) {
            case Piece::Kind::literal:
                out += p.text;
                break;
            case Piece::Kind::number:
                append_padded(out, number, p.width);
                break;
            case Piece::Kind::time:
                append_padded(out, time, p.width);
                break;
        }
    }
    return out;
}

bool is_scheme_char(char c) {
    return text::is_ascii_alpha(c) || text::is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

bool is_http(std::string_view scheme) {
    return scheme == "http" || scheme == "https";
}

// Where the path, query or fragment begins in a pre-processed reference
// resolved against an http(s) base, or nothing when that cannot be told
// without knowing the reference's numbers (or the result would not be http(s)).
std::optional<std::size_t> structure_end(std::string_view p, std::string_view base_scheme) {
    auto slash = [](char c) { return c == '/' || c == '\\'; };
    auto authority_end = [&](std::size_t i) -> std::size_t {
        while (i < p.size() && slash(p[i]))
            ++i;
        while (i < p.size() && !slash(p[i]) && p[i] != '?' && p[i] != '#')
            ++i;
        return i;
    };
    const bool two_slashes_at_0 = p.size() >= 2 && slash(p[0]) && slash(p[1]);
    std::size_t k = 0;
    if (!p.empty() && text::is_ascii_alpha(p[0])) {
        while (k < p.size() && is_scheme_char(p[k]))
            ++k;
    }
    if (k == 0 || k >= p.size() || p[k] != ':') {
        // No scheme: relative to the base.
        return two_slashes_at_0 ? authority_end(0) : 0;
    }
    const std::string scheme = text::ascii_lower(p.substr(0, k));
    if (!is_http(scheme))
        return std::nullopt;
    const auto rest = k + 1;
    const bool two_slashes = p.size() >= rest + 2 && slash(p[rest]) && slash(p[rest + 1]);
    if (scheme == base_scheme && !two_slashes)
        return rest;
    return authority_end(rest);
}

std::string preprocess(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20)
        s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20)
        s.remove_suffix(1);
    std::string out;
    for (char c : s) {
        if (c != '\t' && c != '\n' && c != '\r')
            out += c;
    }
    return out;
}

}  // namespace

// ---- the segment list --------------------------------------------------------

// Addresses are never stored whole: a 10 MB manifest can pair a long base
// address or template with hundreds of thousands of segments, and their
// addresses side by side would not fit in memory. Each form keeps what the
// manifest wrote and forms an address when it is asked for.
struct DashSegmentList::Storage {
    enum class Form : std::uint8_t { pattern, segment_template, references };
    Form form = Form::references;

    // Pattern: address = pattern[0] + slot value + pattern[1] + ..., the slot
    // values taken from each (number, time) pair.
    std::vector<std::string> pattern;
    std::vector<Piece> slots;
    // Pattern and Template: one (number, time) pair per segment, the ticks
    // per second of the times, and where the last segment ends (none when
    // that is not known).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    std::uint64_t timescale = 1;
    std::optional<std::uint64_t> end;
    // Template: the compiled template text, resolved against `base` per segment.
    std::vector<Piece> pieces;
    url::Url base;
    // References: segment i is `base` joined with references[starts[i] ..
    // starts[i+1]), or `base` itself when has_reference[i] is false.
    std::string references;
    std::vector<std::uint64_t> starts{0};
    std::vector<bool> has_reference;
    std::vector<std::optional<ByteRange>> ranges;  // empty when no segment has one

    std::size_t size() const {
        return form == Form::references ? has_reference.size() : pairs.size();
    }

    // Segment i's address, for the forms that resolve one (Template,
    // References). Every one was resolved once when the list was made.
    url::Url resolve(std::size_t i) const {
        auto or_base = [this](Result<url::Url, url::ParseError> joined) {
            return joined ? std::move(*joined) : base;
        };
        if (form == Form::segment_template) {
            return or_base(
                base.join(text::trim_white_space(render(pieces, pairs[i].first, pairs[i].second))));
        }
        if (has_reference[i]) {
            const auto begin = starts[i];
            return or_base(base.join(text::trim_white_space(
                std::string_view(references).substr(begin, starts[i + 1] - begin))));
        }
        return base;
    }
};

struct DashSegmentListBuilder {
    static DashSegmentList make(DashSegmentList::Storage storage) {
        DashSegmentList list;
        list.storage_ = std::make_shared<const DashSegmentList::Storage>(std::move(storage));
        return list;
    }
};

DashSegmentList::DashSegmentList() : storage_(std::make_shared<const Storage>()) {}

std::size_t DashSegmentList::size() const {
    return storage_->size();
}

std::string DashSegmentList::href(std::size_t i) const {
    const auto& s = *storage_;
    if (s.form != Storage::Form::pattern)
        return s.resolve(i).href();
    const auto [number, time] = s.pairs[i];
    std::string out = s.pattern[0];
    for (std::size_t k = 0; k < s.slots.size(); ++k) {
        append_padded(out, s.slots[k].kind == Piece::Kind::number ? number : time,
                      s.slots[k].width);
        out += s.pattern[k + 1];
    }
    return out;
}

std::optional<ByteRange> DashSegmentList::range(std::size_t i) const {
    const auto& s = *storage_;
    return s.ranges.empty() ? std::nullopt : s.ranges[i];
}

std::optional<double> DashSegmentList::seconds(std::size_t i) const {
    const auto& s = *storage_;
    if (s.form == Storage::Form::references)
        return std::nullopt;
    const std::uint64_t from = s.pairs[i].second;
    const std::optional<std::uint64_t> to = i + 1 < s.pairs.size() ? s.pairs[i + 1].second : s.end;
    if (!to || *to <= from)
        return std::nullopt;
    return static_cast<double>(*to - from) / static_cast<double>(s.timescale);
}

DashSegment DashSegmentList::operator[](std::size_t i) const {
    const auto& s = *storage_;
    if (s.form != Storage::Form::pattern)
        return DashSegment{s.resolve(i), range(i)};
    // A pattern address is the serialisation of a parsed URL, so it parses again.
    auto parsed = url::Url::parse(href(i));
    return DashSegment{parsed ? std::move(*parsed) : url::Url{}, range(i)};
}

std::size_t DashSegmentList::memory_bytes() const {
    const auto& s = *storage_;
    std::size_t n = sizeof(Storage) + s.pairs.capacity() * sizeof(s.pairs[0]) +
                    s.references.capacity() + s.starts.capacity() * sizeof(std::uint64_t) +
                    s.has_reference.capacity() / 8 + s.ranges.capacity() * sizeof(s.ranges[0]);
    for (const auto& p : s.pattern)
        n += p.capacity();
    for (const auto& p : s.pieces)
        n += sizeof(p) + p.text.capacity();
    return n;
}

// ---- helpers of the expansion ---------------------------------------------------

Result<std::string, core::ProviderError> substitute_template(
    std::string_view text, const DashRepresentation& representation, std::uint64_t number,
    std::uint64_t time) {
    auto pieces = compile_template(text, representation);
    if (!pieces)
        return fail(std::move(pieces.error()));
    return render(*pieces, number, time);
}

Result<url::Url, core::ProviderError> join_segment_url(const url::Url& base,
                                                       std::string_view reference) {
    auto joined = dash_detail::join_url(base, text::trim_white_space(reference));
    if (!joined)
        return fail(
            not_dash("ссылка на сегмент «" + text::shown(reference) + "»: " + joined.error()));
    return std::move(*joined);
}

std::optional<ByteRange> parse_byte_range(std::string_view text) {
    const auto s = text::trim_white_space(text);
    const auto dash = s.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    auto number = [](std::string_view side) -> std::optional<std::uint64_t> {
        side = text::trim_white_space(side);
        if (side.starts_with('+'))
            side.remove_prefix(1);
        return text::parse_decimal<std::uint64_t>(side);
    };
    const auto first = number(s.substr(0, dash));
    const auto last = number(s.substr(dash + 1));
    if (!first || !last || *last < *first)
        return std::nullopt;
    // last - first + 1 overflows only for the range 0-(2^64-1), whose length
    // does not fit the record; such a range cannot be fetched anyway.
    if (*last - *first == std::numeric_limits<std::uint64_t>::max())
        return std::nullopt;
    return ByteRange{*first, *last - *first + 1};
}

namespace {

using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Presentation length in timescale ticks: rounded half away from zero,
// saturated into 64 bits.
std::uint64_t presentation_ticks(double duration_secs, std::uint64_t timescale) {
    const double ticks = std::round(duration_secs * static_cast<double>(timescale));
    if (std::isnan(ticks) || ticks <= 0)
        return 0;
    if (ticks >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ticks);
}

// `end`: where the last segment ends.
Result<Pairs, core::ProviderError> timeline_pairs(const XTimeline& timeline,
                                                  std::uint64_t start_number, std::uint64_t offset,
                                                  std::optional<std::uint64_t> ticks,
                                                  const DashManifest& manifest,
                                                  std::optional<std::uint64_t>& end) {
    Pairs pairs;
    std::uint64_t number = start_number;
    std::uint64_t time = offset;
    const auto& entries = timeline.s;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const XS& s = entries[i];
        if (s.d == 0)
            return fail(not_dash("сегмент нулевой длительности в SegmentTimeline"));
        if (s.t)
            time = *s.t;
        std::uint64_t count;
        if (!s.r) {
            count = 1;
        } else if (*s.r >= 0) {
            count = static_cast<std::uint64_t>(*s.r) + 1;
        } else {
            std::uint64_t boundary;
            if (i + 1 < entries.size() && entries[i + 1].t) {
                boundary = *entries[i + 1].t;
            } else {
                if (!ticks)
                    return fail(no_duration(manifest));
                if (*ticks > std::numeric_limits<std::uint64_t>::max() - offset)
                    return fail(not_dash(kTooLarge));
                boundary = *ticks + offset;
            }
            count = boundary > time ? (boundary - time) / s.d + ((boundary - time) % s.d != 0) : 0;
        }
        if (count > kMaxTemplateSegments - pairs.size())
            return fail(parse_error(kTooMany));
        for (std::uint64_t k = 0; k < count; ++k) {
            pairs.emplace_back(number, time);
            if (number == std::numeric_limits<std::uint64_t>::max() ||
                time > std::numeric_limits<std::uint64_t>::max() - s.d) {
                return fail(not_dash(kTooLarge));
            }
            ++number;
            time += s.d;
        }
    }
    end = time;
    return pairs;
}

Result<Pairs, core::ProviderError> duration_pairs(std::uint64_t duration,
                                                  std::uint64_t start_number, std::uint64_t offset,
                                                  std::uint64_t ticks) {
    const std::uint64_t n = ticks / duration + (ticks % duration != 0);
    if (n > kMaxTemplateSegments)
        return fail(parse_error(kTooMany));
    Pairs pairs;
    pairs.reserve(static_cast<std::size_t>(n));
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (std::uint64_t k = 0; k < n; ++k) {
        if (k > kMax - start_number)
            return fail(not_dash(kTooLarge));
        if (k != 0 && duration > kMax / k)
            return fail(not_dash(kTooLarge));
        const std::uint64_t product = k * duration;
        if (product > kMax - offset)
            return fail(not_dash(kTooLarge));
        pairs.emplace_back(start_number + k, offset + product);
    }
    return pairs;
}

// A marker that occurs in neither text: "QRVRSLT" and more "Z"s than follow
// it anywhere in them. With its only "Q" in front, no occurrence of the
// marker can overlap another.
std::string pick_marker(std::string_view a, std::string_view b) {
    constexpr std::string_view kStem = "QRVRSLT";
    std::size_t longest = 0;
    for (std::string_view text : {a, b}) {
        for (auto at = text.find(kStem); at != std::string_view::npos;
             at = text.find(kStem, at + 1)) {
            std::size_t run = 0;
            while (at + kStem.size() + run < text.size() && text[at + kStem.size() + run] == 'Z')
                ++run;
            longest = std::max(longest, run);
        }
    }
    return std::string(kStem) + std::string(longest + 1, 'Z');
}

// The pattern form of a template's addresses, when its numbers and times all
// land in the path, query or fragment of an http(s) address.
std::optional<DashSegmentList::Storage> pattern_storage(const std::vector<Piece>& pieces,
                                                        const url::Url& base) {
    if (!is_http(base.scheme()))
        return std::nullopt;
    std::string literal_text;
    for (const auto& p : pieces)
        literal_text += p.text;
    // A "%" next to a number could make a "%2e" dot segment of it.
    if (literal_text.find('%') != std::string::npos)
        return std::nullopt;
    const auto base_href = base.href();
    const auto marker = pick_marker(literal_text, base_href);

    std::string skeleton;
    std::vector<Piece> slots;
    for (const auto& p : pieces) {
        if (p.kind == Piece::Kind::literal) {
            skeleton += p.text;
        } else {
            skeleton += marker;
            slots.push_back(p);
        }
    }
    const auto reference = preprocess(text::trim_white_space(skeleton));
    const auto end = structure_end(reference, base.scheme());
    if (!end)
        return std::nullopt;
    std::size_t found = 0;
    for (auto at = reference.find(marker); at != std::string::npos;
         at = reference.find(marker, at + marker.size())) {
        if (at < *end)
            return std::nullopt;
        ++found;
    }
    if (found != slots.size())
        return std::nullopt;

    auto joined = base.join(reference);
    if (!joined || !is_http(joined->scheme()))
        return std::nullopt;
    const auto href = joined->href();
    DashSegmentList::Storage storage;
    storage.form = DashSegmentList::Storage::Form::pattern;
    std::size_t from = 0;
    for (auto at = href.find(marker); at != std::string::npos; at = href.find(marker, from)) {
        storage.pattern.push_back(href.substr(from, at - from));
        from = at + marker.size();
    }
    storage.pattern.push_back(href.substr(from));
    if (storage.pattern.size() != slots.size() + 1)
        return std::nullopt;
    storage.slots = std::move(slots);
    return storage;
}

Result<DashSegments, core::ProviderError> expand_template(const DashManifest& manifest,
                                                          const DashRepresentation& rep,
                                                          const XTemplate& tpl) {
    if (!tpl.media)
        return fail(not_dash("SegmentTemplate без media"));
    const std::uint64_t start_number = tpl.start_number.value_or(1);
    const std::uint64_t timescale = tpl.timescale.value_or(0) == 0 ? 1 : *tpl.timescale;
    const std::uint64_t offset = tpl.presentation_time_offset.value_or(0);

    DashSegments result;
    if (tpl.initialization) {
        auto text = substitute_template(*tpl.initialization, rep, start_number, 0);
        if (!text)
            return fail(std::move(text.error()));
        auto joined = join_segment_url(rep.base_url, *text);
        if (!joined)
            return fail(std::move(joined.error()));
        result.init = DashSegment{std::move(*joined), std::nullopt};
    }

    std::optional<std::uint64_t> ticks;
    if (manifest.duration_secs)
        ticks = presentation_ticks(*manifest.duration_secs, timescale);

    Result<Pairs, core::ProviderError> pairs = Pairs{};
    std::optional<std::uint64_t> end;
    if (tpl.segment_timeline) {
        pairs = timeline_pairs(*tpl.segment_timeline, start_number, offset, ticks, manifest, end);
    } else {
        if (tpl.duration.value_or(0) == 0)
            return fail(not_dash("SegmentTemplate без duration и SegmentTimeline"));
        if (!ticks)
            return fail(no_duration(manifest));
        pairs = duration_pairs(*tpl.duration, start_number, offset, *ticks);
        // The last segment ends with the presentation.
        if (*ticks <= std::numeric_limits<std::uint64_t>::max() - offset)
            end = offset + *ticks;
    }
    if (!pairs)
        return fail(std::move(pairs.error()));
    if (pairs->empty())
        return fail(not_dash("у представления «" + text::shown(rep.id) +
                             "» не получилось ни одного сегмента"));

    auto pieces = compile_template(*tpl.media, rep);
    if (!pieces)
        return fail(std::move(pieces.error()));
    if (auto storage = pattern_storage(*pieces, rep.base_url)) {
        storage->pairs = std::move(*pairs);
        storage->timescale = timescale;
        storage->end = end;
        result.media_segments = DashSegmentListBuilder::make(std::move(*storage));
        return result;
    }
    // Every address resolved on its own, once here to find the first failure.
    for (const auto& [number, time] : *pairs) {
        auto joined = join_segment_url(rep.base_url, render(*pieces, number, time));
        if (!joined)
            return fail(std::move(joined.error()));
    }
    DashSegmentList::Storage storage;
    storage.form = DashSegmentList::Storage::Form::segment_template;
    storage.pairs = std::move(*pairs);
    storage.timescale = timescale;
    storage.end = end;
    storage.pieces = std::move(*pieces);
    storage.base = rep.base_url;
    result.media_segments = DashSegmentListBuilder::make(std::move(storage));
    return result;
}

Result<DashSegments, core::ProviderError> expand_list(const DashRepresentation& rep,
                                                      const XList& list) {
    DashSegments result;
    if (list.initialization) {
        url::Url address = rep.base_url;
        if (list.initialization->source_url) {
            auto joined = join_segment_url(rep.base_url, *list.initialization->source_url);
            if (!joined)
                return fail(std::move(joined.error()));
            address = std::move(*joined);
        }
        std::optional<ByteRange> range;
        if (list.initialization->range)
            range = parse_byte_range(*list.initialization->range);
        result.init = DashSegment{std::move(address), range};
    }
    DashSegmentList::Storage storage;
    storage.base = rep.base_url;
    storage.starts.reserve(list.segment_urls.size() + 1);
    storage.has_reference.reserve(list.segment_urls.size());
    bool any_range = false;
    std::vector<std::optional<ByteRange>> ranges;
    ranges.reserve(list.segment_urls.size());
    for (const auto& entry : list.segment_urls) {
        if (entry.media) {
            if (auto joined = join_segment_url(rep.base_url, *entry.media); !joined)
                return fail(std::move(joined.error()));
            storage.references += *entry.media;
        }
        storage.starts.push_back(storage.references.size());
        storage.has_reference.push_back(entry.media.has_value());
        ranges.push_back(entry.media_range ? parse_byte_range(*entry.media_range) : std::nullopt);
        any_range = any_range || ranges.back().has_value();
    }
    if (any_range)
        storage.ranges = std::move(ranges);
    result.media_segments = DashSegmentListBuilder::make(std::move(storage));
    return result;
}

}  // namespace

Result<DashSegments, core::ProviderError> expand_segments(const DashManifest& manifest,
                                                          std::string_view key) {
    const auto found = find_representation(manifest, key);
    if (!found)
        return fail(representation_miss_error(found.error(), key));
    return expand_representation(manifest, **found);
}

Result<DashSegments, core::ProviderError> expand_representation(const DashManifest& manifest,
                                                                const DashRepresentation& rep) {
    if (const auto* tpl = std::get_if<XTemplate>(&rep.segments))
        return expand_template(manifest, rep, *tpl);
    if (const auto* list = std::get_if<XList>(&rep.segments))
        return expand_list(rep, *list);
    if (!rep.has_base_url) {
        return fail(not_dash("у представления «" + text::shown(rep.id) +
                             "» нет ни BaseURL, ни описания сегментов"));
    }
    DashSegments result;
    DashSegmentList::Storage storage;
    storage.base = rep.base_url;
    storage.has_reference.push_back(false);
    storage.starts.push_back(0);
    result.media_segments = DashSegmentListBuilder::make(std::move(storage));
    return result;
}

}  // namespace rurov::providers
