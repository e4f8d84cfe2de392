// yt-dlp's JSON answer and the variants built from its formats: the offer
// only holds formats that were in the answer, and a description made of it
// survives its JSON form.

#include <algorithm>
#include <cmath>
#include <set>

#include "check.hpp"
#include "rurov/base/json.hpp"
#include "rurov/core/media.hpp"
#include "rurov/providers/ytdlp_formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rurov;
    const std::string_view text = fuzz::as_text(data, size);
    auto info = providers::parse_yt_info(text);
    if (!info) {
        FUZZ_CHECK(!info.error().message.empty());
        return 0;
    }
    auto second = providers::parse_yt_info(text);
    FUZZ_CHECK(second && *second == *info);

    const providers::YtdlpMedia media = providers::build_ytdlp_media(info->formats);
    std::set<std::string> ids;
    for (const auto& f : info->formats)
        ids.insert(f.format_id);
    FUZZ_CHECK(media.variants.size() <= info->formats.size());
    FUZZ_CHECK(media.audio_tracks.size() <= media.variants.size());
    if (media.drm_only)
        FUZZ_CHECK(media.variants.empty());
    for (const auto& v : media.variants)
        FUZZ_CHECK(ids.contains(v.id));
    for (const auto& t : media.audio_tracks)
        FUZZ_CHECK(ids.contains(t.id));
    // Audio tracks are one per language.
    std::set<std::optional<std::string>> languages;
    for (const auto& t : media.audio_tracks)
        FUZZ_CHECK(languages.insert(t.language).second);

    core::MediaInfo description;
    description.provider = "ytdlp";
    description.source_url = "https://video.example/watch?v=1";
    description.title = info->title;
    description.duration_secs = info->duration;
    description.thumbnail_url = info->thumbnail;
    description.variants = media.variants;
    description.audio_tracks = media.audio_tracks;
    const std::string written = core::write_media_info(description);
    auto parsed = json::parse(written);
    if (!parsed)
        fuzz::invariant_broken("written description parses", __FILE__, __LINE__, written, {});
    auto back = core::read_media_info(*parsed, json::Context::of_text(written));
    if (!back)
        fuzz::invariant_broken("written description reads", __FILE__, __LINE__, written,
                               back.error().message);
    core::MediaInfo expected = description;
    // A long title is cut when a description is read.
    core::cut_title(expected.title);
    // A duration that is not finite is written as null.
    if (expected.duration_secs && !std::isfinite(*expected.duration_secs))
        expected.duration_secs.reset();
    FUZZ_CHECK(*back == expected);
    return 0;
}
