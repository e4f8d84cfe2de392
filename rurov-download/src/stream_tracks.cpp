#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <variant>

#include "runner_paths.hpp"
#include "rurov/base/text.hpp"
#include "rurov/media/language.hpp"
#include "rurov/providers/dash_manifest.hpp"
#include "rurov/providers/dash_segments.hpp"
#include "rurov/providers/hls.hpp"
#include "rurov/providers/hls_provider.hpp"
#include "rurov/providers/net.hpp"
#include "stream.hpp"
#include "track_estimate.hpp"

namespace rurov::download {
namespace {

// A segment's stated duration (HLS EXTINF, a DASH template's duration or
// timeline) in microseconds; 0 for one that is not a positive, finite
// number of seconds below a day (a playlist's mistake or a hostile value:
// the progress estimate then goes by sizes alone).
std::uint64_t stated_micros(double secs) {
    if (!(secs > 0.0 && secs < 86400.0))
        return 0;
    return static_cast<std::uint64_t>(std::llround(secs * 1e6));
}

// An HLS segment's duration as the progress estimate takes it: a duration
// that rounds to more than the playlist's target duration breaks RFC 8216's
// bound, and counts as the target (a day beside a target of 2 s would
// stand for a day of bytes).
double bounded_secs(double secs, std::optional<std::uint64_t> target) {
    if (target && *target > 0 && std::isfinite(secs) &&
        std::round(secs) > static_cast<double>(*target)) {
        return static_cast<double>(*target);
    }
    return secs;
}

bool is_audio_output(core::OutputFormat output) {
    return output == core::OutputFormat::mp3 || output == core::OutputFormat::m4a ||
           output == core::OutputFormat::wav;
}

// A provider failure while the job's token has fired is the stop itself: the
// fetch was cut short by it.
DownloadError fetch_error(const JobContext& context, core::ProviderError error) {
    if (context.token.stop_requested())
        return DownloadError::stopped();
    return download_error_from(std::move(error));
}

// The client for playlist and manifest fetches: the download client, with a
// limit on the whole request, so that a server that trickles its text cannot
// hold the task for ever.
Result<providers::ProviderHttp, DownloadError> text_client(const JobContext& context) {
    http::ClientConfig config = context.http_client.config();
    const auto limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(context.text_fetch_limit);
    config.total_timeout = config.total_timeout ? std::min(*config.total_timeout, limit) : limit;
    auto client = http::Client::create(std::move(config));
    if (!client)
        return fail(download_error_from_transport(client.error()));
    return providers::ProviderHttp{std::move(*client), context.allow_local};
}

// An HLS or DASH byte range (offset and length) as the download's own.
template <class Range>
std::optional<StreamByteRange> to_range(const std::optional<Range>& range) {
    if (!range)
        return std::nullopt;
    return StreamByteRange{range->offset, range->length};
}

std::string describe(const core::Protection& protection) {
    if (protection.is_clear())
        return "Clear";
    if (protection.is_aes128())
        return "Aes128";
    return "Drm(" + std::string(core::display_name(*protection.drm_system())) + ")";
}

std::optional<StreamKey> stream_key(const std::optional<providers::SegmentKey>& key) {
    if (!key)
        return std::nullopt;
    return StreamKey{std::string(key->url.href()), key->iv};
}

Result<StreamTrack, DownloadError> hls_track(const JobContext& context,
                                             const providers::ProviderHttp& http,
                                             const std::string& playlist_url,
                                             const core::Headers& headers,
                                             std::optional<std::uint64_t> bandwidth) {
    auto url = check_plan_url(playlist_url);
    if (!url)
        return fail(std::move(url.error()));
    auto fetched =
        providers::fetch_playlist(http, *url, headers, context.user_agent, context.token);
    if (!fetched)
        return fail(fetch_error(context, std::move(fetched.error())));

    const auto* media = std::get_if<providers::HlsMedia>(&fetched->second);
    if (!media)
        return fail(DownloadError::other("Вместо плейлиста сегментов пришёл master-плейлист"));
    if (!media->end_list) {
        return fail(
            DownloadError::other("Это прямая трансляция - RUROV пока скачивает только записи"));
    }
    auto protection = providers::check_hls_encryption(media->keys);
    if (!protection)
        return fail(download_error_from(std::move(protection.error())));
    if (!protection->is_clear() && !protection->is_aes128()) {
        return fail(
            DownloadError::other("Неподдерживаемое шифрование потока: " + describe(*protection)));
    }

    StreamTrack track;
    std::optional<providers::InitSection> init;
    double duration = 0;
    track.media_segments.reserve(media->segments.size());
    for (const auto& segment : media->segments) {
        const double secs = bounded_secs(segment.duration, media->target_duration);
        duration += secs;
        if (segment.init_section) {
            if (init && *init != *segment.init_section) {
                return fail(
                    DownloadError::other("Поток меняет секцию инициализации посреди записи - такое "
                                         "RUROV пока не поддерживает"));
            }
            init = segment.init_section;
        }
        StreamSegment s;
        s.url = segment.url.href();
        s.byte_range = to_range(segment.byte_range);
        s.key = stream_key(segment.key);
        s.micros = stated_micros(secs);
        track.media_segments.push_back(std::move(s));
    }
    if (init) {
        track.init_segment = StreamSegment{std::string(init->url.href()),
                                           to_range(init->byte_range), stream_key(init->key)};
    }
    track.discontinuities = media->segments.discontinuities();
    track.headers = headers;
    if (bandwidth)
        track.expected_bytes = guess_track_bytes(*bandwidth, duration);
    track.extension =
        track.init_segment
            ? "mp4"
            : std::string(providers::packed_audio_type(media->segments).value_or("ts"));
    return track;
}

}  // namespace

Result<std::vector<StreamTrack>, DownloadError> build_hls_tracks(const JobContext& context,
                                                                 const core::HlsPlan& plan,
                                                                 core::OutputFormat output) {
    std::vector<const std::string*> playlists;
    if (!plan.audio_playlist_url) {
        playlists.push_back(&plan.playlist_url);
    } else if (is_audio_output(output)) {
        playlists.push_back(&*plan.audio_playlist_url);
    } else {
        playlists.push_back(&plan.playlist_url);
        playlists.push_back(&*plan.audio_playlist_url);
    }

    const auto http = text_client(context);
    if (!http)
        return fail(http.error());
    std::vector<StreamTrack> tracks;
    for (const std::string* playlist : playlists) {
        // The variant's bit rate is that of its own playlist, and covers the
        // audio rendition fetched beside it.
        const bool variant = playlist == &plan.playlist_url;
        auto track = hls_track(context, *http, *playlist, plan.headers,
                               variant ? plan.bandwidth : std::nullopt);
        if (!track)
            return fail(std::move(track.error()));
        // The audio playlist, a rendition taken alone (the plan names its
        // language then) or packed audio is sound only.
        track->sound_only = !variant || (!plan.audio_playlist_url && plan.audio_language) ||
                            (track->extension != "ts" && track->extension != "mp4");
        tracks.push_back(std::move(*track));
    }
    if (tracks.size() == 2 && tracks.front().expected_bytes)
        tracks.back().expected_bytes = 0;
    // The rendition's language belongs to the audio playlist: the last track.
    if (plan.audio_language)
        tracks.back().language = media::iso639_2_language(*plan.audio_language).value_or("");
    return tracks;
}

Result<std::vector<StreamTrack>, DownloadError> build_dash_tracks(const JobContext& context,
                                                                  const core::DashPlan& plan,
                                                                  core::OutputFormat output) {
    auto manifest_url = check_plan_url(plan.mpd_url);
    if (!manifest_url)
        return fail(std::move(manifest_url.error()));

    std::vector<const std::string*> ids;
    if (plan.audio_id && is_audio_output(output)) {
        ids.push_back(&*plan.audio_id);
    } else {
        if (plan.video_id)
            ids.push_back(&*plan.video_id);
        if (plan.audio_id)
            ids.push_back(&*plan.audio_id);
    }

    const auto http = text_client(context);
    if (!http)
        return fail(http.error());
    std::vector<StreamTrack> tracks;
    for (const std::string* id : ids) {
        // Read afresh for every representation, so each track is taken from
        // what the server offers at that moment.
        auto fetched = providers::fetch_text(*http, *manifest_url, plan.headers, context.user_agent,
                                             context.token);
        if (!fetched)
            return fail(fetch_error(context, std::move(fetched.error())));
        auto manifest = providers::parse_mpd(fetched->url, fetched->text);
        if (!manifest)
            return fail(download_error_from(std::move(manifest.error())));
        if (manifest->drm)
            return fail(DownloadError::drm(*manifest->drm));

        // The plan names the representation by its key; a plan stored before
        // repeated ids were told apart may name one of those as written, and
        // which set it meant is lost: it fails rather than take the first.
        const auto found = providers::find_representation(*manifest, *id);
        if (!found && found.error() == providers::RepresentationMiss::absent) {
            return fail(DownloadError::other(
                "Поток «" + *id + "» пропал из манифеста - проанализируйте ссылку заново"));
        }
        if (!found) {
            return fail(DownloadError::other(
                providers::representation_miss_error(found.error(), *id).message()));
        }
        const providers::DashRepresentation* representation = *found;

        StreamTrack track;
        track.expected_bytes =
            guess_track_bytes(representation->bandwidth, manifest->duration_secs);
        const std::string mime = text::ascii_lower(representation->mime_type.value_or(""));
        if (mime.find("webm") != std::string::npos) {
            track.extension = "webm";
        } else if (mime.find("mp2t") != std::string::npos) {
            track.extension = "ts";
        } else {
            track.extension = representation->kind == providers::ContentKind::audio ? "m4a" : "mp4";
        }

        auto segments = providers::expand_segments(*manifest, *id);
        if (!segments)
            return fail(download_error_from(std::move(segments.error())));
        if (segments->init) {
            track.init_segment = StreamSegment{segments->init->url.href(),
                                               to_range(segments->init->range), std::nullopt};
        }
        const auto& list = segments->media_segments;
        track.media_segments.reserve(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::optional<double> secs = list.seconds(i);
            track.media_segments.push_back(StreamSegment{list.href(i), to_range(list.range(i)),
                                                         std::nullopt,
                                                         secs ? stated_micros(*secs) : 0});
        }
        track.headers = plan.headers;
        track.clock_offset = representation->clock_offset;
        track.sound_only = representation->kind == providers::ContentKind::audio;
        if (representation->kind == providers::ContentKind::audio && representation->lang)
            track.language = media::iso639_2_language(*representation->lang).value_or("");
        tracks.push_back(std::move(track));
    }
    if (tracks.empty())
        return fail(DownloadError::other("В плане DASH нет потоков"));
    return tracks;
}

}  // namespace rurov::download
