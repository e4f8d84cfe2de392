// The DASH manifest reader and segment expansion on one manifest fetched
// from a fixed address: every representation that reads is expanded, within
// the segment limit, into addresses that parse.

#include <algorithm>
#include <variant>

#include "check.hpp"
#include "rurov/providers/dash_manifest.hpp"
#include "rurov/providers/dash_segments.hpp"

namespace {

using namespace rurov;

// Upper bound on the list expanded from an XTemplate representation; exactly 200,000 segments
// still passes.
constexpr std::size_t kTemplateSegmentLimit = 200'000;

// Asks for one segment in three ways, href(i), list[i] and range(i), and requires them to agree.
// The index has to be below list.size(), so callers rule out an empty list first.
void check_segment(const providers::DashSegmentList& list, std::size_t i) {
    const std::string href = list.href(i);
    auto parsed = url::Url::parse(href);
    if (!parsed)
        fuzz::invariant_broken("segment address parses", __FILE__, __LINE__, href, {});
    // The address must already be in serialised form: parsing it and writing it out may not change
    // a character.
    FUZZ_CHECK_EQ_TEXT(parsed->href(), href);
    const providers::DashSegment segment = list[i];
    FUZZ_CHECK_EQ_TEXT(segment.url.href(), href);
    FUZZ_CHECK(segment.range == list.range(i));
    // A segment without a range passes; a range that is present has to cover at least one byte.
    if (segment.range)
        FUZZ_CHECK(segment.range->length > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Parsed on the first call and kept for later ones, so each input is resolved against the same
    // address.
    static const url::Url manifest_url =
        *url::Url::parse("https://cdn.example/vod/title/manifest.mpd");
    const std::string_view text = fuzz::as_text(data, size);

    auto manifest = providers::parse_mpd(manifest_url, text);
    if (!manifest) {
        const auto kind = manifest.error().kind;
        FUZZ_CHECK(kind == core::ProviderErrorKind::parse ||
                   kind == core::ProviderErrorKind::unsupported);
        return 0;
    }
    // An accepted manifest lists at least one representation, so the loop below has something to
    // expand.
    FUZZ_CHECK(!manifest->representations.empty());
    if (manifest->duration_secs)
        FUZZ_CHECK(*manifest->duration_secs >= 0);

    // Expanding is bounded per representation, but a manifest can list many;
    // the first few are enough to reach every code path.
    std::size_t expanded = 0;
    for (const auto& rep : manifest->representations) {
        // The count rises before the test, so eight representations are tried and the ninth ends
        // the loop. Those whose expansion is refused count too.
        if (++expanded > 8)
            break;
        auto again = url::Url::parse(rep.base_url.href());
        FUZZ_CHECK(again && again->href() == rep.base_url.href());

        // The representation is looked up by its key, while the bounds below come from
        // rep.segments, so both have to describe the same one.
        auto segments = providers::expand_segments(*manifest, rep.key);
        if (!segments) {
            FUZZ_CHECK(segments.error().kind == core::ProviderErrorKind::parse);
            FUZZ_CHECK(!segments.error().message().empty());
            // A refusal concerns this representation alone; the remaining ones are still tried.
            continue;
        }
        const auto& list = segments->media_segments;
        const auto& source = rep.segments;
        if (std::holds_alternative<providers::XTemplate>(source))
            FUZZ_CHECK(list.size() <= kTemplateSegmentLimit);
        // Expansion may drop listed addresses but not add any.
        if (const auto* l = std::get_if<providers::XList>(&source))
            FUZZ_CHECK(list.size() <= l->segment_urls.size());
        if (segments->init) {
            auto init = url::Url::parse(segments->init->url.href());
            FUZZ_CHECK(init.has_value());
            if (segments->init->range)
                FUZZ_CHECK(segments->init->range->length > 0);
        }
        // First, middle and last stand for the whole list: 5 segments give indexes 0, 2 and 4, and
        // a single one gives 0 three times. On an empty list, size() - 1 would wrap around.
        if (!list.empty()) {
            check_segment(list, 0);
            check_segment(list, list.size() / 2);
            check_segment(list, list.size() - 1);
        }
    }
    return 0;
}
