// Analysis, the start of a download, settings and start-up recovery.
#include <algorithm>

#include "command_bodies.hpp"
#include "rurov/app/downloads.hpp"
#include "rurov/app/engine_answer.hpp"
#include "rurov/app/poster.hpp"
#include "rurov/base/quote.hpp"
#include "rurov/core/link.hpp"
#include "rurov/core/media.hpp"
#include "rurov/media/tools.hpp"
#include "settings_json.hpp"

namespace rurov::app {

// Bounds the whole answer, not each text: store, detail and diagnostic steps draw in turn on one
// budget of kMessageBytes. With 100 bytes, a store text of 30 and a detail of 60, the first step
// is cut to 10 and later steps are dropped.
json::Value engine_error_answer(core::EngineError e) {
    std::size_t left = text::kMessageBytes;
    const auto cut = [&left](std::string& s) {
        s = text::bounded(s, left);
        // The minimum keeps the unsigned budget from wrapping around to a huge value, should the
        // bounded text be longer than what is left.
        left -= std::min(left, s.size());
    };
    cut(e.store);
    cut(e.provider.detail);
    auto& steps = e.provider.diagnostics.steps;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        // Once the budget is spent the remaining steps are removed, so the list does not end in a
        // row of empty texts.
        if (left == 0) {
            steps.resize(k);
            break;
        }
        cut(steps[k]);
    }
    return core::write_engine_error(e);
}

}  // namespace rurov::app

namespace rurov::app::cmd {
namespace {

// Sends the error as a structured record, where reject_message sends only text.
void reject_engine(Call& c, core::EngineError e) {
    c.reject(engine_error_answer(std::move(e)));
}

// Shared by both analysis commands. `with_page` is separate from `page` because a page command may
// come without a page address: it still goes through build_request, while the plain command only
// parses its input.
void analyze(Call& c, const std::string& link, std::optional<std::string_view> page,
             bool with_page) {
    auto engine = c.state.services_engine();
    if (!engine)
        return reject_engine(c, engine.error());
    core::AnalysisRequest request;
    if (with_page) {
        auto built = core::build_request(link, page, (*engine)->allow_local());
        if (!built)
            return reject_engine(c, built.error());
        request = std::move(*built);
    } else {
        auto parsed = core::parse_input(link, (*engine)->allow_local());
        if (!parsed)
            return reject_engine(c, core::EngineError::from(std::move(parsed.error())));
        request.url = std::move(*parsed);
    }
    // A failed analysis has its own error type and is converted, so every failure in this function
    // reaches the caller in the same record form.
    auto info = (*engine)->analyze(request);
    if (!info)
        return reject_engine(c, core::EngineError::from(std::move(info.error())));
    c.resolve_text(core::write_media_info(*info));
}

}  // namespace

void fetch_poster(Call& c) {
    auto link = c.string_arg("url");
    if (!link)
        return c.reject_message(link.error());
    auto url = url::Url::parse(*link);
    if (!link->starts_with("https://") || !url)
        return c.reject_message(kPosterNotHttps);
    auto engine = c.state.services_engine();
    if (!engine)
        return c.reject_message(engine.error().text());
    // This request gets a client of its own with short limits: 15 seconds for `timeout` and 30 for
    // `total_timeout`. The local-address rule and user agent still come from the engine.
    core::NetConfig net;
    net.timeout = std::chrono::seconds(15);
    net.total_timeout = std::chrono::seconds(30);
    net.allow_local = (*engine)->allow_local();
    const auto client = core::build_http_client(net);
    // The `app::` is needed: inside this namespace the bare name finds the command itself.
    auto image = app::fetch_poster(client, *url, net.allow_local, (*engine)->user_agent());
    if (!image)
        return c.reject_message(image.error());
    c.resolve_text(json::quote(*image));
}

void analyze_url(Call& c) {
    auto input = c.string_arg("input");
    if (!input)
        return c.reject_message(input.error());
    analyze(c, *input, std::nullopt, false);
}

void analyze_page(Call& c) {
    auto url = c.string_arg("url");
    if (!url)
        return c.reject_message(url.error());
    auto page = c.optional_string_arg("pageUrl");
    if (!page)
        return c.reject_message(page.error());
    // The view points into the string held by `page`, which must outlive the call to analyze.
    std::optional<std::string_view> page_view;
    if (*page)
        page_view = **page;
    analyze(c, *url, page_view, true);
}

// Arguments are read in a fixed order and the first bad one is reported, before
// start_download_core is called. The media info comes from the caller, so no new analysis is made
// here.
void start_download(Call& c) {
    auto url = c.string_arg("url");
    if (!url)
        return c.reject_message(url.error());
    auto page = c.optional_string_arg("pageUrl");
    if (!page)
        return c.reject_message(page.error());
    auto info = c.record_arg<core::MediaInfo>(
        "info",
        [](const json::Value& v, const json::Context& cx) { return core::read_media_info(v, cx); });
    if (!info)
        return c.reject_message(info.error());
    auto selection = c.record_arg<core::Selection>(
        "selection",
        [](const json::Value& v, const json::Context& cx) { return core::read_selection(v, cx); });
    if (!selection)
        return c.reject_message(selection.error());
    std::optional<std::string_view> page_view;
    if (*page)
        page_view = **page;
    auto task = start_download_core(c.state, *url, page_view, *info, *selection);
    if (!task)
        return c.reject_message(task.error());
    c.resolve_text(task_json(*task));
}

// Opening the engine and reading its settings can fail separately; both give a structured error.
void get_settings(Call& c) {
    auto engine = c.state.services_engine();
    if (!engine)
        return reject_engine(c, engine.error());
    auto settings = (*engine)->settings();
    if (!settings)
        return reject_engine(c, settings.error());
    c.resolve_text(settings_json(*settings));
}

void save_settings(Call& c) {
    auto settings = c.record_arg<core::Settings>("settings", read_settings);
    if (!settings)
        return c.reject_message(settings.error());
    // Refused before anything is stored or applied.
    if (auto checked = core::check_settings_paths(core::normalize_settings(*settings)); !checked)
        return c.reject_message(checked.error());
    // The answer is built from what the save returned rather than from the argument, so the caller
    // sees the settings as the state reports them.
    auto saved = c.state.save_settings(std::move(*settings));
    if (!saved)
        return reject_engine(c, saved.error());
    c.resolve_text(settings_json(*saved));
}

// Null means that start-up left no error. Otherwise the database path goes with the message, so
// the user can tell which file is concerned.
void startup_error(Call& c) {
    auto text = c.state.startup_error();
    if (!text)
        return c.resolve_null();
    json::Writer w;
    w.begin_object();
    w.key("message").string(*text);
    w.key("dbPath").string(media::path_text(c.state.db_path()));
    w.end_object();
    c.resolve_text(std::move(w).take());
}

// The plain failure is wrapped as a store failure to fit the engine error record. Success answers
// with the returned text as a JSON string.
void recover_database(Call& c) {
    auto moved = c.state.recover_database();
    if (!moved)
        return reject_engine(c, core::EngineError::store_failure(std::move(moved.error())));
    c.resolve_text(json::quote(*moved));
}

}  // namespace rurov::app::cmd
