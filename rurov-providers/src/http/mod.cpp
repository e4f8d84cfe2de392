/*
 * Turns a direct link to a media file into a one-variant description and, later, into a download
 * plan. Both analyze and plan go through probe_file, which asks the server with HEAD, then if need
 * be with a one-byte GET, and reduces the response headers to a FileProbe. analyze takes kind and
 * container from the content type, falls back on the name's extension, and hands DASH and HLS
 * manifests to their own analyzers. plan routes on info.provider and probes again only for plain
 * files.
 */
#include <charconv>

#include "errors_util.hpp"
#include "rurov/base/quote.hpp"
#include "rurov/base/text.hpp"
#include "rurov/core/link.hpp"
#include "rurov/providers/hls_provider.hpp"
#include "rurov/providers/http_provider.hpp"

namespace rurov::providers {
namespace {

using text::ascii_lower;
using text::is_printable_ascii_or_tab;

// Percent-decoded, then made valid UTF-8 (U+FFFD for each bad sequence).
std::string percent_decode_lossy(std::string_view s) {
    // Repair has to come second: an escape such as %FF is plain ASCII until decoded, and only then
    // shows up as a byte that is not UTF-8.
    return text::repair_utf8(text::percent_decode(s));
}

std::string_view trim(std::string_view s) {
    return text::trim_white_space(s);
}

// A header's value when it is printable ASCII and tabs only; otherwise the
// header counts as missing.
std::optional<std::string_view> usable_header(const http::Response& r, std::string_view name) {
    auto v = r.header(name);
    // A file name sent as raw non-ASCII bytes is dropped here, so read_probe_headers falls back on
    // the URL.
    if (!v || !is_printable_ascii_or_tab(*v))
        return std::nullopt;
    return v;
}

// Trimmed, an optional leading '+', then decimal digits fitting 64 bits.
std::optional<std::uint64_t> read_size(std::string_view s) {
    s = trim(s);
    if (s.starts_with('+'))
        s.remove_prefix(1);
    return text::parse_decimal<std::uint64_t>(s);
}

// Strips every quote at both ends, not just one pair, so a value made only of quotes becomes
// empty. The caller treats that as no name.
std::string strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == '"')
        s.remove_suffix(1);
    return std::string(s);
}

