#pragma once

// Outside text that refusals must not quote whole: values of a million
// characters with a right-to-left override near their start, which a
// refusal shows as an escape.

#include <string>
#include <string_view>

namespace rurov::testing {

// U+202E RIGHT-TO-LEFT OVERRIDE, as written and as a refusal shows it.
inline constexpr std::string_view kOverride = "\xE2\x80\xAE";
inline constexpr std::string_view kOverrideShown = "\\u{202e}";

// A DASH manifest of one video Representation "v" (4 s in pieces of 2 s by
// @duration) whose SegmentTemplate has a presentationTimeOffset of a million
// digits, kOverride after the first: a manifest that reads at the analysis
// can change to this before the download.
inline std::string manifest_with_a_huge_offset() {
    return "<MPD mediaPresentationDuration=\"PT4S\"><Period><AdaptationSet "
           "mimeType=\"video/mp4\"><SegmentTemplate timescale=\"1\" duration=\"2\" "
           "media=\"$Number$.m4s\" presentationTimeOffset=\"1" +
           std::string(kOverride) + std::string(1'000'000, '9') +
           "\"/><Representation id=\"v\"/></AdaptationSet></Period></MPD>";
}

}  // namespace rurov::testing
