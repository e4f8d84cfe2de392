#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <numeric>
#include <stop_token>
#include <thread>
#include <tuple>
#include <utility>

#include "errors_util.hpp"
#include "rurov/base/quote.hpp"
#include "rurov/base/text.hpp"
#include "rurov/providers/hls_provider.hpp"

namespace rurov::providers {
namespace {

using text::ascii_lower;

std::optional<std::uint64_t> read_u64_digits(std::string_view s) {
    return text::parse_decimal<std::uint64_t>(s);
}

// At least one character, an optional leading '+', then only digits, fitting 32 bits.
std::optional<std::uint32_t> read_u32_plus(std::string_view s) {
    if (s.starts_with('+'))
        s.remove_prefix(1);
    return text::parse_decimal<std::uint32_t>(s);
}

std::pair<std::uint32_t, std::uint64_t> order_key(const HlsVariant& v) {
    return {v.resolution ? v.resolution->height : 0u, v.bandwidth};
}

std::vector<std::string> suffix_repeats(std::vector<std::string> bases) {
    std::map<std::string, std::size_t> seen;
    for (auto& id : bases) {
        std::size_t n = ++seen[id];
        if (n >= 2)
            id += "~" + std::to_string(n);
    }
    return bases;
}

bool names_video(std::string_view codecs) {
    const std::string lower = ascii_lower(codecs);
    for (std::string_view mark : {"avc", "hvc", "hev", "vp0", "vp9", "av01"}) {
        if (lower.find(mark) != std::string::npos)
            return true;
    }
    return false;
}

core::Container container_of(const HlsMedia& media) {
    for (const auto& s : media.segments) {
        if (s.init_section)
            return core::Container::mp4;
    }
    // Packed audio: MP3 has a container of its own, raw ADTS, AC-3 and
    // E-AC-3 none of them.
    if (const auto packed = packed_audio_type(media.segments))
        return *packed == "mp3" ? core::Container::mp3 : core::Container::unknown;
    return core::Container::ts;
}

// The codec of packed audio of `type` (packed_audio_type), as a CODECS
// attribute names it (RFC 6381): AAC of a profile its extension does not
// tell ("mp4a.40"), MP3, AC-3, E-AC-3.
std::string_view packed_audio_codecs(std::string_view type) {
    if (type == "mp3")
        return "mp4a.40.34";
    if (type == "ac3")
        return "ac-3";
    if (type == "eac3")
        return "ec-3";
    return "mp4a.40";
}

double duration_of(const HlsMedia& media) {
    double sum = 0;
    for (const auto& s : media.segments)
        sum += s.duration;
    return sum;
}

core::ProviderError not_found(std::string_view what, std::string_view id) {
    return detail::parse_error(std::string(what) + " «" + text::shown(id) +
                               "» не найден(а) - проанализируйте ссылку заново");
}

bool has_group_with_url(const std::vector<HlsRendition>& audio, const std::string& group) {
    return std::any_of(audio.begin(), audio.end(),
                       [&](const HlsRendition& r) { return r.group_id == group && r.url; });
}

bool names_audio(std::string_view codecs) {
    const std::string lower = ascii_lower(codecs);
    for (std::string_view mark : {"mp4a", "opus", "ac-3", "ec-3", "flac"}) {
        if (lower.find(mark) != std::string::npos)
            return true;
    }
    return false;
}

bool is_audio_only(const HlsVariant& v) {
    return !v.resolution && v.codecs && !names_video(*v.codecs);
}

// Whether the variant's own stream is what plays when no audio track is
// chosen. A rendition without URI is carried in the variant stream itself
// (RFC 8216, 4.3.4.1), so when the group's DEFAULT rendition has none (or,
// without a DEFAULT, any rendition lacks one) the variant's audio is the
// default, unless its CODECS name no audio codec at all.
bool default_audio_is_in_variant(const HlsVariant& v, const std::vector<HlsRendition>& audio) {
    if (!v.audio_group || (v.codecs && !names_audio(*v.codecs)))
        return false;
    const HlsRendition* chosen = nullptr;
    bool any_without_url = false;
    for (const auto& r : audio) {
        if (r.group_id != *v.audio_group)
            continue;
        if (r.is_default && !chosen)
            chosen = &r;
        any_without_url = any_without_url || !r.url;
    }
    return chosen ? !chosen->url : any_without_url;
}

// Whether a download of the variant with no audio track chosen joins a
// separate audio rendition to it.
bool joins_default_audio(const HlsVariant& v, const std::vector<HlsRendition>& audio) {
    return !is_audio_only(v) && v.audio_group && has_group_with_url(audio, *v.audio_group) &&
           !default_audio_is_in_variant(v, audio);
}

// Every variant's playlist is read to learn its own encryption while the
// master lists at most this many variants (audio renditions included)...
constexpr std::size_t kMaxVariantsAllRead = 32;
// ...beyond that only those of variants that would read alike, and at most
// this many of them.
constexpr std::size_t kMaxTieFetches = 8;
// Variant playlists read at the same time.
constexpr std::size_t kMaxReadsAtOnce = 8;
// The variant playlists are read within one request's time (the providers'
// client gives a request 20 s): a slow or silent server costs one wait, not
// one per round of reads.
constexpr std::chrono::seconds kVariantReadsLimit{20};
// Each playlist has this long of that time: one that does not answer is
// given up, and the analysis goes on with what the others said.
constexpr std::chrono::seconds kVariantReadLimit{5};

// What the page shows of a variant to tell it apart from the others.
using RowFacts =
    std::tuple<core::VariantKind, std::optional<std::pair<std::uint32_t, std::uint32_t>>,
               std::optional<std::uint64_t>, std::optional<std::string>>;

RowFacts row_facts(const core::MediaVariant& v) {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    if (v.resolution)
        size = std::pair{v.resolution->width, v.resolution->height};
    return {v.kind, size, v.bitrate, v.codecs};
}

// The protection a variant's own playlist declares; none when the playlist
// cannot be read or its keys are refused.
std::optional<core::Protection> own_protection(const ProviderHttp& http, const HlsMaster& master,
                                               const url::Url& playlist,
                                               const core::Headers& headers,
                                               std::string_view user_agent,
                                               const std::stop_token& stop) {
    auto fetched = fetch_playlist(http, playlist, headers, user_agent, stop);
    if (!fetched)
        return std::nullopt;
    const auto* media = std::get_if<HlsMedia>(&fetched->second);
    if (!media)
        return std::nullopt;
    std::vector<KeyMethod> keys = master.session_keys;
    keys.insert(keys.end(), media->keys.begin(), media->keys.end());
    auto protection = check_hls_encryption(keys);
    if (!protection)
        return std::nullopt;
    return *protection;
}

// Reads `playlists`, a few at once, and gives each its own protection (none
// for one that cannot be read, whose keys are refused, or that its own
// limit, the limit of all reads or `stop` cut short).
std::vector<std::optional<core::Protection>> read_protections(
    const ProviderHttp& http, const HlsMaster& master, const std::vector<url::Url>& playlists,
    const core::Headers& headers, std::string_view user_agent, const std::stop_token& stop) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::optional<core::Protection>> found(playlists.size());
    if (playlists.empty() || stop.stop_requested())
        return found;
    const auto deadline = Clock::now() + kVariantReadsLimit;
    // The read each reader is making: stopped by the waiting thread below
    // once its own time is up.
    struct Read {
        std::stop_source stop;
        Clock::time_point until = Clock::time_point::max();
    };
    std::mutex mutex;
    std::condition_variable_any changed;
    std::size_t ended = 0;  // readers that have nothing more to read
    std::stop_source reads;
    const std::stop_callback forward(stop, [&] {
        reads.request_stop();
        const std::lock_guard lock(mutex);
        changed.notify_all();
    });
    std::atomic<std::size_t> next = 0;
    const std::size_t count = std::min(kMaxReadsAtOnce, playlists.size());
    std::vector<Read> under_way(count);
    std::vector<std::jthread> readers;
    readers.reserve(count);
    for (std::size_t r = 0; r < count; ++r) {
        readers.emplace_back([&, r] {
            for (std::size_t k = next++; k < playlists.size() && !reads.stop_requested();
                 k = next++) {
                std::stop_source one;
                {
                    const std::lock_guard lock(mutex);
                    under_way[r] = Read{one, Clock::now() + kVariantReadLimit};
                    changed.notify_all();
                }
                const std::stop_callback all(reads.get_token(), [&one] { one.request_stop(); });
                found[k] = own_protection(http, master, playlists[k], headers, user_agent,
                                          one.get_token());
                const std::lock_guard lock(mutex);
                under_way[r].until = Clock::time_point::max();
            }
            const std::lock_guard lock(mutex);
            ++ended;
            changed.notify_all();
        });
    }
    {
        std::unique_lock lock(mutex);
        while (ended < count && !reads.stop_requested()) {
            const auto now = Clock::now();
            if (now >= deadline)
                break;
            auto wake = deadline;
            for (auto& read : under_way) {
                if (read.until <= now) {
                    read.stop.request_stop();
                    read.until = Clock::time_point::max();
                } else {
                    wake = std::min(wake, read.until);
                }
            }
            changed.wait_until(lock, wake);
        }
    }
    reads.request_stop();  // ends the reads still under way at once
    readers.clear();       // joins every reader
    return found;
}

// Gives each variant the protection its own playlist declares: the probe's
// as checked, the others' read here (renditions' playlists too); beyond
// kMaxVariantsAllRead variants, only those that would otherwise read alike.
// `variants[i]` was made from `master.variants[order[i]]` for i below
// `order.size()`; the rest were made from the master's renditions with a URL,
// in order. A variant whose playlist was not read, or could not be used, is
// left without a protection of its own.
void mark_own_protection(const ProviderHttp& http, const HlsMaster& master,
                         const std::vector<std::size_t>& order, std::size_t probe,
                         const core::Protection& probe_protection,
                         std::vector<core::MediaVariant>& variants, const core::Headers& headers,
                         std::string_view user_agent, const std::stop_token& stop) {
    std::vector<const url::Url*> urls;
    urls.reserve(variants.size());
    for (std::size_t pos : order)
        urls.push_back(&master.variants[pos].url);
    for (const auto& r : master.audio) {
        if (r.url)
            urls.push_back(&*r.url);
    }
    const bool all = variants.size() <= kMaxVariantsAllRead;
    std::map<RowFacts, std::size_t> counts;
    if (!all) {
        for (std::size_t i = 0; i < order.size(); ++i)
            ++counts[row_facts(variants[i])];
    }
    const std::string probe_url = master.variants[probe].url.href();
    // Each playlist is read once, however many variants name it.
    std::map<std::string, std::size_t> index;
    std::vector<url::Url> playlists;
    std::vector<std::optional<std::size_t>> read_of(variants.size());
    for (std::size_t i = 0; i < variants.size() && i < urls.size(); ++i) {
        const std::string href = urls[i]->href();
        if (href == probe_url) {
            variants[i].protection = probe_protection;
            continue;
        }
        if (!all && (i >= order.size() || counts[row_facts(variants[i])] < 2))
            continue;
        auto it = index.find(href);
        if (it == index.end()) {
            if (!all && playlists.size() == kMaxTieFetches)
                continue;
            it = index.emplace(href, playlists.size()).first;
            playlists.push_back(*urls[i]);
        }
        read_of[i] = it->second;
    }
    const auto found = read_protections(http, master, playlists, headers, user_agent, stop);
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (read_of[i] && found[*read_of[i]])
            variants[i].protection = *found[*read_of[i]];
    }
}

}  // namespace

