/*
 * Offers yt-dlp as a media provider: it scores a link, runs the tool on it, turns the JSON answer
 * into variants and audio tracks, and later builds a download plan from the user's choice. An
 * analysis first starts the guard, then writes private options to a temporary file, runs the tool,
 * and only then asks the guard whether it refused a host. The guard and the options file must
 * therefore outlive the run, and both are released when the analysis returns. Planning starts no
 * process; it works from the earlier result and the request.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "errors_util.hpp"
#include "json_helpers.hpp"
#include "kinescope.hpp"
#include "rurov/base/json.hpp"
#include "rurov/base/quote.hpp"
#include "rurov/base/text.hpp"
#include "rurov/core/file_errors.hpp"
#include "rurov/core/link.hpp"
#include "rurov/core/net.hpp"
#include "rurov/platform/files.hpp"
#include "rurov/platform/unique_fd.hpp"
#include "rurov/providers/ytdlp.hpp"
#include "rurov/providers/ytdlp_errors.hpp"
#include "rurov/providers/ytdlp_formats.hpp"

namespace rurov::providers {
namespace {

// Hosts of the built-in site list, matched with any subdomain: YouTube (main,
// short links, no-cookie embeds), Vimeo, Twitch, Dailymotion (main, short
// links), Rutube and VK Video.
constexpr std::array<std::string_view, 9> kVideoSites = {
    "youtube.com", "youtu.be",  "youtube-nocookie.com", "vimeo.com", "twitch.tv", "dailymotion.com",
    "dai.ly",      "rutube.ru", "vkvideo.ru",
};
// VK's main domain: only its video and clip links.
constexpr std::string_view kVkHost = "vk.com";

// These lead every analysis command line. The result is read as one JSON document from stdout, so
// the flags ask for a single dump in UTF-8 without progress or warning lines, and the user's own
// yt-dlp configuration must not change it. Playlist entries stay unresolved, as analyze_ytdlp
// turns playlists down anyway.
constexpr std::array<std::string_view, 8> kFixedArgs = {
    "-J",
    "--ignore-config",
    "--no-playlist",
    "--flat-playlist",
    "--no-warnings",
    "--no-progress",
    "--encoding",
    "utf-8",
};

constexpr std::string_view kYtdlpToolName = "ytDlp";

using text::ascii_lower;

// Header names are case-insensitive, so "Referer" and "REFERER" both match. Every place that
// separates the Referer from the other headers here has to use this same test, or it could be sent
// twice or lost.
bool is_referer(std::string_view name) {
    return ascii_lower(name) == "referer";
}

bool host_matches(std::string_view host, std::string_view entry) {
    if (host == entry)
        return true;
    // The dot before the entry is what makes it a real subdomain. For "m.vimeo.com" (11
    // characters) against "vimeo.com" (9), index 11 - 9 - 1 = 1 holds the dot and matches; for
    // "notvimeo.com" index 2 holds "t" and does not. The size test comes first and keeps that
    // index from wrapping below zero.
    return host.size() > entry.size() && host.ends_with(entry) &&
           host[host.size() - entry.size() - 1] == '.';
}

std::string quote_option(std::string_view option) {
    // yt-dlp splits its option files like a POSIX shell: inside single quotes
    // every character stands for itself, and a single quote is written as
    // '\'' (close, escaped quote, reopen).
    std::string out = "'";
    for (const char c : option) {
        // As an example, it's becomes 'it'\''s', which the splitter joins back into one word.
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

core::ProviderError start_failure(std::string_view cause) {
    return detail::network_error("Не удалось запустить yt-dlp: " + std::string(cause));
}

}  // namespace

// Sites from the list match on the host alone, while the VK domain also needs a video or clip
// link. The answer raises the score and also decides in analyze_ytdlp whether a missing tool is
// reported as such or the link as unrecognized.
bool is_known_video_site(const url::Url& link) {
    const std::string host = ascii_lower(link.hostname());
    if (host.empty())
        return false;
    for (const auto entry : kVideoSites) {
        if (host_matches(host, entry))
            return true;
    }
    if (!host_matches(host, kVkHost))
        return false;
    const std::string path = link.pathname();
    if (path.starts_with("/video") || path.starts_with("/clip"))
        return true;
    // A video opened on top of another VK page keeps that page's path and names the video in the
    // query, as in "/feed" with "z=video1_2".
    const auto& query = link.query();
    return query && query->find("z=video") != std::string::npos;
}

// Zero is returned before the site list is consulted, so a direct .m3u8 or .mpd link scores 0 even
// on a listed site. Listed sites get 80, and any other link gets 5, a low score that still leaves
// yt-dlp as a candidate for unknown pages.
std::uint8_t ytdlp_score(const core::AnalysisRequest& request) {
    const std::string host = ascii_lower(request.url.hostname());
    const std::string path = ascii_lower(request.url.pathname());
    if (host_matches(host, kKinescopeHost))
        return 0;
    if (path.ends_with(".m3u8") || path.ends_with(".mpd"))
        return 0;
    if (is_known_video_site(request.url))
        return 80;
    return 5;
}

// An explicit Referer header wins over the page address, and the first one counts if there are
// several. Analysis and planning both call this, so the download carries the same Referer as the
// analysis did.
std::optional<std::string> choose_referer(const core::AnalysisRequest& request) {
    for (const auto& [name, value] : request.headers) {
        if (is_referer(name))
            return value;
    }
    if (request.page_url)
        return request.page_url->href();
    return std::nullopt;
}

// Each entry becomes one quoted word on its own line, so an option and its value take two lines.
// The splitter treats the line break between them like a space, and the quotes keep spaces and "#"
// inside a value from ending it.
std::string ytdlp_options_text(std::span<const std::string> options) {
    // Without a declaration yt-dlp reads the file in the locale's encoding.
    std::string text = "# coding: utf-8\n";
    for (const auto& option : options) {
        text += quote_option(option);
        text += '\n';
    }
    return text;
}

namespace {

// create() writes this prefix and remove_leftovers() searches for it, followed by the process id
// and a dash. Changing the name's layout in one of them means changing it in the other.
constexpr std::string_view kOptionsFilePrefix = "rurov-ytdlp-";

std::filesystem::path options_file_dir() {
    std::error_code ec;
    // The error_code overload reports a missing or unusable temporary directory through ec instead
    // of throwing, and the fallback below then applies.
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    // yt-dlp expands "~" and "$NAME" in the paths it is given.
    if (ec || dir.string().starts_with('~') || dir.string().find('$') != std::string::npos) {
        dir = "/tmp";
    }
    return dir;
}

}  // namespace

std::size_t YtdlpOptionsFile::remove_leftovers() {
    // "rurov-ytdlp-<pid>-XXXXXX": a file whose process is gone was left by a
    // crash (a normal run removes its own). Files of running processes, this
    // one's included, and files of other users are left alone.
    std::size_t removed = 0;
    std::error_code ec;
    // If the directory cannot be opened, the iterator starts at its end and the loop does nothing,
    // so a failed cleanup does not stop the caller.
    for (const auto& entry : std::filesystem::directory_iterator(options_file_dir(), ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kOptionsFilePrefix))
            continue;
        // For "rurov-ytdlp-4321-abc" rest is "4321-abc", the dash stands at index 4 and the digits
        // before it give 4321. A name with no dash, or with nothing before it, does not follow the
        // layout and is passed over.
        const std::string_view rest = std::string_view(name).substr(kOptionsFilePrefix.size());
        const auto dash = rest.find('-');
        if (dash == std::string_view::npos || dash == 0)
            continue;
        long pid = 0;
        bool digits = true;
        for (char c : rest.substr(0, dash)) {
            if (c < '0' || c > '9' || pid > 1'000'000'000) {
                digits = false;
                break;
            }
            pid = pid * 10 + (c - '0');
        }
        if (!digits || pid <= 0)
            continue;
        struct stat st {};
        // lstat looks at the entry itself, so a symbolic link with a matching name fails the
        // regular-file test instead of being judged by its target.
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::getuid())
            continue;
        // Signal 0 delivers nothing and only tests whether the process exists. Success means it
        // runs, and EPERM means it runs under another user; ESRCH alone proves that it is gone.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        if (::unlink(entry.path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

Result<YtdlpOptionsFile, platform::OsError> YtdlpOptionsFile::create(
    std::span<const std::string> options) {
    // A static initializer runs once per process, even with concurrent first calls, so leftovers
    // are swept before the first options file is made and not again for later ones.
    static const bool cleaned = [] {
        (void)remove_leftovers();
        return true;
    }();
    (void)cleaned;
    // The file may hold cookies and authorization headers, so only its owner may read or write it.
    // The process id in the name lets a later run tell whether the file was abandoned.
    auto created = platform::create_temp_file(
        options_file_dir(), std::string(kOptionsFilePrefix) + std::to_string(::getpid()) + "-",
        S_IRUSR | S_IWUSR);
    if (!created)
        return fail(created.error());
    // The object takes over the path before anything is written, so its destructor removes the
    // file on each failed return below.
    YtdlpOptionsFile file{created->path};
    if (auto written = platform::write_all(created->fd.get(), ytdlp_options_text(options));
        !written)
        return fail(written.error());
    // Closing can still report a write error, so it is checked before the path is handed out.
    // release() gives up ownership first, which keeps the descriptor from being closed a second
    // time.
    if (::close(created->fd.release()) != 0)
        return fail(platform::last_os_error());
    return file;
}

// The source is left with an empty path, which marks an object that owns no file. Exactly one
// object therefore unlinks the file, however often it is moved.
YtdlpOptionsFile::YtdlpOptionsFile(YtdlpOptionsFile&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

YtdlpOptionsFile& YtdlpOptionsFile::operator=(YtdlpOptionsFile&& other) noexcept {
    // Without this test a self-assignment would delete the file and still keep its path.
    if (this != &other) {
        if (!path_.empty())
            ::unlink(path_.c_str());
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

YtdlpOptionsFile::~YtdlpOptionsFile() {
    if (!path_.empty())
        ::unlink(path_.c_str());
}

// A header such as Cookie with value a=1 yields two entries, "--add-header" and "Cookie:a=1". The
// order of the headers is kept.
std::vector<std::string> ytdlp_header_options(const core::Headers& headers) {
    std::vector<std::string> options;
    for (const auto& [name, value] : headers) {
        if (is_referer(name))
            continue;  // carried by --referer
        options.emplace_back("--add-header");
        options.push_back(name + ":" + value);
    }
    return options;
}

// Decides which of two routes the link takes: ytdlp_private_options puts it in the options file
// when this is true, and ytdlp_analysis_args puts it on the command line when it is false. Both
// must ask the same question, or yt-dlp would get the link twice or not at all.
bool link_has_credentials(const url::Url& link) {
    return !link.username().empty() || !link.password().empty();
}

std::vector<std::string> ytdlp_private_options(const std::optional<std::string>& referer,
                                               const core::Headers& headers, const url::Url& link) {
    std::vector<std::string> options;
    if (referer) {
        options.emplace_back("--referer");
        options.push_back(*referer);
    }
    for (auto& option : ytdlp_header_options(headers))
        options.push_back(std::move(option));
    // yt-dlp takes links from its options files too. An http(s) link never
    // starts with "-", so it cannot be read as an option.
    if (link_has_credentials(link))
        options.push_back(link.href());
    return options;
}

std::vector<std::string> ytdlp_private_options(const core::AnalysisRequest& request) {
    return ytdlp_private_options(choose_referer(request), request.headers, request.url);
}

// The proxy serves two purposes, refusing local addresses and limiting speed. It is left out only
// when local addresses are allowed and no limit is currently set; the guard returned then is
// empty, and its other methods do nothing.
Result<YtdlpGuard, platform::OsError> YtdlpGuard::start(
    bool allow_local, std::shared_ptr<core::SpeedLimit> speed_limit) {
    YtdlpGuard guard;
    if (allow_local && !(speed_limit && speed_limit->current_limit()))
        return guard;
    core::GuardProxyConfig config;
    config.speed_limit = std::move(speed_limit);
    config.allow_local = allow_local;
    auto proxy = core::GuardProxy::start(std::move(config));
    if (!proxy)
        return fail(proxy.error());
    guard.proxy_ = std::move(*proxy);
    return guard;
}

void YtdlpGuard::add_options(std::vector<std::string>& options) const {
    // They go to the front, ahead of a link that may close the list. With a proxy the list is
    // never empty, so analyze_ytdlp always writes an options file and the proxy address stays off
    // the command line.
    if (proxy_)
        options.insert(options.begin(), {"--proxy", proxy_->proxy_url()});
}

std::vector<platform::EnvChange> YtdlpGuard::env() const {
    if (!proxy_)
        return {};
    // An inherited no_proxy list would let yt-dlp connect to the listed hosts directly, past the
    // proxy. Both spellings are covered because either may be set.
    return {{"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
}

// Worth asking only after the run, when the proxy has seen the tool's connections. Without a
// proxy, or when it refused nothing, the caller has to look elsewhere for the cause of a failure.
std::optional<core::ProviderError> YtdlpGuard::refusal() const {
    if (!proxy_)
        return std::nullopt;
    if (auto host = proxy_->first_refused_host())
        return core::blocked_address_error(*host);
    return std::nullopt;
}

std::vector<std::string> ytdlp_analysis_args(const core::AnalysisRequest& request,
                                             const std::filesystem::path* options_file) {
    std::vector<std::string> args(kFixedArgs.begin(), kFixedArgs.end());
    if (options_file != nullptr) {
        args.emplace_back("--config-locations");
        args.push_back(options_file->string());
    }
    // A link with a user name or password is already in the options file, which then exists
    // because the private options are not empty. Otherwise "--" ends the options, so the link can
    // only be read as a link.
    if (!link_has_credentials(request.url)) {
        args.emplace_back("--");
        args.push_back(request.url.href());
    }
    return args;
}

// Returns the first link in the answer that points to a refused host, or nothing. An unreadable
// answer also gives nothing, so an empty result does not mean the answer was valid. With
// resolve_names off, hosts are judged as written and no name lookups are made.
std::optional<std::string> refused_ytdlp_link(std::string_view answer, bool resolve_names) {
    // Read as leniently as parse_yt_info reads it, so that no answer that
    // passes there escapes this check.
    const auto root = json::parse(answer, kYtdlpJson);
    if (!root || root->as_object() == nullptr)
        return std::nullopt;
    std::optional<std::string> refused;
    std::vector<std::string> looked_up;
    auto check = [&](const json::Value& object, std::string_view key) {
        if (refused)
            return;
        const json::Value* value = object.find(key);
        const std::string* text = value ? value->as_string() : nullptr;
        if (text == nullptr)
            return;
        // A link yt-dlp cannot fetch either (no absolute http(s) URL) is no danger.
        auto parsed = url::Url::parse(*text);
        if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https"))
            return;
        // The host as written is tested first, since that needs no lookup. Of 30 formats on 2
        // named hosts, all 30 pass this test but only 2 lookups follow.
        if (core::is_refused_host(*parsed)) {
            refused = *text;
            return;
        }
        if (!resolve_names)
            return;
        // Formats mostly share a few hosts: each name is looked up once.
        std::string host = parsed->hostname();
        if (std::ranges::find(looked_up, host) != looked_up.end())
            return;
        looked_up.push_back(std::move(host));
        if (core::name_resolves_to_refused(*parsed))
            refused = *text;
    };
    check(*root, "url");
    check(*root, "webpage_url");
    // Entries that are not objects, and lists that are absent or of another type, are skipped, so
    // one odd entry does not end the check of the rest.
    for (const std::string_view list : {"formats", "requested_formats"}) {
        const json::Value* formats = root->find(list);
        const auto* items = formats ? formats->as_array() : nullptr;
        if (items == nullptr)
            continue;
        for (const json::Value& format : *items) {
            if (format.as_object() == nullptr)
                continue;
            check(format, "url");
            check(format, "manifest_url");
            check(format, "fragment_base_url");
        }
    }
    return refused;
}

// Steps run from cheap to costly, and the first failure decides the error: locating the tool,
// checking the link's own name, starting the guard, writing the options, the run, then the answer.
// The stdout text is parsed only after exit code 0.
Result<core::MediaInfo, core::ProviderError> analyze_ytdlp(const ProcessRunner& runner,
                                                           const media::ToolLocator& locator,
                                                           const core::AnalysisRequest& request,
                                                           std::stop_token stop, bool allow_local) {
    const auto program = locator.locate_ytdlp();
    if (!program) {
        if (is_known_video_site(request.url)) {
            return fail(core::ProviderError::tool_missing(std::string(kYtdlpToolName)));
        }
        return fail(unsupported_error("Источник не распознан",
                                      {"yt-dlp не установлен - общий разбор страницы пропущен"}));
    }

    // yt-dlp looks names up itself, past the clients' guard.
    if (auto allowed = core::check_name_not_local(allow_local, request.url); !allowed)
        return fail(std::move(allowed.error()));

    // Header values (cookies, authorization), the Referer (often a page link
    // with access keys) and a link's user name and password never go on the
    // command line, where every local user can read them.
    auto guard = YtdlpGuard::start(allow_local);
    if (!guard)
        return fail(start_failure(core::file_error_text(guard.error().code)));
    auto private_options = ytdlp_private_options(request);
    guard->add_options(private_options);
    std::optional<YtdlpOptionsFile> options_file;
    if (!private_options.empty()) {
        auto created = YtdlpOptionsFile::create(private_options);
        if (!created)
            return fail(start_failure(core::file_error_text(created.error().code)));
        options_file.emplace(std::move(*created));
    }
    const auto args = ytdlp_analysis_args(request, options_file ? &options_file->path() : nullptr);

    // The runner takes the environment as a span, so the vector needs a name that lives through
    // the call.
    const auto env = guard->env();
    auto run = runner.run(*program, args, std::move(stop), env);
    if (!run) {
        switch (run.error().kind) {
            case RunError::Kind::io:
                return fail(start_failure(run.error().message));
            case RunError::Kind::timed_out:
                return fail(detail::network_error("yt-dlp не ответил за " +
                                                  std::to_string(kYtdlpRunLimit.count()) +
                                                  " секунд - проверьте подключение к интернету"));
            case RunError::Kind::too_much_output:
                return fail(detail::parse_error(
                    "Ответ yt-dlp слишком большой (больше " +
                    std::to_string(kYtdlpMaxStdoutBytes >> 20) +
                    " МБ) - страница не похожа на одно видео, разбор остановлен"));
            case RunError::Kind::stopped:
                break;
        }
        // Abandoned by the caller, who discards the result.
        return fail(start_failure("анализ остановлен"));
    }
    // The causes are tried from the most certain to the least: a host the proxy is known to have
    // refused, then the memory bound, then a guess from the error text. Classifying first would
    // report a refused address as an ordinary network failure.
    if (run->exit_code != 0) {
        // The proxy's 403 reaches yt-dlp as a plain HTTP or tunnel failure.
        if (auto refused = guard->refusal())
            return fail(std::move(*refused));
        // Python's answer to an allocation past the run's data bound.
        if (run->stderr_text.find("MemoryError") != std::string::npos) {
            return fail(detail::parse_error(
                "yt-dlp занял больше " + std::to_string(kYtdlpDataLimitBytes >> 30) +
                " ГБ памяти и был остановлен - страница слишком велика для разбора"));
        }
        return fail(classify_ytdlp_error(run->stderr_text));
    }

    auto info = parse_yt_info(run->stdout_text);
    if (!info)
        return fail(detail::parse_error("ответ yt-dlp: " + json::user_text(info.error())));

    // Playlists are turned away before the link check below, which may look up host names.
    if (info->type && (*info->type == "playlist" || *info->type == "multi_video")) {
        return fail(unsupported_error(
            "Плейлисты и каналы пока не поддерживаются - откройте отдельное "
            "видео и вставьте его ссылку",
            {"yt-dlp: " + *info->type + " «" + text::shown(info->title.value_or("")) + "»"}));
    }

    // The proxy only sees what yt-dlp fetched during the analysis. Links it merely reports have
    // not been requested yet, so they are checked here before they can become variants.
    if (!allow_local) {
        if (auto refused = refused_ytdlp_link(run->stdout_text, true)) {
            return fail(core::ProviderError::blocked(
                "yt-dlp нашёл ссылку на локальный или внутренний адрес - загрузка заблокирована",
                {"Заблокировано: " + *refused}));
        }
    }

    auto media = build_ytdlp_media(info->formats);
    // Tested before the empty list, so that a page with nothing but protected formats is reported
    // as DRM and not as a page without video.
    if (media.drm_only)
        return fail(detail::drm_error(core::DrmSystem::unknown));
    if (media.variants.empty()) {
        return fail(
            unsupported_error("yt-dlp не нашёл на странице видео для загрузки",
                              {"форматов в ответе: " + std::to_string(info->formats.size())}));
    }

    core::MediaInfo out;
    out.provider = std::string(kYtdlpProviderName);
    out.source_url = request.url.href();
    // The id stands in only when the answer has no title at all. Both are moved from, so info's
    // title and id must not be read after this line.
    out.title = info->title ? std::move(info->title) : std::move(info->id);
    core::cut_title(out.title);
    out.duration_secs = info->duration;
    out.thumbnail_url = std::move(info->thumbnail);
    out.protection = core::Protection::Clear{};
    out.variants = std::move(media.variants);
    out.audio_tracks = std::move(media.audio_tracks);
    return out;
}

Result<core::DownloadPlan, core::ProviderError> plan_ytdlp(const core::MediaInfo& info,
                                                           const core::Selection& selection,
                                                           const core::AnalysisRequest& request) {
    const auto variant =
        std::ranges::find(info.variants, selection.variant_id, &core::MediaVariant::id);
    // An id that is not in the analysis result is an error here and never reaches yt-dlp as a
    // format expression.
    if (variant == info.variants.end()) {
        return fail(
            detail::parse_error("Вариант «" + text::shown(selection.variant_id) + "» не найден"));
    }

    core::YtDlpPlan plan;
    plan.format = variant->id;
    // Only a variant without sound gets a track added. For other kinds the selected audio track
    // and output format are not looked at, and merge_output stays unset.
    if (variant->kind == core::VariantKind::video_only) {
        const core::AudioTrack* track = nullptr;
        // A track the user named must exist, and a missing one is an error instead of a silent
        // switch to another. With no choice the first track is taken, and with no tracks at all
        // the video is planned without sound.
        if (selection.audio_track_id) {
            const auto it = std::ranges::find(info.audio_tracks, *selection.audio_track_id,
                                              &core::AudioTrack::id);
            if (it == info.audio_tracks.end()) {
                return fail(detail::parse_error(
                    "Аудиодорожка «" + text::shown(*selection.audio_track_id) + "» не найдена"));
            }
            track = &*it;
        } else if (!info.audio_tracks.empty()) {
            track = &info.audio_tracks.front();  // the best track comes first
        }
        if (track != nullptr) {
            // yt-dlp reads "+" as a request to merge two formats, so variant "137" with track
            // "140" gives "137+140". An output container matters only for such a merge, hence it
            // is set inside this branch.
            plan.format += "+" + track->id;
            if (selection.output != core::OutputFormat::original)
                plan.merge_output = selection.output;
        }
    }
    plan.url = request.url.href();
    // The Referer travels in its own field and is taken out of the headers, so the download does
    // not receive it twice.
    plan.referer = choose_referer(request);
    plan.headers = headers_without_referer(request.headers);
    return core::DownloadPlan{std::move(plan)};
}

// Both pointers must be non-null, because analyze() dereferences them without a test. Shared
// ownership keeps the runner and the locator alive as long as the provider.
YtDlpProvider::YtDlpProvider(std::shared_ptr<const ProcessRunner> runner,
                             std::shared_ptr<const media::ToolLocator> locator, bool allow_local)
    : runner_(std::move(runner)), locator_(std::move(locator)), allow_local_(allow_local) {}

std::uint8_t YtDlpProvider::score(const core::AnalysisRequest& request) const {
    return ytdlp_score(request);
}

Result<core::MediaInfo, core::ProviderError> YtDlpProvider::analyze(
    const core::AnalysisRequest& request, std::string_view /*user_agent*/,
    std::stop_token stop) const {
    // The caller's user agent is not passed on to yt-dlp; a User-Agent among the request's headers
    // still reaches it as an added header.
    return analyze_ytdlp(*runner_, *locator_, request, std::move(stop), allow_local_);
}

Result<core::DownloadPlan, core::ProviderError> YtDlpProvider::plan(
    const core::MediaInfo& info, const core::Selection& selection,
    const core::AnalysisRequest& request, std::stop_token /*stop*/) const {
    return plan_ytdlp(info, selection, request);
}

}  // namespace rurov::providers
