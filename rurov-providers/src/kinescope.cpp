/*
 * Resolves a Kinescope player link into an HLS stream. analyze_kinescope fetches the player page,
 * cuts the playerOptions object out of its text, parses it into playlist items, and checks the
 * first item for DRM and live broadcast before taking its stream link. The resulting
 * KinescopeStream carries a new request aimed at that stream, which analyze and plan hand to the
 * HLS functions. Each of them fetches the page afresh, so no state passes between them through the
 * provider.
 */
#include "kinescope.hpp"

#include "errors_util.hpp"
#include "json_helpers.hpp"
#include "rurov/base/text.hpp"
#include "rurov/core/link.hpp"
#include "rurov/providers/hls_provider.hpp"

namespace rurov::providers {
namespace {

using text::ascii_lower;

// Needs at least six ASCII letters, digits or hyphens: "abc-12" passes, "abc12" is too short and
// "abc_123" has a wrong character.
bool is_id(std::string_view s) {
    if (s.size() < 6)
        return false;
    for (char c : s) {
        const bool ok = text::is_ascii_alpha(c) || text::is_ascii_digit(c) || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

json::Result<KinescopeSrc> read_src(const json::Value& v, const json::Context& cx) {
    KinescopeSrc out;
    if (auto s = json::read_struct(v, cx, "struct Src",
                                   {json::field("src", out.src, parse_json_opt_string)});
        !s) {
        return fail(std::move(s.error()));
    }
    return out;
}

json::Result<KinescopeSources> read_sources(const json::Value& v, const json::Context& cx) {
    KinescopeSources out;
    auto s = json::read_struct(v, cx, "struct Sources",
                               {json::optional_field("hls", out.hls, read_src),
                                json::optional_field("shakahls", out.shakahls, read_src)});
    if (!s)
        return fail(std::move(s.error()));
    return out;
}

json::Result<KinescopeMeta> read_meta(const json::Value& v, const json::Context& cx) {
    KinescopeMeta out;
    auto s = json::read_struct(v, cx, "struct Meta",
                               {json::field("duration", out.duration, parse_json_opt_number),
                                json::field("type", out.type, parse_json_opt_string)});
    if (!s)
        return fail(std::move(s.error()));
    return out;
}

// drm and poster are kept as raw JSON because they come in several shapes, which
// kinescope_drm_system and poster_src sort out later. A title that is neither text nor null fails
// the item.
json::Result<KinescopeItem> read_item(const json::Value& v, const json::Context& cx) {
    KinescopeItem out;
    auto s = json::read_struct(v, cx, "struct Item",
                               {json::optional_field("sources", out.sources, read_sources),
                                json::optional_field("meta", out.meta, read_meta),
                                json::field("drm", out.drm, parse_json_opt_flag),
                                json::field("poster", out.poster, parse_json_opt_flag),
                                json::field("title", out.title, parse_json_opt_string)});
    if (!s)
        return fail(std::move(s.error()));
    return out;
}

// A member that is present but null counts as not set. object has to be a JSON object, which
// kinescope_drm_system checks first.
bool member_set(const json::Value& object, std::string_view name) {
    const json::Value* m = object.find(name);
    return m && !m->is_null();
}

// Accepts {"src": "a.jpg"} and the nested {"src": {"src": "a.jpg"}}. Any other shape just means no
// thumbnail, so an odd poster does not fail the analysis.
std::optional<std::string> poster_src(const std::optional<json::Value>& poster) {
    if (!poster || !poster->is_object())
        return std::nullopt;
    const json::Value* src = poster->find("src");
    if (!src)
        return std::nullopt;
    if (const auto* s = src->as_string())
        return *s;
    if (src->is_object()) {
        if (const json::Value* inner = src->find("src"); inner && inner->as_string())
            return *inner->as_string();
    }
    return std::nullopt;
}

bool has_non_space(std::string_view s) {
    return !text::trim_white_space(s).empty();
}

}  // namespace

// Finds "playerOptions = {" and returns the text from that brace to its matching one, as a view
// that is valid only while page lives. For example, playerOptions = {"a":"}"}; gives {"a":"}"}. An
// empty result can mean not found, budget spent or stop requested, so the caller has to ask the
// stop token which it was.
std::optional<std::string_view> find_player_options(std::string_view page, std::stop_token stop) {
    constexpr std::string_view kName = "playerOptions";
    constexpr std::size_t kStopCheckEvery = 64 * 1024;
    // Bytes the object scans may still read, over all occurrences.
    std::size_t budget = kPlayerOptionsScanFactor * page.size() + kStopCheckEvery;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = page.find(kName, from);
        if (at == std::string_view::npos)
            return std::nullopt;
        // The next search starts just past this match's first character, so a name inside an
        // object whose scan failed is still tried.
        from = at + 1;
        std::size_t i = at + kName.size();
        while (i < page.size() && is_json_space(page[i]))
            ++i;
        // Passes over mere mentions such as playerOptions.id. A comparison with == gets past this
        // test but fails the brace test below.
        if (i >= page.size() || page[i] != '=')
            continue;
        ++i;
        while (i < page.size() && is_json_space(page[i]))
            ++i;
        if (i >= page.size() || page[i] != '{')
            continue;
        const std::size_t start = i;
        int depth = 0;
        bool in_string = false;
        bool escaped = false;
        // The scan begins on the opening brace, so depth is 1 after the first character and
        // returns to 0 only at its partner. If the page ends first, the outer loop tries the next
        // occurrence.
        for (; i < page.size(); ++i) {
            if (budget-- == 0)
                return std::nullopt;
            // Polls the token once per 64 KiB scanned, since asking at every character would be
            // wasteful.
            if (budget % kStopCheckEvery == 0 && stop.stop_requested())
                return std::nullopt;
            const char c = page[i];
            // Braces inside strings must not change depth. The escaped flag keeps \" from closing
            // the string, and in \\" it uses up the second backslash so that the quote does close
            // it.
            if (in_string) {
                if (escaped) {
                    escaped = false;
                } else if (c == '\\') {
                    escaped = true;
                } else if (c == '"') {
                    in_string = false;
                }
                continue;
            }
            if (c == '"') {
                in_string = true;
            } else if (c == '{') {
                ++depth;
            } else if (c == '}') {
                if (--depth == 0)
                    return page.substr(start, i - start + 1);
            }
        }
    }
}

// Absent, null and {} mean no protection, while a value that is not an object counts as an unknown
// system. With several systems set, the first in the order below is reported. For example,
// {"widevine":null,"playready":{}} gives play_ready, and {"widevine":null} gives unknown because
// the object is not empty.
std::optional<core::DrmSystem> kinescope_drm_system(const std::optional<json::Value>& drm) {
    if (!drm || drm->is_null())
        return std::nullopt;
    const auto* object = drm->as_object();
    if (!object)
        return core::DrmSystem::unknown;
    if (object->empty())
        return std::nullopt;
    if (member_set(*drm, "widevine"))
        return core::DrmSystem::widevine;
    if (member_set(*drm, "fairplay"))
        return core::DrmSystem::fair_play;
    if (member_set(*drm, "eme"))
        return core::DrmSystem::fair_play;
    if (member_set(*drm, "playready"))
        return core::DrmSystem::play_ready;
    return core::DrmSystem::unknown;
}

// Prefers hls; an hls entry whose src is null does not block the shakahls one.
std::optional<std::string> kinescope_stream_url(const std::optional<KinescopeSources>& sources) {
    if (!sources)
        return std::nullopt;
    if (sources->hls && sources->hls->src)
        return sources->hls->src;
    if (sources->shakahls && sources->shakahls->src)
        return sources->shakahls->src;
    return std::nullopt;
}

// Drops every Referer in any letter case and keeps the order of the rest. The length test spares
// other names a lowercase copy.
core::Headers headers_without_referer(const core::Headers& headers) {
    core::Headers out;
    for (const auto& h : headers) {
        if (h.first.size() == 7 && ascii_lower(h.first) == "referer")
            continue;
        out.push_back(h);
    }
    return out;
}

// A missing or null playlist is not an error: it gives an empty vector, which analyze_kinescope
// reports as a player without video.
json::Result<std::vector<KinescopeItem>> read_player_options(std::string_view object_text) {
    auto parsed = json::parse(object_text);
    if (!parsed)
        return fail(std::move(parsed.error()));
    const auto cx = json::Context::of_text(object_text);
    std::optional<std::vector<KinescopeItem>> playlist;
    auto s = json::read_struct(
        *parsed, cx, "struct Options",
        {json::optional_field("playlist", playlist,
                              [](const json::Value& v, const json::Context& c) {
                                  return json::read_vector<KinescopeItem>(v, c, read_item);
                              })});
    if (!s)
        return fail(std::move(s.error()));
    return std::move(playlist).value_or(std::vector<KinescopeItem>{});
}

// Recognises /<id> and /embed/<id> on the Kinescope host. Empty segments are skipped, so
// //abc-123/ scores 95, while /embed alone scores 0.
std::uint8_t KinescopeProvider::score(const core::AnalysisRequest& request) const {
    if (ascii_lower(request.url.hostname()) != kKinescopeHost)
        return 0;
    std::vector<std::string_view> pieces;
    // Kept in a named string because pieces holds views into it.
    const std::string path = request.url.pathname();
    std::string_view rest = path;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        if (!piece.empty())
            pieces.push_back(piece);
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    if (pieces.empty())
        return 0;
    if (pieces[0] == "embed")
        return pieces.size() >= 2 && is_id(pieces[1]) ? 95 : 0;
    return is_id(pieces[0]) ? 95 : 0;
}

// Shared first half of analyze and plan. DRM is checked first, then live broadcast, then the
// stream link, so a protected video is reported as protected even when its link is missing too.
Result<KinescopeStream, core::ProviderError> KinescopeProvider::analyze_kinescope(
    const core::AnalysisRequest& request, std::string_view user_agent, std::stop_token stop) const {
    auto page = fetch_text(http_, request.url, clone_headers(request), user_agent, stop);
    if (!page) {
        core::ProviderError& e = page.error();
        // A forbidden player page is taken to mean that the video is restricted to the site that
        // embeds it, hence the request for access instead of a plain refusal.
        if (e.kind == core::ProviderErrorKind::forbidden) {
            return fail(detail::needs_auth_error(
                "Видео Kinescope открывается только на сайте, где оно размещено. "
                "По прямой ссылке RUROV получить его не может."));
        }
        if (e.kind == core::ProviderErrorKind::unsupported) {
            // The status code is looked for in the diagnostic text, so this depends on the steps
            // containing "HTTP 404" or "HTTP 410" in exactly that form.
            for (const auto& step : e.diagnostics.steps) {
                if (step.find("HTTP 404") != std::string::npos ||
                    step.find("HTTP 410") != std::string::npos) {
                    return fail(unsupported_error(
                        "Видео Kinescope не найдено - оно удалено или ссылка неверна",
                        std::move(e.diagnostics.steps)));
                }
            }
        }
        return fail(std::move(e));
    }
    std::vector<std::string> steps{"Страница плеера: " + page->url.href()};
    // options points into page->text, so page has to stay unmoved until read_player_options has
    // parsed it.
    auto options = find_player_options(page->text, stop);
    // Abandoned by the caller, who discards the result.
    if (!options && stop.stop_requested())
        return fail(detail::network_error("анализ остановлен"));
    if (!options)
        return fail(
            unsupported_error("На странице нет плеера Kinescope с видео", std::move(steps)));
    auto items = read_player_options(*options);
    if (!items)
        return fail(detail::parse_error("Не удалось разобрать настройки плеера Kinescope: " +
                                        json::user_text(items.error())));
    if (items->empty())
        return fail(unsupported_error("В плеере Kinescope нет видео", std::move(steps)));
    if (items->size() >= 2)
        steps.push_back("В плеере " + std::to_string(items->size()) + " видео - берём первое");
    // A reference into items; its meta, title and poster are moved out at the end, after the
    // checks have read them.
    KinescopeItem& item = items->front();
    if (auto system = kinescope_drm_system(item.drm))
        return fail(detail::drm_error(*system));
    // A missing type does not equal "live", so such an item is treated as a recording.
    if (item.meta && item.meta->type == "live") {
        return fail(unsupported_error("Это прямая трансляция - RUROV пока скачивает только записи",
                                      std::move(steps)));
    }
    auto src = kinescope_stream_url(item.sources);
    if (!src)
        return fail(
            unsupported_error("В плеере Kinescope не найден поток видео", std::move(steps)));
    // A relative link is resolved against the address of the fetched page; an absolute one is used
    // as it is.
    auto stream_url = url::Url::parse(*src, &page->url);
    if (!stream_url) {
        return fail(
            detail::parse_error("Некорректная ссылка на поток Kinescope: " +
                                std::string(url::describe_parse_error(stream_url.error()))));
    }
    KinescopeStream out;
    out.meta = std::move(item.meta);
    out.title = std::move(item.title);
    out.poster = std::move(item.poster);
    out.request.url = std::move(*stream_url);
    // The caller's Referer belonged to the player link. For the stream, the player page is
    // recorded in page_url instead.
    out.request.headers = headers_without_referer(request.headers);
    out.request.page_url = page->url;
    return out;
}

// The variants come from the HLS analysis; title, duration and thumbnail are then laid over it
// from the player page.
Result<core::MediaInfo, core::ProviderError> KinescopeProvider::analyze(
    const core::AnalysisRequest& request, std::string_view user_agent, std::stop_token stop) const {
    auto stream = analyze_kinescope(request, user_agent, stop);
    if (!stream)
        return fail(std::move(stream.error()));
    auto info = analyze_hls(http_, "kinescope", stream->request, user_agent, std::move(stop));
    if (!info)
        return fail(std::move(info.error()));
    // analyze_hls was given the stream's request, so the link the user asked for is put in here.
    info->source_url = request.url.href();
    // Replaces the title even when the player has none, and one made only of white space becomes
    // absent.
    info->title = stream->title && has_non_space(*stream->title) ? stream->title : std::nullopt;
    core::cut_title(info->title);
    // The player's duration takes precedence; without it, whatever analyze_hls reported stays.
    if (stream->meta && stream->meta->duration)
        info->duration_secs = stream->meta->duration;
    info->thumbnail_url = poster_src(stream->poster);
    return info;
}

// Ignores the earlier MediaInfo and resolves the page again to get a current stream link. A video
// that has since become protected or been removed is therefore refused here as well.
Result<core::DownloadPlan, core::ProviderError> KinescopeProvider::plan(
    const core::MediaInfo&, const core::Selection& selection, const core::AnalysisRequest& request,
    std::stop_token stop) const {
    auto stream = analyze_kinescope(request, http::kUserAgent, stop);
    if (!stream)
        return fail(std::move(stream.error()));
    return plan_hls(http_, selection, stream->request, http::kUserAgent, std::move(stop));
}

}  // namespace rurov::providers