core::Headers clone_headers(const core::AnalysisRequest& request) {
    core::Headers out = request.headers;
    for (const auto& [name, value] : out) {
        if (name.size() == 7 && ascii_lower(name) == "referer")
            return out;
    }
    if (request.page_url)
        out.emplace_back("Referer", request.page_url->href());
    return out;
}

std::vector<std::string> make_variant_ids(const std::vector<HlsVariant>& variants) {
    std::vector<std::string> bases;
    bases.reserve(variants.size());
    for (const auto& v : variants) {
        if (v.resolution) {
            bases.push_back("v" + std::to_string(v.resolution->width) + "x" +
                            std::to_string(v.resolution->height) + "-" +
                            std::to_string(v.bandwidth));
        } else {
            bases.push_back("v-" + std::to_string(v.bandwidth));
        }
    }
    return suffix_repeats(std::move(bases));
}

std::vector<std::string> make_audio_ids(const std::vector<HlsRendition>& renditions) {
    std::vector<std::string> bases;
    bases.reserve(renditions.size());
    for (const auto& r : renditions)
        bases.push_back("a-" + r.group_id + "-" + r.language.value_or("") + "-" + r.name);
    return suffix_repeats(std::move(bases));
}

Status<core::ProviderError> check_end_list(bool end_list) {
    if (end_list)
        return {};
    return fail(unsupported_error("Это прямая трансляция - RUROV пока скачивает только записи",
                                  {"нет #EXT-X-ENDLIST"}));
}

