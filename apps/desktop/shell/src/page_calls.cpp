// Page calls: the message channel, pending replies, dispatch to the
// built-ins and the command layer, listeners and event delivery.

#include "context.hpp"
#include "held_replies.hpp"
#include "page_text.hpp"
#include "permissions.hpp"
#include "rurov/app/commands.hpp"
#include "rurov/app/events.hpp"
#include "view.hpp"

namespace rurov::shell {

// One page call waiting for its answer. The answer goes back on the main
// thread; a call dropped without an answer is answered with an error, so the
// page's promise always settles.
struct DesktopApp::Pending {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    bool answered = false;

    Pending(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    // The reply goes as JSON text, which the page parses itself: WebKit
    // hands a structured value over object by object, which takes seconds
    // for a list of thousands of tasks. The text is made on the thread that
    // answers, in ASCII (see ascii_json), so that the main thread only hands
    // it to the script engine, or, when long, keeps it for the page to fetch
    // (HeldReplies).
    static std::string text_of(const app::CommandReply& r) {
        if (r.bare)
            return r.json;
        return ascii_json(std::string(r.ok ? "{\"ok\":" : "{\"err\":") + r.json + "}");
    }

    // Main thread only.
    void answer(std::string text) {
        if (answered)
            return;
        answered = true;
        auto* owned = new std::string(std::move(text));
        GBytes* bytes = g_bytes_new_with_free_func(
            owned->data(), owned->size(), +[](gpointer p) { delete static_cast<std::string*>(p); },
            owned);
        JSCValue* v = jsc_value_new_string_from_bytes(context, bytes);
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    }

    ~Pending() {
        WebKitScriptMessageReply* r = reply;
        JSCContext* c = context;
        const bool done = answered;
        DesktopApp::post([r, c, done] {
            if (!done) {
                JSCValue* v = jsc_value_new_string(c, "{\"err\":\"the call was dropped\"}");
                webkit_script_message_reply_return_value(r, v);
                g_object_unref(v);
            }
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
    }
};

void DesktopApp::emit(std::string event, std::string payload_json,
                      std::optional<std::string> label) {
    post([this, event = std::move(event), payload = std::move(payload_json),
          label = std::move(label)] { deliver(event, payload, label); });
}

namespace {

void run_event(WebKitWebView* web, std::string_view event, std::string_view payload) {
    const std::string script = "window.__RUROV_EVENT__ && window.__RUROV_EVENT__(" +
                               json::quote(event) + "," + std::string(payload) + ");";
    webkit_web_view_evaluate_javascript(web, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

void DesktopApp::deliver(const std::string& event, const std::string& payload,
                         const std::optional<std::string>& label) {
    require_main_thread(__func__);
    for (auto& [name, view] : views_) {
        if (view->window == nullptr)
            continue;  // closed; its web view is gone
        if (label && name != *label)
            continue;
        auto it = view->listeners.find(event);
        if (it == view->listeners.end() || it->second.empty())
            continue;
        if (view->holding && hold_event(*view, event, payload))
            continue;
        run_event(view->web, event, payload);
    }
}

bool DesktopApp::hold_event(View& v, const std::string& event, const std::string& payload) {
    return v.held.hold(event, payload);
}

void DesktopApp::release_events(View& v) {
    require_main_thread(__func__);
    v.holding = false;
    for (const auto& [event, payload] : v.held.release())
        run_event(v.web, event, payload);
}

gboolean DesktopApp::on_script_message_reply(WebKitUserContentManager*, JSCValue* value,
                                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* v = static_cast<View*>(data);
    auto pending = std::make_shared<Pending>(reply, jsc_value_get_context(value));
    app::ReplyFn answer = [pending, app = v->app, label = v->label](app::CommandReply r) {
        post([pending, app, label, bare = r.bare, text = Pending::text_of(r)]() mutable {
            pending->answer(bare ? std::move(text)
                                 : app->replies_.hand_over(label, std::move(text)));
        });
    };
    std::unique_ptr<char, GFreeDeleter> text(jsc_value_to_json(value, 0));
    auto message = text ? json::parse(text.get())
                        : json::Result<json::Value>(rurov::fail(json::Error{"no message"}));
    if (!message || !message->is_object() || string_arg(*message, "cmd") == nullptr) {
        answer(app::CommandReply::reject_message("invalid message: expected {cmd, args}"));
        return TRUE;
    }
    v->app->handle_message(*v, *message, std::move(answer));
    return TRUE;
}

void DesktopApp::handle_message(View& v, const json::Value& message, app::ReplyFn reply) {
    require_main_thread(__func__);
    const std::string cmd = *string_arg(message, "cmd");
    json::Value args = json::Value::object();
    if (const json::Value* a = message.find("args"); a != nullptr && a->is_object())
        args = *a;
    app::ReplyFn answer = reply;
    // The pieces of a long reply are the transport's own; the reply itself
    // is observed whole.
    if (options_.hooks.observer && cmd != HeldReplies::kPieceKey) {
        answer = [obs = options_.hooks.observer, label = v.label, cmd, reply](app::CommandReply r) {
            obs(label, cmd, r);
            reply(std::move(r));
        };
    }
    const char* uri = webkit_web_view_get_uri(v.web);
    const bool own_page = uri != nullptr && std::string_view(uri).starts_with(context::kPageOrigin);
    if (!call_allowed(v.label, cmd, own_page)) {
        answer(app::CommandReply::reject_message(not_allowed_text(cmd)));
        return;
    }
    if (cmd.starts_with("plugin:"))
        handle_builtin(v, cmd, args, std::move(answer));
    else
        handle_command(v, cmd, std::move(args), std::move(answer));
}

void DesktopApp::handle_command(View& v, std::string_view cmd, json::Value args,
                                app::ReplyFn reply) {
    // Every own command goes through the command layer's table; a name
    // outside it gets the not-found rejection from there.
    (void)app::dispatch(*state_, *shell_, v.label, cmd, std::move(args), std::move(reply));
}

}  // namespace rurov::shell
