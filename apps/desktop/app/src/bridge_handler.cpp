/*
 * Answers the browser extension's requests and pushes download progress to it. Analysis and
 * download both go through `bridge_analyze`, which keeps its last successful result, so a download
 * that soon follows an analysis of the same address and page need not ask the engine again. A
 * download checks the format against what the variant offers before the task is started.
 * `ProgressPump` runs beside this on its own thread and sends the same summary that a status
 * request returns.
 */
#include "rurov/app/bridge_handler.hpp"

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <limits>

#include "rurov/app/bridge_choices.hpp"
#include "rurov/app/downloads.hpp"
#include "rurov/app/events.hpp"
#include "rurov/base/quote.hpp"
#include "rurov/core/engine.hpp"
#include "rurov/media/tools.hpp"
#include "rurov/protocol/token.hpp"

namespace rurov::app {

namespace {

namespace msg = protocol::msg;
using protocol::Body;

// Every refusal the extension gets; its text may carry outside text of any
// length (a manifest's value, a server's answer).
msg::Error failed(std::string message) {
    return msg::Error{protocol::ErrorCode::failed, text::bounded(message)};
}

// Trimmed of Unicode white space at both ends.
std::string_view trim_spaces(std::string_view s) {
    // A missing result from the trimming counts as blank text.
    return protocol::trim_token(s).value_or(std::string_view{});
}

bool ffmpeg_found(AppState& state) {
    // The answer is not kept here, so a download may see a different one than the analysis that
    // made its choices.
    return media::locate_tool(state.tools()->snapshot_registry(), media::ToolKind::ffmpeg)
        .has_value();
}

// The file name of a planned output path; the whole text when it has none.
std::string file_name_of(const std::string& output_path) {
    const std::filesystem::path p(output_path);
    const auto name = p.filename();
    // A path such as "/a/b/" has an empty last component, and "." or ".." would tell the user
    // nothing.
    if (name.empty() || name == "." || name == "..")
        return output_path;
    return name.string();
}

}  // namespace

msg::Progress bridge_progress(AppState& state) {
    auto manager = state.services_manager();
    // Without a manager the caller gets zeros rather than an error, so status requests and the
    // pump need no special case.
    if (!manager)
        return msg::Progress{0, 0};
    return progress_summary((*manager)->progress_snapshot());
}

msg::Progress progress_summary(const std::vector<download::TaskProgress>& records) {
    double sum = 0;
    for (const auto& r : records) {
        // A task with no known speed still counts as active: speeds 1000.5, none and 500 give
        // three active tasks and a speed of 1500.
        if (r.speed)
            sum += *r.speed;
    }
    msg::Progress out;
    // Capped instead of cast directly, since a larger count would wrap round to a small number.
    out.active = records.size() > std::numeric_limits<std::uint32_t>::max()
                     ? std::numeric_limits<std::uint32_t>::max()
                     : static_cast<std::uint32_t>(records.size());
    // NaN must be caught first: it fails every comparison and would reach the cast below, where
    // converting it is undefined. The upper limit literal rounds to 2^64 as a double, so `>=`
    // stops the first value that does not fit.
    if (std::isnan(sum) || sum <= 0) {
        out.speed = 0;
    } else if (sum >= 18446744073709551615.0) {
        out.speed = std::numeric_limits<std::uint64_t>::max();
    } else {
        out.speed = static_cast<std::uint64_t>(sum);
    }
    return out;
}

AppBridgeHandler::AppBridgeHandler(std::shared_ptr<AppState> state, std::shared_ptr<Shell> shell)
    : state_(std::move(state)), shell_(std::move(shell)) {}

// The stop token goes only to analysis and download, the two requests that run the engine.
Body AppBridgeHandler::handle(const Body& request, std::stop_token stop) {
    if (std::holds_alternative<msg::Hello>(request))
        return msg::Welcome{std::string(kBridgeAppVersion)};
    if (const auto* r = std::get_if<msg::OpenInApp>(&request))
        return open_in_app(*r);
    if (const auto* r = std::get_if<msg::Analyze>(&request))
        return analyze(*r, stop);
    if (const auto* r = std::get_if<msg::Download>(&request))
        return download(*r, stop);
    if (std::holds_alternative<msg::Focus>(request)) {
        if (shell_)
            shell_->focus_main_window();
        return msg::Ok{};
    }
    if (std::holds_alternative<msg::Status>(request))
        return bridge_progress(*state_);
    // The session lets only requests of the extension through.
    return failed("Этот тип сообщения не принимается от расширения");
}

Body AppBridgeHandler::open_in_app(const msg::OpenInApp& r) {
    if (!shell_)
        return msg::Ok{};
    shell_->focus_main_window();
    // Stored before the event goes out: the event's payload is "null", so a listener that reacts
    // at once must already find the request here.
    if (auto pending = shell_->pending_open())
        pending->replace(PendingOpenRequest{r.url, r.page_url, r.title});
    shell_->emit_all(events::kBridgeOpen, "null");
    return msg::Ok{};
}

Body AppBridgeHandler::analyze(const msg::Analyze& r, std::stop_token stop) {
    auto info = bridge_analyze(r.url, r.page_url, r.title, stop);
    if (!info)
        return failed(std::move(info.error()));
    return build_choices(*info, ffmpeg_found(*state_));
}

Body AppBridgeHandler::download(const msg::Download& r, std::stop_token stop) {
    // Parsed before the analysis, so an unknown format name is refused without running the engine.
    const auto format = parse_output_format(r.format);
    if (!format)
        return failed("Неизвестный формат «" + text::shown(r.format) + "»");
    auto info = bridge_analyze(r.url, r.page_url, r.title, stop);
    if (!info)
        return failed(std::move(info.error()));
    // Only what the browser was offered for this variant: another format
    // would be fetched in full before the conversion found it impossible.
    if (!format_offered(*info, r.variant_id, r.format, ffmpeg_found(*state_)))
        return failed("Формат «" + text::shown(r.format) + "» недоступен для этого варианта");
    core::Selection selection;
    selection.variant_id = r.variant_id;
    selection.output = *format;
    // Only a view into `r`, which outlives the call below.
    std::optional<std::string_view> page;
    if (r.page_url)
        page = *r.page_url;
    auto task = start_download_core(*state_, r.url, page, *info, selection);
    if (!task)
        return failed(std::move(task.error()));
    // The browser gets the file name, not the folder it is saved in.
    return msg::Started{file_name_of(task->output_path)};
}

// Returns the cached result or runs a new analysis, with every failure turned into text. Failures
// are not cached, so a repeated request tries again.
Result<core::MediaInfo, std::string> AppBridgeHandler::bridge_analyze(
    const std::string& url, const std::optional<std::string>& page_url,
    const std::optional<std::string>& title, std::stop_token stop) {
    {
        // Held only to compare and copy, never while the engine works, so a slow analysis does not
        // block a request the cache can answer. When two analyses overlap, the last to finish
        // stays in the cache.
        std::lock_guard lock(cache_mutex_);
        // Both the address and the page must match, and the age is measured on the steady clock,
        // which changes to the system time do not affect.
        if (cache_ && cache_->url == url && cache_->page_url == page_url &&
            std::chrono::steady_clock::now() - cache_->stored_at < kAnalysisCacheLife) {
            return cache_->info;
        }
    }
    auto engine = state_->services_engine();
    if (!engine)
        return fail(engine.error().text());
    std::optional<std::string_view> page;
    if (page_url)
        page = *page_url;
    auto request = core::build_request(url, page, (*engine)->allow_local());
    if (!request)
        return fail(request.error().text());
    auto analysed = (*engine)->analyze(*request, stop);
    if (!analysed)
        return fail(core::EngineError::from(std::move(analysed.error())).text());
    core::MediaInfo info = std::move(*analysed);
    if (info.protection.drm_system())
        return fail(std::string("Видео защищено DRM - скачивание невозможно"));
    if (info.variants.empty())
        return fail(std::string("Не найдено ни одного варианта для скачивания"));
    // The engine's title wins unless it is blank; then the request's trimmed title is used, so "
    // Clip " becomes "Clip". When both are blank the title is cleared, and later code sees none
    // instead of white space.
    if (!info.title || trim_spaces(*info.title).empty()) {
        if (title && !trim_spaces(*title).empty()) {
            info.title = std::string(trim_spaces(*title));
        } else {
            info.title.reset();
        }
    }
    std::lock_guard lock(cache_mutex_);
    cache_ = CachedAnalysis{info, url, page_url, std::chrono::steady_clock::now()};
    return info;
}

ProgressPump::ProgressPump(std::shared_ptr<AppState> state, bridge::PushSender push,
                           std::chrono::milliseconds period)
    : thread_([state = std::move(state), push = std::move(push), period](std::stop_token stop) {
          std::mutex mutex;
          // The `_any` variant is needed because it has the wait that takes a stop token.
          std::condition_variable_any wake;
          for (;;) {
              {
                  // Nothing notifies `wake` and the predicate is always false, so the wait ends
                  // only when the period runs out or a stop is requested. The first push therefore
                  // comes after one full period.
                  std::unique_lock lock(mutex);
                  if (wake.wait_for(lock, stop, period, [] { return false; }) ||
                      stop.stop_requested())
                      return;
              }
              if (push.receiver_count() == 0)
                  continue;  // nobody listens: no snapshot
              push.send(bridge_progress(*state));
          }
      }) {}

// Destroying `thread_` requests the stop that wakes the wait at once, then joins, so at most a
// push already under way delays it.
ProgressPump::~ProgressPump() = default;

}  // namespace rurov::app