Result<core::Protection, core::ProviderError> check_hls_encryption(
    const std::vector<KeyMethod>& keys) {
    for (const auto& k : keys) {
        if (k.kind == KeyMethod::Kind::drm)
            return fail(detail::drm_error(k.system));
    }
    for (const auto& k : keys) {
        if (k.kind == KeyMethod::Kind::sample_aes || k.kind == KeyMethod::Kind::other) {
            std::string how = k.kind == KeyMethod::Kind::sample_aes
                                  ? std::string("SAMPLE-AES")
                                  : "METHOD=" + text::shown(k.text);
            return fail(unsupported_error(
                "Поток зашифрован способом " + how + ", который RUROV пока не поддерживает", {}));
        }
    }
    for (const auto& k : keys) {
        if (k.kind == KeyMethod::Kind::aes128)
            return core::Protection(core::Protection::Aes128{});
    }
    return core::Protection(core::Protection::Clear{});
}

std::optional<url::Url> find_audio_rendition(const std::vector<HlsRendition>& audio,
                                             std::string_view id) {
    const auto ids = make_audio_ids(audio);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == id)
            return audio[i].url;
    }
    if (id.size() >= 2 && id.front() == 'a') {
        if (auto n = read_u64_digits(id.substr(1)); n && *n < audio.size())
            return audio[*n].url;
    }
    return std::nullopt;
}

