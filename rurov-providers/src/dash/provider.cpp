// The DASH provider: manifest fetch, analysis and plan.

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "dash_errors.hpp"
#include "rurov/base/quote.hpp"
#include "rurov/base/text.hpp"
#include "rurov/providers/dash_provider.hpp"
#include "rurov/providers/dash_segments.hpp"
#include "rurov/providers/hls_provider.hpp"

namespace rurov::providers {

namespace {

using text::ascii_lower;

// What the EssentialProperty elements over a representation ask of a player.
enum class Essentials : std::uint8_t { none, unknown, trick_play };

// The strongest demand wins. Trick play returns at once, even after an unknown scheme; unknown is
// kept while the rest are examined; a colour scheme changes nothing. So an unknown scheme followed
// by a colour one gives unknown, and colour schemes alone give none.
Essentials essentials_of(const DashRepresentation& r) {
    Essentials out = Essentials::none;
    for (const auto& written : r.essential_schemes) {
        // Blanks and letter case are removed from the comparison, so the literals below must be
        // written in lower case.
        const auto scheme = ascii_lower(text::trim_white_space(written));
        // Frames for fast seeking (a few a minute): a slideshow, not a quality.
        if (scheme == "http://dashif.org/guidelines/trickmode")
            return Essentials::trick_play;
        // Colour primaries, transfer and matrix describe the picture; it plays
        // whether or not a player reads them.
        if (!scheme.starts_with("urn:mpeg:mpegb:cicp:"))
            out = Essentials::unknown;
    }
    return out;
}

// Decides what may be analysed and planned at all. An unknown property does not exclude a
// representation here; drop_unknown_properties and the partition in plan_dash deal with that by
// preference.
bool offered(const DashRepresentation& r) {
    return (r.kind == ContentKind::video || r.kind == ContentKind::audio) &&
           essentials_of(r) != Essentials::trick_play;
}

// Takes a pointer because it serves as a predicate over lists of pointers.
bool plain(const DashRepresentation* r) {
    return essentials_of(*r) == Essentials::none;
}

// A player ignores what carries a property it does not know. Such
// representations are left out where one of the same kind without any
// remains; alone they are kept, as they are the only way to the stream.
void drop_unknown_properties(std::vector<const DashRepresentation*>& list) {
    // Expects a list of a single kind. With one unknown among three, two remain; with nothing but
    // unknown ones, the list is left whole.
    if (std::ranges::any_of(list, plain))
        std::erase_if(list, [](const DashRepresentation* r) { return !plain(r); });
}

core::ProviderError not_found(std::string_view what, std::string_view id) {
    return dash_detail::parse_error(std::string(what) + " «" + text::shown(id) +
                                    "» не найден(а) - проанализируйте ссылку заново");
}

core::ProviderError no_streams() {
    return dash_detail::parse_error("В DASH-манифесте нет видео- или аудиопотоков");
}

// The caller drops the result of a stopped call; this only ends it early.
core::ProviderError stopped() {
    return core::ProviderError::network("analysis stopped");
}

// For plans with a single stream: original means no output format is requested, and other formats
// are passed on. Plans with two streams treat original differently, see the end of plan_dash.
std::optional<core::OutputFormat> single_stream_output(core::OutputFormat output) {
    if (output == core::OutputFormat::original)
        return std::nullopt;
    return output;
}

core::MediaVariant variant_of(const DashRepresentation& r, core::VariantKind kind) {
    core::MediaVariant v;
    // The key becomes the variant's id, and plan_dash later looks the representation up by that
    // same value, so the two must stay the same.
    v.id = r.key;
    v.kind = kind;
    v.container = dash_container(r);
    // Needs both dimensions; a width without a height gives no resolution.
    if (kind != core::VariantKind::audio_only && r.width && r.height)
        v.resolution = core::Resolution{*r.width, *r.height};
    // Zero stands for an unstated bandwidth, so the bitrate is left empty instead of being shown
    // as 0.
    if (r.bandwidth != 0)
        v.bitrate = r.bandwidth;
    v.codecs = r.codecs;
    return v;
}

}  // namespace

Result<DashManifest, core::ProviderError> fetch_mpd(const ProviderHttp& http,
                                                    const core::AnalysisRequest& request,
                                                    std::string_view user_agent,
                                                    std::stop_token stop) {
    // Shared first step of analysis and planning, so both see the manifest through the same
    // checks.
    const auto headers = clone_headers(request);
    auto fetched = fetch_text(http, request.url, headers, user_agent, std::move(stop));
    if (!fetched)
        return fail(std::move(fetched.error()));
    // Parses against the address reported by the fetch, not the one requested.
    auto manifest = parse_mpd(fetched->url, fetched->text);
    if (!manifest)
        return fail(std::move(manifest.error()));
    // Protected manifests are refused here, before either caller looks at representations; that is
    // why analyze_dash can mark its result as Clear.
    if (manifest->drm)
        return fail(core::ProviderError::drm(*manifest->drm));
    return manifest;
}

// Tries to expand each offered representation and keeps the keys of those that succeed, in
// manifest order. One failure does not end the loop; the first is remembered so the caller can
// explain an empty result.
ExpandableIds expandable_representation_ids(const DashManifest& manifest, std::stop_token stop) {
    ExpandableIds out;
    for (const auto& r : manifest.representations) {
        if (!offered(r))
            continue;
        // Checked before each expansion. On a stop the keys found so far are still returned, so
        // the caller must check the token itself before treating them as complete.
        if (stop.stop_requested()) {
            if (!out.first_failure)
                out.first_failure = stopped();
            break;
        }
        // The representation itself, not its key: a search by key for each
        // would make an analysis grow with the square of the manifest.
        auto segments = expand_representation(manifest, r);
        // The segments themselves are discarded; what counts is whether the expansion succeeds.
        if (segments) {
            out.ids.push_back(r.key);
        } else if (!out.first_failure) {
            out.first_failure = std::move(segments.error());
        }
    }
    return out;
}

// Returns pointers into manifest.representations, so the manifest must outlive the list and its
// vector must not change meanwhile.
std::vector<const DashRepresentation*> sorted_representations(const DashManifest& manifest,
                                                              ContentKind kind) {
    std::vector<const DashRepresentation*> out;
    for (const auto& r : manifest.representations) {
        if (r.kind == kind)
            out.push_back(&r);
    }
    // Greater height first, then greater bandwidth, with ties left in manifest order. Given as
    // height/bandwidth, 720/9000, 1080/3000, 1080/5000 becomes 1080/5000, 1080/3000, 720/9000. A
    // missing height counts as 0 and sorts last; where none is given, as is usual for audio,
    // bandwidth decides.
    std::ranges::stable_sort(out, [](const DashRepresentation* a, const DashRepresentation* b) {
        const auto ha = a->height.value_or(0);
        const auto hb = b->height.value_or(0);
        if (ha != hb)
            return ha > hb;
        return a->bandwidth > b->bandwidth;
    });
    return out;
}

// For a video representation this tells whether sound is already inside. Without a codecs value
// the answer is false, so it is handled as video without sound and plan_dash looks for a separate
// track.
bool has_audio_codec(const DashRepresentation& representation) {
    if (!representation.codecs)
        return false;
    const auto codecs = ascii_lower(*representation.codecs);
    // Searches for the family name anywhere in the list, so "avc1.64001f, mp4a.40.2" matches on
    // "mp4a" whatever its position or profile suffix.
    return std::ranges::any_of(
        std::initializer_list<std::string_view>{"mp4a", "opus", "ac-3", "ec-3"},
        [&](std::string_view family) { return codecs.find(family) != std::string::npos; });
}

core::Container dash_container(const DashRepresentation& representation) {
    const auto mime = ascii_lower(representation.mime_type.value_or(std::string()));
    if (mime.find("webm") != std::string::npos)
        return core::Container::webm;
    if (mime.find("mp2t") != std::string::npos)
        return core::Container::ts;
    if (mime.find("mp4") != std::string::npos) {
        // The kind matters for MP4 alone: "video/mp4" gives mp4, and an audio representation with
        // an MP4 type gives m4a. A missing or unrecognised type ends as unknown.
        return representation.kind == ContentKind::audio ? core::Container::m4a
                                                         : core::Container::mp4;
    }
    return core::Container::unknown;
}

Result<core::MediaInfo, core::ProviderError> analyze_dash(const ProviderHttp& http,
                                                          std::string_view provider_name,
                                                          const core::AnalysisRequest& request,
                                                          std::string_view user_agent,
                                                          std::stop_token stop) {
    auto manifest = fetch_mpd(http, request, user_agent, stop);
    if (!manifest)
        return fail(std::move(manifest.error()));
    auto expandable = expandable_representation_ids(*manifest, stop);
    // Failing representations are tolerated as long as one expands. If none does, the first
    // recorded reason is returned, or the no-streams message when there was nothing to try.
    if (expandable.ids.empty())
        return fail(expandable.first_failure ? std::move(*expandable.first_failure) : no_streams());
    // A stop in the middle of the expansion may leave some keys; without this check a partial list
    // would be returned as a full analysis.
    if (stop.stop_requested())
        return fail(stopped());
    // The set holds views into the strings of expandable.ids, which must stay unchanged while the
    // set is in use.
    const std::unordered_set<std::string_view> expandable_ids(expandable.ids.begin(),
                                                              expandable.ids.end());
    // The order of the two filters matters. Were unknown properties dropped first, a plain
    // representation that cannot be expanded could push out the one that can, and then be removed
    // itself.
    auto kept = [&](ContentKind kind) {
        auto list = sorted_representations(*manifest, kind);
        std::erase_if(
            list, [&](const DashRepresentation* r) { return !expandable_ids.contains(r->key); });
        drop_unknown_properties(list);
        return list;
    };
    // Each kind is filtered separately, so a plain audio track does not cause video with an
    // unknown property to be dropped.
    const auto video = kept(ContentKind::video);
    const auto audio = kept(ContentKind::audio);

    core::MediaInfo info;
    info.provider = std::string(provider_name);
    info.source_url = request.url.href();
    info.duration_secs = manifest->duration_secs;
    info.protection = core::Protection::Clear{};
    // Video variants come first, then audio, each group best first as sorted above.
    for (const auto* r : video) {
        info.variants.push_back(variant_of(*r, has_audio_codec(*r)
                                                   ? core::VariantKind::video_audio
                                                   : core::VariantKind::video_only));
    }
    for (const auto* r : audio)
        info.variants.push_back(variant_of(*r, core::VariantKind::audio_only));
    if (info.variants.empty())
        return fail(no_streams());
    // Audio appears twice in the result, as an audio-only variant and as a track to go with a
    // video. Both carry the same key, so plan_dash can resolve either.
    for (const auto* r : audio) {
        core::AudioTrack track;
        track.id = r->key;
        // "und" is the standard code for an undetermined language and is treated like a missing
        // one.
        if (r->lang && *r->lang != "und")
            track.language = r->lang;
        track.codecs = r->codecs;
        info.audio_tracks.push_back(std::move(track));
    }
    return info;
}

Result<core::DownloadPlan, core::ProviderError> plan_dash(const ProviderHttp& http,
                                                          const core::Selection& selection,
                                                          const core::AnalysisRequest& request,
                                                          std::string_view user_agent,
                                                          std::stop_token stop) {
    // Fetches and parses the manifest again instead of relying on the analysis, so a
    // representation offered earlier may be gone by now.
    auto manifest = fetch_mpd(http, request, user_agent, stop);
    if (!manifest)
        return fail(std::move(manifest.error()));
    const auto found = find_representation(*manifest, selection.variant_id);
    // An ambiguous id gets its own error; the not-found message below would wrongly suggest that
    // nothing matched.
    if (!found && found.error() == RepresentationMiss::ambiguous)
        return fail(representation_miss_error(found.error(), selection.variant_id));
    // Repeats the offered test because the id comes from the caller and could name a trick-play or
    // other representation that the analysis left out.
    if (!found || !offered(**found))
        return fail(not_found("Вариант", selection.variant_id));
    const DashRepresentation* chosen = *found;

    core::DashPlan plan;
    plan.mpd_url = request.url.href();
    plan.headers = clone_headers(request);
    // An audio variant is downloaded alone, so a requested audio track is not looked at.
    if (chosen->kind == ContentKind::audio) {
        plan.audio_id = chosen->key;
        plan.merge_output = single_stream_output(selection.output);
        return plan;
    }
    plan.video_id = chosen->key;
    // Sound is already part of this stream; adding a separate track would give the result two. A
    // requested audio track is not consulted here either.
    if (has_audio_codec(*chosen)) {
        plan.merge_output = single_stream_output(selection.output);
        return plan;
    }

    // Stays null when no audio can be found, which leads to a plan with video alone instead of an
    // error.
    const DashRepresentation* audio = nullptr;
    if (selection.audio_track_id) {
        const auto track = find_representation(*manifest, *selection.audio_track_id);
        if (!track && track.error() == RepresentationMiss::ambiguous)
            return fail(representation_miss_error(track.error(), *selection.audio_track_id));
        // The track must be audio: the id of a video representation is reported as not found.
        if (!track || (*track)->kind != ContentKind::audio || !offered(**track))
            return fail(not_found("Аудиодорожка", *selection.audio_track_id));
        audio = *track;
    } else {
        // The default track is the best one that can actually be downloaded:
        // the analysis offered only audio whose segments expand, and audio
        // with an unknown property only where no other expands.
        auto candidates = sorted_representations(*manifest, ContentKind::audio);
        std::erase_if(candidates, [](const DashRepresentation* r) { return !offered(*r); });
        // Moves the plain ones to the front and keeps the quality order within both groups. An
        // unknown one at 256 kbit/s with plain ones at 128 and 64 gives 128, 64, 256, so the
        // unknown one is tried last.
        std::stable_partition(candidates.begin(), candidates.end(), plain);
        for (const auto* candidate : candidates) {
            if (stop.stop_requested())
                return fail(stopped());
            // Stops at the first candidate that expands, so no more tracks are expanded than
            // needed. A candidate that fails is skipped and its error is not reported.
            if (expand_segments(*manifest, candidate->key)) {
                audio = candidate;
                break;
            }
        }
    }
    if (audio) {
        plan.audio_id = audio->key;
        // Two streams have to be merged into one file, so original cannot stay without a format as
        // in single_stream_output and becomes mp4. An explicit choice is kept.
        plan.merge_output = selection.output == core::OutputFormat::original
                                ? core::OutputFormat::mp4
                                : selection.output;
    } else {
        plan.merge_output = single_stream_output(selection.output);
    }
    return plan;
}

DashHandover dash_handover() {
    // Bundles analysis and planning as callables. They capture nothing: the HTTP access, user
    // agent and stop token come with each call, so the bundle may be kept without tying it to a
    // provider object.
    DashHandover handover;
    handover.analyze = [](const ProviderHttp& http, std::string_view provider_name,
                          const core::AnalysisRequest& request, std::string_view user_agent,
                          std::stop_token stop) {
        return analyze_dash(http, provider_name, request, user_agent, std::move(stop));
    };
    handover.plan = [](const ProviderHttp& http, const core::Selection& selection,
                       const core::AnalysisRequest& request, std::string_view user_agent,
                       std::stop_token stop) {
        return plan_dash(http, selection, request, user_agent, std::move(stop));
    };
    return handover;
}

std::uint8_t DashProvider::score(const core::AnalysisRequest& request) const {
    // Looks at the path without the query and ignores case, so "/a/Manifest.MPD" scores 90 even
    // with parameters after it. Any other ending scores 0.
    return ascii_lower(request.url.pathname()).ends_with(".mpd") ? 90 : 0;
}

Result<core::MediaInfo, core::ProviderError> DashProvider::analyze(
    const core::AnalysisRequest& request, std::string_view user_agent, std::stop_token stop) const {
    return analyze_dash(http_, name(), request, user_agent, std::move(stop));
}

Result<core::DownloadPlan, core::ProviderError> DashProvider::plan(
    const core::MediaInfo& /*info*/, const core::Selection& selection,
    const core::AnalysisRequest& request, std::stop_token stop) const {
    // This call receives no user agent, so the common constant is used. The analysis result is not
    // needed, since plan_dash reads the manifest afresh.
    return plan_dash(http_, selection, request, http::kUserAgent, std::move(stop));
}

}  // namespace rurov::providers