std::optional<std::string> file_name_from_disposition(std::string_view value) {
    std::optional<std::string> candidate;
    std::size_t start = 0;
    // start may equal size() after a trailing semicolon; that yields one empty piece. The last
    // piece sets start to size() + 1, which ends the loop before substr could throw.
    while (start <= value.size()) {
        auto semi = value.find(';', start);
        std::string_view piece = trim(value.substr(
            start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        start = semi == std::string_view::npos ? value.size() + 1 : semi + 1;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string name = ascii_lower(trim(piece.substr(0, eq)));
        if (name.empty())
            continue;
        std::string_view raw = piece.substr(eq + 1);
        if (name == "filename") {
            std::string v = strip_quotes(trim(raw));
            if (!v.empty())
                candidate = std::move(v);
        } else if (name == "filename*") {
            std::string v = strip_quotes(trim(raw));
            std::string_view text = v;
            // Drops everything through the first pair of apostrophes, so UTF-8''a%20b.mp4 leaves
            // a%20b.mp4 to decode. The charset label itself is not consulted.
            if (auto q = text.find("''"); q != std::string_view::npos)
                text = text.substr(q + 2);
            // An empty result does not end the search, so a plain filename can still supply the
            // name.
            std::string decoded = percent_decode_lossy(text);
            if (!decoded.empty())
                return decoded;
        }
    }
    return candidate;
}

std::string content_type_step(const http::Response& r) {
    auto ct = r.header("content-type");
    if (!ct || !is_printable_ascii_or_tab(*ct))
        return {};
    return ", Content-Type: " + text::shown(*ct);
}

// webm is left out although audio_container can return it: when only the extension is known, a
// .webm file is treated as video.
bool is_audio_container(core::Container c) {
    return c == core::Container::mp3 || c == core::Container::m4a || c == core::Container::wav;
}

// Expects a lowercase subtype without parameters, as analyze prepares it. An unknown result lets
// analyze use the container found from the name.
core::Container video_container(std::string_view subtype) {
    if (subtype == "mp4")
        return core::Container::mp4;
    if (subtype == "webm")
        return core::Container::webm;
    if (subtype == "mp2t")
        return core::Container::ts;
    if (subtype == "matroska" || subtype == "x-matroska")
        return core::Container::mkv;
    if (subtype == "quicktime")
        return core::Container::mov;
    return core::Container::unknown;
}

// The same subtype can mean another container than under video: mp4 is m4a here.
core::Container audio_container(std::string_view subtype) {
    if (subtype == "mp3" || subtype == "mpeg")
        return core::Container::mp3;
    if (subtype == "mp4" || subtype == "m4a" || subtype == "x-m4a" || subtype == "aac")
        return core::Container::m4a;
    if (subtype == "wav" || subtype == "wave" || subtype == "x-wav" || subtype == "vnd.wave")
        return core::Container::wav;
    if (subtype == "webm")
        return core::Container::webm;
    return core::Container::unknown;
}

}  // namespace

// Accepts a full path or a bare name. The last segment is cut before decoding, so an escaped slash
// (%2F) stays part of the name. For example, /v/Clip%2EMP4 decodes to Clip.MP4 and gives mp4.
std::optional<core::Container> container_from_name(std::string_view path_or_name) {
    std::string_view last = path_or_name;
    if (auto slash = last.rfind('/'); slash != std::string_view::npos)
        last = last.substr(slash + 1);
    const std::string decoded = percent_decode_lossy(last);
    auto dot = decoded.rfind('.');
    // Without a dot, or with the dot as the last character ("clip."), there is no extension to
    // judge by.
    if (dot == std::string::npos || dot + 1 == decoded.size())
        return std::nullopt;
    const std::string ext = ascii_lower(std::string_view(decoded).substr(dot + 1));
    if (ext == "webm")
        return core::Container::webm;
    if (ext == "mp4" || ext == "m4v")
        return core::Container::mp4;
    if (ext == "mkv")
        return core::Container::mkv;
    if (ext == "mov")
        return core::Container::mov;
    if (ext == "mp3")
        return core::Container::mp3;
    if (ext == "m4a")
        return core::Container::m4a;
    if (ext == "wav")
        return core::Container::wav;
    return std::nullopt;
}

// ranged must be true only for a 206 answer. There Content-Length would count just the returned
// piece, so the total has to come from Content-Range.
FileProbe read_probe_headers(const http::Response& response, bool ranged) {
    FileProbe probe;
    if (ranged) {
        if (auto range = usable_header(response, "content-range")) {
            std::string_view v = *range;
            auto slash = v.rfind('/');
            probe.size_bytes = read_size(slash == std::string_view::npos ? v : v.substr(slash + 1));
        }
        // A 206 already shows that the server honours ranges, so Accept-Ranges is not consulted.
        probe.supports_range = true;
    } else {
        if (auto length = usable_header(response, "content-length"))
            probe.size_bytes = read_size(*length);
        if (auto ranges = usable_header(response, "accept-ranges")) {
            probe.supports_range = ascii_lower(*ranges).find("bytes") != std::string::npos;
        }
    }
    if (auto disposition = usable_header(response, "content-disposition")) {
        probe.file_name = file_name_from_disposition(*disposition);
    }
    // Second choice for the name is the last segment of the response's URL: /files/a%20b.mp4 gives
    // "a b.mp4". A path ending in a slash gives an empty segment and leaves the name unset.
    if (!probe.file_name) {
        if (auto final_url = url::Url::parse(response.url)) {
            const std::string path = final_url->pathname();
            if (!path.empty() && path.front() == '/') {
                std::string name =
                    percent_decode_lossy(std::string_view(path).substr(path.rfind('/') + 1));
                if (!name.empty())
                    probe.file_name = std::move(name);
            }
        }
    }
    if (auto ct = usable_header(response, "content-type"))
        probe.content_type = std::string(*ct);
    return probe;
}

// Tries HEAD first and accepts a 2xx answer that has a Content-Type; otherwise it asks for the
// first byte with GET. steps belongs to the caller and gets one line per answered request, so
// analyze can attach them to its refusals.
Result<FileProbe, core::ProviderError> HttpProvider::probe_file(
    const core::AnalysisRequest& request, std::string_view user_agent,
    std::vector<std::string>& steps, std::stop_token stop) const {
    auto send = [&](bool head_only) -> Result<http::Response, core::ProviderError> {
        // Filled by on_head, because a transfer stopped on purpose comes back from perform as an
        // error without the response.
        std::optional<http::Response> head;
        http::Request r;
        r.method = head_only ? "HEAD" : "GET";
        r.url = request.url.href();
        r.user_agent = std::string(user_agent);
        r.headers = clone_headers(request);
        // A server that honours this answers 206 with the total size in Content-Range. One that
        // ignores it answers 200 with the whole file, which on_head cuts off after the headers.
        if (!head_only)
            r.headers.emplace_back("Range", "bytes=0-0");
        // The body is never read: the head is all the probe needs.
        r.on_head = [&](const http::Response& h) {
            head = h;
            return head_only;
        };
        auto response = http_.client.perform(std::move(r), stop);
        if (response)
            return std::move(*response);
        // This is the normal end of the GET: on_head returned false after saving the headers. An
        // abort before any headers arrived stays an error.
        if (response.error().kind == http::ErrorKind::aborted && head)
            return std::move(*head);
        return fail(map_transport_error(response.error()));
    };

    auto head = send(true);
    if (!head)
        return fail(std::move(head.error()));
    steps.push_back("HEAD → HTTP " + std::to_string(head->status) + content_type_step(*head));
    // A success without a Content-Type is not enough, since analyze decides mainly by that header,
    // so it goes on to the GET.
    if (head->status >= 200 && head->status <= 299 && head->header("content-type")) {
        if (auto ok = check_status(head->status, steps); !ok)
            return fail(std::move(ok.error()));
        return read_probe_headers(*head, false);
    }
    // A 401 is put to check_status before another request is made. Other failures move on to GET,
    // because a server may reject only the HEAD method.
    if (head->status == 401) {
        if (auto ok = check_status(401, steps); !ok)
            return fail(std::move(ok.error()));
    }
    auto get = send(false);
    if (!get)
        return fail(std::move(get.error()));
    steps.push_back("GET Range: bytes=0-0 → HTTP " + std::to_string(get->status) +
                    content_type_step(*get));
    if (auto ok = check_status(get->status, steps); !ok)
        return fail(std::move(ok.error()));
    // A 200 here describes the whole file, so its Content-Length can be used as for HEAD.
    return read_probe_headers(*get, get->status == 206);
}

// Manifest paths score 0, a known extension 60, and any other path 10, since a link without an
// extension may still prove to be media once probed. Lowercasing first makes .M3U8 count as a
// manifest too.
std::uint8_t HttpProvider::score(const core::AnalysisRequest& request) const {
    const std::string path = ascii_lower(request.url.pathname());
    if (path.ends_with(".m3u8") || path.ends_with(".mpd"))
        return 0;
    return container_from_name(path) ? 60 : 10;
}

Result<core::MediaInfo, core::ProviderError> HttpProvider::analyze(
    const core::AnalysisRequest& request, std::string_view user_agent, std::stop_token stop) const {
    std::vector<std::string> steps;
    auto probe = probe_file(request, user_agent, steps, stop);
    if (!probe)
        return fail(std::move(probe.error()));

    // The probed name goes first because the link itself may say nothing: /download with
    // filename="a.mkv" gives mkv. The request path is tried when that name has no known extension.
    std::optional<core::Container> name_container;
    if (probe->file_name)
        name_container = container_from_name(*probe->file_name);
    if (!name_container)
        name_container = container_from_name(request.url.pathname());

    const std::string content_type = probe->content_type.value_or("");
    // Cuts parameters and case, so "Video/MP4; codecs=avc1" becomes "video/mp4". Without a
    // semicolon the whole value is kept.
    std::string media_type =
        ascii_lower(trim(std::string_view(content_type).substr(0, content_type.find(';'))));
    std::optional<core::VariantKind> kind;
    core::Container container = core::Container::unknown;
    bool decided = false;
    if (auto slash = media_type.find('/'); slash != std::string::npos) {
        const std::string_view type = std::string_view(media_type).substr(0, slash);
        const std::string_view subtype = std::string_view(media_type).substr(slash + 1);
        // audio/mpegurl and audio/x-mpegurl are HLS playlists, not audio files. They leave kind
        // empty and reach analyze_hls further down.
        if (type == "video") {
            kind = core::VariantKind::video_audio;
            container = video_container(subtype);
        } else if (type == "audio" && subtype.find("mpegurl") == std::string_view::npos) {
            kind = core::VariantKind::audio_only;
            container = audio_container(subtype);
        }
        // The name only fills a gap: video/x-flv with clip.mkv gives mkv, but video/mp4 with
        // clip.mkv stays mp4.
        if (kind && container == core::Container::unknown && name_container)
            container = *name_container;
        decided = kind.has_value();
    }
    if (!decided) {
        const std::string lowered = ascii_lower(content_type);
        static constexpr std::string_view kGeneric[] = {
            "application/octet-stream", "binary/octet-stream",       "application/force-download",
            "application/x-download",   "application/download",      "application/binary",
            "application/mp4",          "application/x-octet-stream"};
        // A missing Content-Type counts as generic, so a file name with a known extension can
        // still decide.
        bool is_generic = lowered.empty();
        for (auto g : kGeneric)
            is_generic = is_generic || lowered.starts_with(g);
        // For example, application/octet-stream with clip.mp3 becomes audio only, while the same
        // type with file.bin falls through to the refusal that quotes the type.
        if (is_generic && name_container) {
            container = *name_container;
            kind = is_audio_container(container) ? core::VariantKind::audio_only
                                                 : core::VariantKind::video_audio;
        } else if (lowered.find("dash+xml") != std::string::npos) {
            // The DASH callbacks may be unset, so each is tested before its call, here and in
            // plan.
            if (!dash_.analyze) {
                return fail(
                    unsupported_error("Источник не поддерживается",
                                      {"Сервер отдал DASH-манифест, а модуль DASH недоступен"}));
            }
            return dash_.analyze(http_, "dash", request, user_agent, std::move(stop));
        } else if (lowered.find("mpegurl") != std::string::npos) {
            // The original request is passed on, because the probe kept only headers and the
            // playlist text has yet to be fetched.
            return analyze_hls(http_, "hls", request, user_agent, std::move(stop));
        } else if (lowered.starts_with("text/html")) {
            return fail(unsupported_error("Ссылка ведёт на веб-страницу, а не на медиафайл",
                                          std::move(steps)));
        } else if (!content_type.empty()) {
            return fail(unsupported_error(
                "Это не медиафайл (тип содержимого: " + content_type + ")", std::move(steps)));
        } else {
            return fail(unsupported_error("Сервер не сообщил тип содержимого", std::move(steps)));
        }
    }

    core::MediaInfo info;
    info.provider = "http";
    info.source_url = request.url.href();
    info.title = probe->file_name;
    core::cut_title(info.title);
    info.protection = core::Protection(core::Protection::Clear{});
    core::MediaVariant v;
    v.id = "original";
    // kind is set by now: each branch above that leaves it empty has returned.
    v.kind = *kind;
    v.container = container;
    v.size_bytes = probe->size_bytes;
    info.variants.push_back(std::move(v));
    return info;
}

// Manifests go to their own planners. A plain file is probed again, because MediaInfo as filled by
// analyze does not record whether ranges are supported.
Result<core::DownloadPlan, core::ProviderError> HttpProvider::plan(
    const core::MediaInfo& info, const core::Selection& selection,
    const core::AnalysisRequest& request, std::stop_token stop) const {
    if (info.provider == "hls")
        return plan_hls(http_, selection, request, http::kUserAgent, std::move(stop));
    if (info.provider == "dash") {
        if (!dash_.plan)
            return fail(unsupported_error("Источник «dash» больше не поддерживается", {}));
        return dash_.plan(http_, selection, request, http::kUserAgent, std::move(stop));
    }
    // The selection has to name a variant of this info, which is checked before any request is
    // sent; an empty variant list is refused as well.
    bool known = false;
    for (const auto& v : info.variants)
        known = known || v.id == selection.variant_id;
    if (!known)
        return fail(
            detail::parse_error("Вариант «" + text::shown(selection.variant_id) + "» не найден"));
    std::vector<std::string> steps;
    auto probe = probe_file(request, http::kUserAgent, steps, std::move(stop));
    if (!probe)
        return fail(std::move(probe.error()));
    core::HttpPlan plan;
    // The plan keeps the request's own link and headers; the probe contributes only the size and
    // range support.
    plan.url = request.url.href();
    plan.headers = clone_headers(request);
    plan.size_bytes = probe->size_bytes;
    plan.supports_range = probe->supports_range;
    return core::DownloadPlan(std::move(plan));
}

}  // namespace rurov::providers