Result<std::pair<url::Url, HlsPlaylist>, core::ProviderError> fetch_playlist(
    const ProviderHttp& http, const url::Url& url, const core::Headers& headers,
    std::string_view user_agent, std::stop_token stop) {
    auto fetched = fetch_text(http, url, headers, user_agent, std::move(stop));
    if (!fetched)
        return fail(std::move(fetched.error()));
    auto parsed = parse_playlist(fetched->text, fetched->url);
    if (!parsed)
        return fail(std::move(parsed.error()));
    return std::pair{std::move(fetched->url), std::move(*parsed)};
}

Result<core::MediaInfo, core::ProviderError> analyze_hls(const ProviderHttp& http,
                                                         std::string_view provider_name,
                                                         const core::AnalysisRequest& request,
                                                         std::string_view user_agent,
                                                         std::stop_token stop) {
    const core::Headers headers = clone_headers(request);
    auto link = fetch_playlist(http, request.url, headers, user_agent, stop);
    if (!link)
        return fail(std::move(link.error()));

    core::MediaInfo info;
    info.provider = std::string(provider_name);
    info.source_url = request.url.href();

    if (const auto* media = std::get_if<HlsMedia>(&link->second)) {
        if (auto live = check_end_list(media->end_list); !live)
            return fail(std::move(live.error()));
        auto protection = check_hls_encryption(media->keys);
        if (!protection)
            return fail(std::move(protection.error()));
        info.duration_secs = duration_of(*media);
        info.protection = *protection;
        core::MediaVariant v;
        v.id = "v0";
        const auto packed = packed_audio_type(media->segments);
        v.kind = packed ? core::VariantKind::audio_only : core::VariantKind::video_audio;
        v.container = container_of(*media);
        if (packed)
            v.codecs = std::string(packed_audio_codecs(*packed));
        v.protection = *protection;
        info.variants.push_back(std::move(v));
        return info;
    }

    const auto& master = std::get<HlsMaster>(link->second);
    // The probe variant: the greatest order key, the last of equals.
    std::size_t probe = 0;
    for (std::size_t i = 1; i < master.variants.size(); ++i) {
        if (order_key(master.variants[i]) >= order_key(master.variants[probe]))
            probe = i;
    }
    auto probed = fetch_playlist(http, master.variants[probe].url, headers, user_agent, stop);
    if (!probed)
        return fail(std::move(probed.error()));
    const auto* media = std::get_if<HlsMedia>(&probed->second);
    if (!media)
        return fail(
            detail::parse_error("Вместо плейлиста сегментов пришёл ещё один master-плейлист"));
    if (auto live = check_end_list(media->end_list); !live)
        return fail(std::move(live.error()));
    std::vector<KeyMethod> keys = master.session_keys;
    keys.insert(keys.end(), media->keys.begin(), media->keys.end());
    auto protection = check_hls_encryption(keys);
    if (!protection)
        return fail(std::move(protection.error()));
    const core::Container container = container_of(*media);

    std::vector<std::size_t> order(master.variants.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return order_key(master.variants[a]) > order_key(master.variants[b]);
    });
    const auto ids = make_variant_ids(master.variants);
    const auto audio_ids = make_audio_ids(master.audio);

    for (std::size_t pos : order) {
        const HlsVariant& hv = master.variants[pos];
        core::MediaVariant v;
        v.id = ids[pos];
        const auto packed = pos == probe ? packed_audio_type(media->segments) : std::nullopt;
        if (is_audio_only(hv) || packed) {
            v.kind = core::VariantKind::audio_only;
        } else if (joins_default_audio(hv, master.audio)) {
            v.kind = core::VariantKind::video_only;
        } else {
            v.kind = core::VariantKind::video_audio;
        }
        v.container = container;
        if (hv.resolution)
            v.resolution = core::Resolution{hv.resolution->width, hv.resolution->height};
        if (hv.bandwidth != 0)
            v.bitrate = hv.bandwidth;
        v.codecs = hv.codecs;
        // Packed audio the master states no codecs of is named by its pieces.
        if (packed && (!v.codecs || v.codecs->empty()))
            v.codecs = std::string(packed_audio_codecs(*packed));
        info.variants.push_back(std::move(v));
    }
    for (std::size_t i = 0; i < master.audio.size(); ++i) {
        const HlsRendition& r = master.audio[i];
        if (!r.url)
            continue;
        core::AudioTrack t;
        t.id = audio_ids[i];
        if (r.language && *r.language != "und")
            t.language = r.language;
        if (!r.name.empty() && r.name != "Unknown")
            t.label = r.name;
        info.audio_tracks.push_back(std::move(t));
    }
    for (const auto& t : info.audio_tracks) {
        core::MediaVariant v;
        v.id = t.id;
        v.kind = core::VariantKind::audio_only;
        v.container = container;
        info.variants.push_back(std::move(v));
    }
    mark_own_protection(http, master, order, probe, *protection, info.variants, headers, user_agent,
                        stop);
    info.duration_secs = duration_of(*media);
    info.protection = *protection;
    return info;
}

