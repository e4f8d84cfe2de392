// Reading a manifest: root check, records, live and period checks, then the
// walk that gives every representation its inherited values.

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "dash_errors.hpp"
#include "rurov/base/quote.hpp"
#include "rurov/base/text.hpp"
#include "rurov/core/link.hpp"
#include "rurov/providers/dash_manifest.hpp"
#include "url_join.hpp"

namespace rurov::providers {

using dash_detail::not_dash;

namespace {

using text::ascii_lower;

// Case matters here: content_kind passes text that is already lower-cased, while parse_mpd looks
// for the root tag exactly as written.
bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Reads one part of a duration with its unit table, adding into `sum`.
// Years and months have no fixed length in seconds, yet packagers write them
// as zeros ("P0Y0M0DT0H0M16S"): a zero count of either reads as nothing, any
// other count makes the part unreadable.
bool read_duration_part(std::string_view part, bool time_part, double& sum) {
    // Digits gather here until a unit letter closes them. A letter with no digits before it, or
    // digits left over with no letter after them, make the part unreadable. The time part "1H30M"
    // adds 1 * 3600 and then 30 * 60, so `sum` grows by 5400.
    std::string number;
    for (char c : part) {
        if (text::is_ascii_digit(c) || c == '.') {
            number += c;
            continue;
        }
        double unit;
        bool zero_only = false;
        // M is a month before the "T" and a minute after it, so each letter is tested together
        // with `time_part`. Anything outside the two tables, such as a minus sign or a second "T",
        // makes the part unreadable.
        if (!time_part && (c == 'Y' || c == 'M')) {
            unit = 0;
            zero_only = true;
        } else if (!time_part && c == 'D') {
            unit = 86400;
        } else if (time_part && c == 'H') {
            unit = 3600;
        } else if (time_part && c == 'M') {
            unit = 60;
        } else if (time_part && c == 'S') {
            unit = 1;
        } else {
            return false;
        }
        // Refuses two dots, a lone dot and a missing number. The last of these also keeps front()
        // and back() below from being called on an empty string.
        const auto dots = std::ranges::count(number, '.');
        if (dots > 1 || number.size() == static_cast<std::size_t>(dots))
            return false;
        // "1." and ".5" are numbers; from_chars wants a digit on both sides.
        if (number.front() == '.')
            number.insert(number.begin(), '0');
        if (number.back() == '.')
            number += '0';
        double value = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (end != number.data() + number.size() ||
            (ec != std::errc{} && ec != std::errc::result_out_of_range)) {
            return false;
        }
        if (ec == std::errc::result_out_of_range)
            value = std::numeric_limits<double>::infinity();
        if (zero_only) {
            if (value != 0)
                return false;
            number.clear();
            continue;
        }
        sum += value * unit;
        number.clear();
    }
    return number.empty();
}

// Feeds has_base_url in parse_mpd. A blank entry counts as not written, in line with
// resolve_base_url, which leaves the base unchanged for a blank first entry.
bool has_text(const std::vector<std::string>& base_urls) {
    return std::ranges::any_of(
        base_urls, [](const std::string& s) { return !text::trim_white_space(s).empty(); });
}

SegmentSource segment_source(const XPeriod& period, const XAdaptation& adaptation,
                             const XRep& rep) {
    // Templates are merged from the outside in: the adaptation set's over the period's, then the
    // representation's over that result. A template at any level therefore wins over every
    // SegmentList, even one written on the representation itself.
    auto merged = merge_template(
        rep.segment_template, merge_template(adaptation.segment_template, period.segment_template));
    if (merged)
        return std::move(*merged);
    // Lists, unlike templates, are not merged: the innermost one is taken whole.
    if (rep.segment_list)
        return *rep.segment_list;
    if (adaptation.segment_list)
        return *adaptation.segment_list;
    if (period.segment_list)
        return *period.segment_list;
    // Neither a template nor a list at any level. clock_offset reads this state as the SegmentBase
    // case.
    return std::monostate{};
}

// The seconds a representation's media timestamps run ahead of the
// presentation's, from the kind of element that gives its segments; each of
// its two attributes is taken from the innermost level that states it (the
// template's levels are merged already).
double clock_offset(const XPeriod& period, const XAdaptation& adaptation, const XRep& rep,
                    const SegmentSource& segments) {
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> timescale;
    // Fills only what is still unset, so the calls below must run from the innermost level
    // outwards. If the representation states timescale 90000 alone and its set states offset
    // 900000 with timescale 1000, the result is 900000 / 90000 = 10 seconds. The parameter is
    // generic because it receives both a pointer to the merged template and the optional elements
    // of each level.
    auto take = [&](const auto& level) {
        if (!level)
            return;
        offset = offset ? offset : level->presentation_time_offset;
        timescale = timescale ? timescale : level->timescale;
    };
    if (const auto* tpl = std::get_if<XTemplate>(&segments)) {
        take(tpl);
    } else if (std::holds_alternative<XList>(segments)) {
        // `segments` holds just the one chosen list, so the attributes are gathered again from all
        // three levels; an outer list can still supply an offset that the chosen one leaves out.
        take(rep.segment_list);
        take(adaptation.segment_list);
        take(period.segment_list);
    } else {
        take(rep.segment_base);
        take(adaptation.segment_base);
        take(period.segment_base);
    }
    if (!offset)
        return 0;
    // An absent timescale counts as 1, and so does a zero one, which would otherwise divide by
    // zero.
    return static_cast<double>(*offset) /
           static_cast<double>(timescale && *timescale != 0 ? *timescale : 1);
}

// Decides by the declared type first and by the codecs only when that type settles nothing.
// "application/mp4" with codecs "avc1.64001f" passes all the type tests and becomes video through
// "avc".
ContentKind content_kind(const XAdaptation& adaptation, const XRep& rep) {
    const std::string* type = nullptr;
    // One type string is chosen, not combined: a MIME type on the representation hides the set's,
    // and either hides the set's content type, even when the chosen text turns out to say nothing
    // useful.
    if (rep.mime_type) {
        type = &*rep.mime_type;
    } else if (adaptation.mime_type) {
        type = &*adaptation.mime_type;
    } else if (adaptation.content_type) {
        type = &*adaptation.content_type;
    }
    const auto lowered = ascii_lower(type ? std::string_view(*type) : std::string_view());
    if (lowered.starts_with("video"))
        return ContentKind::video;
    if (lowered.starts_with("audio"))
        return ContentKind::audio;
    if (lowered.starts_with("text"))
        return ContentKind::text;
    // Subtitle types may begin with "application", as "application/ttml+xml" does, so these words
    // are searched for anywhere in the type.
    if (contains(lowered, "ttml") || contains(lowered, "vtt"))
        return ContentKind::text;

    const std::string* codecs = rep.codecs          ? &*rep.codecs
                                : adaptation.codecs ? &*adaptation.codecs
                                                    : nullptr;
    const auto c = ascii_lower(codecs ? std::string_view(*codecs) : std::string_view());
    // The video words go first: a representation that lists both "avc1" and "mp4a" codecs is a
    // video with sound, and must not be taken for an audio track.
    for (const char* word : {"avc", "hvc", "hev", "vp09", "vp9", "av01"}) {
        if (contains(c, word))
            return ContentKind::video;
    }
    for (const char* word : {"mp4a", "opus", "ac-3", "ec-3", "flac"}) {
        if (contains(c, word))
            return ContentKind::audio;
    }
    return ContentKind::unknown;
}

// The keys of `reps` (parse_mpd tells the rule); `sets` holds the qualifier
// of each one's AdaptationSet. Linear in the count, however hostile the ids.
void give_keys(std::vector<DashRepresentation>& reps, const std::vector<std::string>& sets) {
    // The map's keys are views into the ids in `reps`, so no id may change and the vector may not
    // grow while this function runs; only `key` is written.
    std::unordered_map<std::string_view, std::size_t> uses;
    for (const auto& r : reps)
        ++uses[r.id];
    std::unordered_set<std::string> taken;
    for (const auto& r : reps)
        taken.insert(r.id);
    // Where the search for a free ".n" after a qualified key goes on.
    std::unordered_map<std::string, std::uint64_t> next_suffix;
    for (std::size_t i = 0; i < reps.size(); ++i) {
        auto& r = reps[i];
        if (uses[r.id] == 1) {
            r.key = r.id;
            continue;
        }
        const std::string qualified = r.id + "@" + sets[i];
        auto& n = next_suffix[qualified];
        std::string key = qualified;
        for (n = std::max<std::uint64_t>(n, 1); taken.contains(key);)
            key = qualified + "." + std::to_string(++n);
        taken.insert(key);
        r.key = std::move(key);
    }
}

}  // namespace

// The pointer given back points into `manifest` and holds only as long as that object lives and
// its representations are not changed.
Result<const DashRepresentation*, RepresentationMiss> find_representation(
    const DashManifest& manifest, std::string_view key) {
    const auto it = std::ranges::find(manifest.representations, key, &DashRepresentation::key);
    if (it != manifest.representations.end())
        return &*it;
    // A unique id is its own key, so an id found here is a repeated one.
    if (std::ranges::count(manifest.representations, key, &DashRepresentation::id) > 1)
        return fail(RepresentationMiss::ambiguous);
    return fail(RepresentationMiss::absent);
}

// Both messages ask for a new analysis because keys depend on the whole manifest: "v" is a key
// while it is unique, but gives way to keys such as "v@1" and "v@2" once the id is repeated.
core::ProviderError representation_miss_error(RepresentationMiss miss, std::string_view key) {
    if (miss == RepresentationMiss::ambiguous) {
        return dash_detail::parse_error("В DASH-манифесте несколько представлений «" +
                                        text::shown(key) + "» - проанализируйте ссылку заново");
    }
    return dash_detail::parse_error("Представление «" + text::shown(key) +
                                    "» не найдено - проанализируйте ссылку заново");
}

std::optional<double> parse_iso_duration(std::string_view text) {
    const auto s = text::trim_white_space(text);
    if (s.empty() || s.front() != 'P')
        return std::nullopt;
    const auto rest = s.substr(1);
    const auto t = rest.find('T');
    // Without a "T", find gives npos and substr takes everything, so "P1D" is all date and its
    // time half stays empty. "P1DT2H" splits into "1D" and "2H" and gives 86400 + 7200 = 93600
    // seconds.
    const auto date = rest.substr(0, t);
    const auto time = t == std::string_view::npos ? std::string_view() : rest.substr(t + 1);
    double sum = 0;
    // A failed part may already have added to `sum`, which is why the sum is dropped rather than
    // returned in part.
    if (!read_duration_part(date, false, sum) || !read_duration_part(time, true, sum))
        return std::nullopt;
    return sum;
}

// Only the first entry is followed; with none, or a blank one, the level adds nothing and the
// outer base passes through. parse_mpd calls this once per level, each result being the base of
// the next, so relative parts add up from the manifest's own link inwards.
Result<url::Url, core::ProviderError> resolve_base_url(const url::Url& base,
                                                       const std::vector<std::string>& base_urls) {
    if (base_urls.empty())
        return base;
    const auto first = text::trim_white_space(base_urls.front());
    if (first.empty())
        return base;
    auto joined = dash_detail::join_url(base, first);
    if (!joined)
        return fail(not_dash("BaseURL «" + text::shown(first) + "»: " + joined.error()));
    return std::move(*joined);
}

// Nothing means no protection element at all, whereas `unknown` means protected by a system not
// listed here. Entries that name no listed system are passed over, so a general one placed first
// does not hide the system named after it.
std::optional<core::DrmSystem> detect_drm_system(const std::vector<XProtection>& protections) {
    if (protections.empty())
        return std::nullopt;
    for (const auto& p : protections) {
        // The identifiers below are in lower case, and manifests also write them in upper case.
        const auto scheme = ascii_lower(text::trim_white_space(p.scheme_id_uri));
        if (scheme.empty())
            continue;
        if (scheme == "urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed")
            return core::DrmSystem::widevine;
        if (scheme == "urn:uuid:9a04f079-9840-4286-ab92-e65be0885f95")
            return core::DrmSystem::play_ready;
        if (scheme == "urn:uuid:94ce86fb-07ff-4f43-adb8-93d2fa968ca2")
            return core::DrmSystem::fair_play;
    }
    return core::DrmSystem::unknown;
}

std::optional<XTemplate> merge_template(const std::optional<XTemplate>& inner,
                                        const std::optional<XTemplate>& outer) {
    if (!inner)
        return outer;
    if (!outer)
        return inner;
    // Each attribute falls back on its own: an inner template with just `media` still takes the
    // outer timescale and start number. A duration from one level and a timeline from the other
    // can thus both be present. A field added to XTemplate needs its line here, or it is lost
    // whenever both levels have a template.
    XTemplate merged;
    merged.media = inner->media ? inner->media : outer->media;
    merged.initialization = inner->initialization ? inner->initialization : outer->initialization;
    merged.start_number = inner->start_number ? inner->start_number : outer->start_number;
    merged.timescale = inner->timescale ? inner->timescale : outer->timescale;
    merged.duration = inner->duration ? inner->duration : outer->duration;
    merged.presentation_time_offset = inner->presentation_time_offset
                                          ? inner->presentation_time_offset
                                          : outer->presentation_time_offset;
    merged.segment_timeline =
        inner->segment_timeline ? inner->segment_timeline : outer->segment_timeline;
    return merged;
}

Result<DashManifest, core::ProviderError> parse_mpd(const url::Url& manifest_url,
                                                    std::string_view text) {
    if (!contains(text, "<MPD"))
        return fail(not_dash("нет корневого элемента MPD"));
    auto records = read_mpd_records(text);
    if (!records)
        return fail(not_dash(records.error()));
    const XMpd& mpd = *records;

    // An absent type counts as a recording. This check comes before the period checks so that a
    // live manifest is named as such, however many periods it has.
    if (mpd.type && *mpd.type == "dynamic") {
        return fail(dash_detail::unsupported_error(
            "Это прямая трансляция - RUROV пока скачивает только записи",
            {"MPD type=\"dynamic\""}));
    }
    if (mpd.periods.empty())
        return fail(not_dash("нет Period"));
    if (mpd.periods.size() > 1) {
        return fail(dash_detail::unsupported_error(
            "DASH из нескольких частей (Period) пока не поддерживается",
            {"Period: " + std::to_string(mpd.periods.size())}));
    }
    const XPeriod& period = mpd.periods.front();

    DashManifest manifest;
    if (period.duration)
        manifest.duration_secs = parse_iso_duration(*period.duration);
    // The manifest's total stands in both when the period gives no duration and when its duration
    // cannot be read. That is sound because exactly one period is left at this point.
    if (!manifest.duration_secs && mpd.media_presentation_duration) {
        manifest.duration_secs = parse_iso_duration(*mpd.media_presentation_duration);
    }
    if (!manifest.duration_secs) {
        // Kept so that a refusal can name what the manifest wrote.
        const auto& written = period.duration ? period.duration : mpd.media_presentation_duration;
        if (written)
            manifest.unread_duration = text::trim_white_space(*written);
    }

    auto mpd_base = resolve_base_url(manifest_url, mpd.base_urls);
    if (!mpd_base)
        return fail(std::move(mpd_base.error()));
    auto period_base = resolve_base_url(*mpd_base, period.base_urls);
    if (!period_base)
        return fail(std::move(period_base.error()));
    // Worked out once for the two outer levels; the set and the representation then add their own,
    // so has_base_url is true when at least one of the four levels wrote a base link.
    const bool outer_base_text = has_text(mpd.base_urls) || has_text(period.base_urls);

    std::vector<std::string> sets;  // the qualifier of each representation's set
    for (std::size_t place = 0; place < period.adaptation_sets.size(); ++place) {
        const XAdaptation& adaptation = period.adaptation_sets[place];
        // A set without a usable id is named by its place counted from 1, so the first such set in
        // the document gives keys like "v@1".
        const std::string set = adaptation.id && !text::trim_white_space(*adaptation.id).empty()
                                    ? *adaptation.id
                                    : std::to_string(place + 1);
        // The first protected set or representation decides for the whole manifest. The set is
        // asked before its representations, and a result of `unknown` also ends the search.
        if (!manifest.drm)
            manifest.drm = detect_drm_system(adaptation.content_protections);
        auto adaptation_base = resolve_base_url(*period_base, adaptation.base_urls);
        if (!adaptation_base)
            return fail(std::move(adaptation_base.error()));
        const bool adaptation_base_text = outer_base_text || has_text(adaptation.base_urls);
        for (const auto& rep : adaptation.representations) {
            if (!manifest.drm)
                manifest.drm = detect_drm_system(rep.content_protections);
            auto rep_base = resolve_base_url(*adaptation_base, rep.base_urls);
            if (!rep_base)
                return fail(std::move(rep_base.error()));
            DashRepresentation r;
            r.id = rep.id;
            r.bandwidth = rep.bandwidth.value_or(0);
            r.width = rep.width ? rep.width : adaptation.width;
            r.height = rep.height ? rep.height : adaptation.height;
            r.codecs = rep.codecs ? rep.codecs : adaptation.codecs;
            r.mime_type = rep.mime_type ? rep.mime_type : adaptation.mime_type;
            r.lang = adaptation.lang;
            r.kind = content_kind(adaptation, rep);
            // Essential properties add up instead of overriding: the set's schemes come first and
            // the representation's follow.
            for (const auto* level :
                 {&adaptation.essential_properties, &rep.essential_properties}) {
                for (const auto& property : *level)
                    r.essential_schemes.push_back(property.scheme_id_uri);
            }
            r.base_url = std::move(*rep_base);
            r.has_base_url = adaptation_base_text || has_text(rep.base_urls);
            // Must come before the clock offset, which reads `r.segments` to know which kind of
            // element to take its attributes from.
            r.segments = segment_source(period, adaptation, rep);
            r.clock_offset = clock_offset(period, adaptation, rep, r.segments);
            manifest.representations.push_back(std::move(r));
            // Pushed in step with the representation above: give_keys pairs the two vectors by
            // index.
            sets.push_back(set);
        }
    }
    if (manifest.representations.empty())
        return fail(not_dash("нет Representation"));
    // Runs after the whole walk, since an id may be repeated in a later set and its uses must be
    // counted across all of them.
    give_keys(manifest.representations, sets);
    return manifest;
}

}  // namespace rurov::providers