Result<core::DownloadPlan, core::ProviderError> plan_hls(const ProviderHttp& http,
                                                         const core::Selection& selection,
                                                         const core::AnalysisRequest& request,
                                                         std::string_view user_agent,
                                                         std::stop_token stop) {
    const core::Headers headers = clone_headers(request);
    auto link = fetch_playlist(http, request.url, headers, user_agent, std::move(stop));
    if (!link)
        return fail(std::move(link.error()));
    const std::optional<core::OutputFormat> merge = selection.output == core::OutputFormat::original
                                                        ? std::nullopt
                                                        : std::optional(selection.output);
    const std::string& variant_id = selection.variant_id;

    core::HlsPlan plan;
    plan.headers = headers;
    if (std::holds_alternative<HlsMedia>(link->second)) {
        if (variant_id != "v0")
            return fail(not_found("Вариант", variant_id));
        plan.playlist_url = link->first.href();
        plan.merge_output = merge;
        return core::DownloadPlan(std::move(plan));
    }
    const auto& master = std::get<HlsMaster>(link->second);
    // The LANGUAGE of the rendition whose playlist the plan takes.
    const auto language_of = [&](const url::Url& playlist) -> std::optional<std::string> {
        for (const auto& r : master.audio) {
            if (r.url && r.url->href() == playlist.href())
                return r.language;
        }
        return std::nullopt;
    };

    if (!variant_id.empty() && variant_id.front() == 'a') {
        auto found = find_audio_rendition(master.audio, variant_id);
        if (!found)
            return fail(not_found("Аудиодорожка", variant_id));
        plan.playlist_url = found->href();
        plan.audio_language = language_of(*found);
        plan.merge_output = merge;
        return core::DownloadPlan(std::move(plan));
    }

    const HlsVariant* variant = nullptr;
    const auto ids = make_variant_ids(master.variants);
    for (std::size_t i = 0; i < ids.size() && !variant; ++i) {
        if (ids[i] == variant_id)
            variant = &master.variants[i];
    }
    if (!variant && variant_id.starts_with("v")) {
        std::string_view rest = std::string_view(variant_id).substr(1);
        rest = rest.substr(0, rest.find_first_of("-~"));
        bool by_resolution = false;
        if (auto x = rest.find('x'); x != std::string_view::npos) {
            auto w = read_u32_plus(rest.substr(0, x));
            auto h = read_u32_plus(rest.substr(x + 1));
            if (w && h) {
                by_resolution = true;
                for (const auto& v : master.variants) {
                    if (v.resolution && v.resolution->width == *w && v.resolution->height == *h &&
                        (!variant || v.bandwidth >= variant->bandwidth)) {
                        variant = &v;
                    }
                }
            }
        }
        if (!by_resolution) {
            if (auto n = read_u64_digits(rest); n && *n < master.variants.size())
                variant = &master.variants[*n];
        }
    }
    if (!variant)
        return fail(not_found("Вариант", variant_id));

    // An audio-only variant is the audio itself; a variant whose default
    // audio it carries keeps it unless another track was chosen.
    const bool separate_audio =
        !is_audio_only(*variant) && variant->audio_group &&
        has_group_with_url(master.audio, *variant->audio_group) &&
        (selection.audio_track_id || !default_audio_is_in_variant(*variant, master.audio));
    const HlsRendition* rendition = nullptr;
    if (separate_audio) {
        if (!selection.audio_track_id) {
            for (const auto& r : master.audio) {
                if (r.group_id == *variant->audio_group && r.url && r.is_default) {
                    rendition = &r;
                    break;
                }
            }
            if (!rendition) {
                for (const auto& r : master.audio) {
                    if (r.group_id == *variant->audio_group && r.url) {
                        rendition = &r;
                        break;
                    }
                }
            }
            plan.audio_playlist_url = rendition->url->href();
            plan.audio_language = rendition->language;
        } else {
            auto found = find_audio_rendition(master.audio, *selection.audio_track_id);
            if (!found)
                return fail(not_found("Аудиодорожка", *selection.audio_track_id));
            plan.audio_playlist_url = found->href();
            plan.audio_language = language_of(*found);
        }
        plan.merge_output = selection.output == core::OutputFormat::original
                                ? core::OutputFormat::mp4
                                : selection.output;
    } else {
        plan.merge_output = merge;
    }
    plan.playlist_url = variant->url.href();
    // The mean rate tells the size better than the peak; a mean of 0 states
    // none, and leaves the peak to tell it.
    const std::uint64_t mean = variant->average_bandwidth.value_or(0);
    if (const std::uint64_t rate = mean != 0 ? mean : variant->bandwidth; rate != 0)
        plan.bandwidth = rate;
    return core::DownloadPlan(std::move(plan));
}

std::uint8_t HlsProvider::score(const core::AnalysisRequest& request) const {
    const std::string path = ascii_lower(request.url.pathname());
    return path.size() >= 5 && path.ends_with(".m3u8") ? 90 : 0;
}

Result<core::MediaInfo, core::ProviderError> HlsProvider::analyze(
    const core::AnalysisRequest& request, std::string_view user_agent, std::stop_token stop) const {
    return analyze_hls(http_, "hls", request, user_agent, std::move(stop));
}

Result<core::DownloadPlan, core::ProviderError> HlsProvider::plan(
    const core::MediaInfo&, const core::Selection& selection, const core::AnalysisRequest& request,
    std::stop_token stop) const {
    return plan_hls(http_, selection, request, http::kUserAgent, std::move(stop));
}

}  // namespace rurov::providers
