/*
 * Carries one request through libcurl, including its redirects, and turns the outcome into a
 * Response or an Error. start() checks the request and arms the easy handle; the caller then runs
 * the handle, calls finish() with curl's result, and runs it again for as long as finish() answers
 * again. Meanwhile curl calls the static functions of State, which collect the head, pass the body
 * on, watch for stops and silence, and filter addresses. They record the reason for an abort in
 * State, where finish() reads it. take_result() hands over the outcome at the end.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "http_internal.hpp"
#include "rurov/base/http.hpp"
#include "rurov/base/text.hpp"

namespace rurov::http {
namespace {

using Clock = std::chrono::steady_clock;

// Redirect statuses that are followed; 300 and 304 are answers of their own.
bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Line ends are stripped only at the back, which is enough for a bare CR LF to become empty.
// on_header relies on that to spot the end of a head.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

using text::ascii_iequal;

// The host part of an absolute URL, for messages; empty when it has none.
std::string url_host(const std::string& url) {
    std::string host;
    CURLU* u = curl_url();
    if (!u)
        return host;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* h = nullptr;
        // curl allocates the string, so it is copied and then given back with curl_free.
        if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
            host = h;
            curl_free(h);
        }
    }
    curl_url_cleanup(u);
    return host;
}

// "scheme://host:port" of an absolute URL, the port given even when it is the
// scheme's default; empty when the URL cannot be read.
std::string url_origin(const std::string& url) {
    std::string origin;
    CURLU* u = curl_url();
    if (!u)
        return origin;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        // The calls below stop at the first failure, so these start as null; freeing a null
        // pointer does nothing.
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            origin = std::string(scheme) + "://" + host + ":" + port;
            for (char& c : origin)
                c = text::ascii_lower(c);
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return origin;
}

// Credentials go on only to the same scheme, host and port: never from https
// to http, nor to another port (another service) of the same host.
bool same_origin(const std::string& a, const std::string& b) {
    const std::string origin = url_origin(a);
    // An unreadable URL gives an empty origin and matches nothing, not even itself, so credentials
    // are dropped in that case.
    return !origin.empty() && origin == url_origin(b);
}

// These codes make finish() report ErrorKind::tls. It tests for lookup and connect failures first.
bool is_tls_code(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Everything the curl callbacks need. It is allocated on its own, because curl keeps raw pointers
// to it and to its error buffer while the handle is in use.
struct Transfer::State {
    std::shared_ptr<detail::ClientImpl> client;
    Request request;
    std::stop_token stop;
    // Borrowed from Transfer::easy_, for use inside the callbacks.
    CURL* easy = nullptr;

    std::vector<std::string> chain;  // URLs requested so far, the current one last
    std::unique_ptr<curl_slist, detail::SlistDeleter> header_list;
    Clock::time_point started;
    std::optional<Clock::time_point> deadline;
    char errbuf[CURL_ERROR_SIZE] = {};

    // Per hop.
    Response head;  // the head being received
    // Set at the blank line that ends a head which is not an interim answer.
    bool head_complete = false;
    bool redirect_hop = false;  // this hop's answer is a redirect that will be followed
    // Set for a final answer even when there is no on_head reader. Later failures are then worded
    // as body errors.
    bool head_delivered = false;
    Clock::time_point last_activity;
    // This flag and the next two tell finish() why a callback stopped the transfer, since curl's
    // own code does not distinguish the reasons. reset_hop() leaves them alone because each of
    // them ends the whole request.
    bool cancelled = false;
    bool read_timed_out = false;
    bool aborted = false;
    // The latest refusal from the address filter on this hop. It decides the error only if
    // addresses_allowed is still zero.
    HookErrorPtr address_refusal;
    int addresses_allowed = 0;

    std::optional<Result<Response, Error>> result;

    // Needs a non-empty chain; start() fills it before doing anything else.
    const std::string& current_url() const { return chain.back(); }

    Error error(ErrorKind kind, std::string text, std::vector<std::string> causes,
                bool connecting) const {
        Error e;
        e.kind = kind;
        e.connecting = connecting;
        e.text = std::move(text);
        e.causes = std::move(causes);
        e.url = current_url();
        return e;
    }

    std::string send_text() const {
        return "error sending request for url (" + current_url() + ")";
    }

    // Clears what belongs to one hop and restarts the silence clock, so every hop gets the full
    // read_timeout. The new URL must already be in the chain when the hop runs, as the callbacks
    // read it from there.
    void reset_hop() {
        head = Response{};
        head_complete = false;
        redirect_hop = false;
        last_activity = Clock::now();
        address_refusal.reset();
        addresses_allowed = 0;
        errbuf[0] = '\0';
    }

    // curl passes one header line per call. Returning anything other than the line's length makes
    // curl fail the transfer, so lines that are ignored still return n.
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* s = static_cast<State*>(user);
        const size_t n = size * count;
        std::string_view line(data, n);
        s->last_activity = Clock::now();
        if (line.starts_with("HTTP/")) {
            // A new response head (also after a 1xx interim answer).
            s->head = Response{};
            s->head_complete = false;
            return n;
        }
        std::string_view content = trim_blanks(line);
        // The blank line closes the head. Only now is the status stored and the choice made
        // between following a redirect and delivering the answer.
        if (content.empty()) {
            long status = 0;
            curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 100 && status < 200)
                return n;  // interim answer; the real head follows
            s->head.status = static_cast<std::uint16_t>(status);
            s->head.url = s->current_url();
            s->head_complete = true;
            // A redirect status without a Location header cannot be followed and is delivered as
            // an ordinary answer.
            if (is_followed_redirect(status) && s->head.header("location")) {
                s->redirect_hop = true;
                return n;
            }
            s->head_delivered = true;
            if (s->request.on_head && !s->request.on_head(s->head)) {
                s->aborted = true;
                return 0;
            }
            return n;
        }
        // For example, "X: a" followed by a line "  b" gives X the value "a b". A folded line
        // before any header has nothing to join and falls through.
        if ((line.front() == ' ' || line.front() == '\t') && !s->head.headers.empty()) {
            // Obsolete line folding: a continuation of the previous value.
            auto& v = s->head.headers.back().value;
            v += ' ';
            v += content;
            return n;
        }
        auto colon = content.find(':');
        if (colon == std::string_view::npos)
            return n;
        Header h;
        h.name = std::string(trim_blanks(content.substr(0, colon)));
        h.value = std::string(trim_blanks(content.substr(colon + 1)));
        s->head.headers.push_back(std::move(h));
        return n;
    }

    static size_t on_write(char* data, size_t size, size_t count, void* user) {
        auto* s = static_cast<State*>(user);
        const size_t n = size * count;
        s->last_activity = Clock::now();
        // The body of a followed redirect, or one without a reader, is read and dropped. Reporting
        // it as consumed lets the transfer end normally.
        if (s->redirect_hop || !s->request.on_body)
            return n;
        if (!s->request.on_body(std::string_view(data, n))) {
            s->aborted = true;
            return 0;
        }
        return n;
    }

    // curl calls this regularly, also while no data arrives, so it can notice a stop or a silent
    // server. A non-zero return aborts the transfer.
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* s = static_cast<State*>(user);
        if (s->stop.stop_requested()) {
            s->cancelled = true;
            return 1;
        }
        // Only received headers and body data move last_activity forward. Time spent on lookup,
        // connecting and the TLS handshake therefore counts towards read_timeout as well.
        if (Clock::now() - s->last_activity > s->client->config.read_timeout) {
            s->read_timed_out = true;
            return 1;
        }
        return 0;
    }

    // Runs just before curl connects to an address, when the name is already resolved, so the
    // filter judges the real address. After a refusal curl goes on to the next address, if there
    // is one.
    static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
        auto* s = static_cast<State*>(user);
        if (purpose != CURLSOCKTYPE_IPCXN)
            return CURL_SOCKET_BAD;
        if (s->client->config.address_filter) {
            IpAddress ip;
            if (address->family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
                ip.family = IpAddress::Family::v4;
                // The bytes stay in network order, which is what IpAddress::to_string hands to
                // inet_ntop. A v4 address fills the first four.
                std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
            } else if (address->family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
                ip.family = IpAddress::Family::v6;
                std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
            } else {
                return CURL_SOCKET_BAD;
            }
            // The host comes from the current hop, so a redirect target is checked under its own
            // name.
            if (auto refusal = s->client->config.address_filter(url_host(s->current_url()), ip)) {
                s->address_refusal = std::move(refusal);
                return CURL_SOCKET_BAD;
            }
        }
        ++s->addresses_allowed;
        // SOCK_CLOEXEC keeps the descriptor from being inherited by programs this process starts.
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }
};

// Uses the handle it is given, or creates one if that is empty. If creation fails too, start()
// reports it.
Transfer::Transfer(const Client& client, Request request, std::stop_token stop, EasyHandle easy)
    : state_(std::make_unique<State>()), easy_(std::move(easy)) {
    if (!easy_)
        easy_.reset(curl_easy_init());
    state_->client = client.impl_;
    state_->request = std::move(request);
    state_->stop = std::move(stop);
    state_->easy = easy_.get();
}

// Defined here because destroying state_ needs the complete State type.
Transfer::~Transfer() = default;

// Leaves easy_ empty, so neither start() nor finish() can follow. The handle must be off its multi
// handle by then.
EasyHandle Transfer::release_handle() {
    return std::move(easy_);
}

Status<Error> Transfer::start() {
    State& s = *state_;
    // Comes first because every error built below takes its URL from the chain.
    s.chain.assign(1, s.request.url);
    s.started = Clock::now();
    // One deadline covers all hops together, unlike the per-hop silence limit.
    if (s.client->config.total_timeout)
        s.deadline = s.started + *s.client->config.total_timeout;

    auto invalid = [&](std::string cause) {
        return fail(s.error(ErrorKind::invalid_request,
                            "builder error for url (" + s.request.url + ")", {std::move(cause)},
                            false));
    };
    if (!easy_)
        return invalid("cannot allocate a transfer");
    if (!is_valid_header_value(s.request.user_agent))
        return invalid("invalid header value");
    for (const auto& [name, value] : s.request.headers) {
        if (!is_valid_header_name(name))
            return invalid("invalid header name");
        if (!is_valid_header_value(value))
            return invalid("invalid header value");
        // An empty value is written "Name;" so that curl sends it rather than
        // removing the header.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* next = curl_slist_append(s.header_list.get(), line.c_str());
        if (!next)
            return invalid("out of memory");
        (void)s.header_list.release();
        s.header_list.reset(next);
    }

    CURL* e = easy_.get();
    // A pooled handle still carries the options of its last request, including pointers to that
    // request's State. The reset clears them but keeps live connections and cached data.
    curl_easy_reset(e);
    const auto& cfg = s.client->config;
    // Stops curl from using signals for timeouts, which would be unsuitable in a program with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are followed by finish() instead, which can ask the policy and drop credentials
    // first.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // The address filter must see the addresses actually connected to, so
    // proxies from the environment are not used.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_SHARE, s.client->share.get());
    if (s.client->resolve)
        curl_easy_setopt(e, CURLOPT_RESOLVE, s.client->resolve.get());
    if (!cfg.ca_file.empty())
        curl_easy_setopt(e, CURLOPT_CAINFO, cfg.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cfg.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_USERAGENT, s.request.user_agent.c_str());
    // curl copies string options but not lists, so header_list must outlive the transfer.
    if (s.header_list)
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.header_list.get());
    // With NOBODY curl does not wait for a body after the head. CUSTOMREQUEST changes only the
    // method word, and GET is already the default after the reset.
    if (s.request.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (s.request.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, s.request.method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &State::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &State::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
    // The progress function is not called unless this is switched off.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &State::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &s);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &State::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &s);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
    curl_easy_setopt(e, CURLOPT_PRIVATE, this);

    s.reset_hop();
    if (curl_easy_setopt(e, CURLOPT_URL, s.current_url().c_str()) != CURLE_OK)
        return invalid("invalid URL");
    if (s.deadline) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*s.deadline - Clock::now());
        // Zero would mean no time limit to curl. With 0.4 ms left the cast gives 0, so at least 1
        // is passed.
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
    }
    return {};
}

// Judges one completed hop. The order of the tests matters: a stop, a timeout or a reader's
// refusal also shows up as a curl error code, so these are sorted out before the code itself is
// examined.
Transfer::Next Transfer::finish(CURLcode code) {
    State& s = *state_;
    auto done = [&](Result<Response, Error> r) {
        if (!r)
            r.error().code = code;
        s.result = std::move(r);
        return Next::done;
    };
    // Prefers curl's specific message to the general text for the code. It is copied now because
    // reset_hop() clears the buffer.
    const std::string detail =
        s.errbuf[0] ? std::string(s.errbuf) : std::string(curl_easy_strerror(code));
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // A positive pretransfer time means that connecting and any handshake had finished. Errors
    // below use this to say whether the failure came while connecting.
    const bool connected = pretransfer > 0 || s.head_complete;

    // A stop wins even over a hop that completed, so a caller who cancelled does not get a late
    // response.
    if (s.cancelled || s.stop.stop_requested()) {
        return done(fail(s.error(ErrorKind::cancelled, "request cancelled", {}, !connected)));
    }
    if (s.read_timed_out || code == CURLE_OPERATION_TIMEDOUT) {
        std::string text = s.head_delivered ? "error decoding response body" : s.send_text();
        return done(fail(
            s.error(ErrorKind::timeout, std::move(text), {"operation timed out"}, !connected)));
    }
    if (s.aborted)
        return done(fail(s.error(ErrorKind::aborted, "request stopped by its reader", {}, false)));

    if (code != CURLE_OK) {
        if (code == CURLE_COULDNT_RESOLVE_HOST) {
            return done(fail(s.error(
                ErrorKind::resolve, s.send_text(),
                {"error trying to connect", "dns error: failed to lookup address: " + detail},
                true)));
        }
        // Blocked means that the filter let no address through. If one of two addresses was
        // refused and the other was tried but failed, this is an ordinary connect error.
        if (code == CURLE_COULDNT_CONNECT && s.address_refusal && s.addresses_allowed == 0) {
            Error e = s.error(ErrorKind::blocked_address, s.send_text(),
                              {"error trying to connect", s.address_refusal->text()}, true);
            e.hook = s.address_refusal;
            return done(fail(std::move(e)));
        }
        if (code == CURLE_COULDNT_CONNECT) {
            return done(fail(s.error(ErrorKind::connect, s.send_text(),
                                     {"error trying to connect", detail}, true)));
        }
        if (is_tls_code(code)) {
            std::string what = code == CURLE_PEER_FAILED_VERIFICATION
                                   ? "tls certificate verification failed: "
                                   : "tls handshake failed: ";
            return done(fail(s.error(ErrorKind::tls, s.send_text(),
                                     {"error trying to connect", what + detail}, true)));
        }
        std::string text = s.head_delivered ? "error decoding response body" : s.send_text();
        return done(fail(s.error(ErrorKind::other, std::move(text), {detail}, !connected)));
    }

    if (!s.redirect_hop) {
        // The answer ended without a complete head, so the status comes from curl and the URL from
        // the chain.
        if (!s.head_complete) {
            long status = 0;
            curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
            s.head.status = static_cast<std::uint16_t>(status);
            s.head.url = s.current_url();
        }
        return done(std::move(s.head));
    }

    // A redirect: ask the policy, then re-arm the handle for the next hop.
    char* target_c = nullptr;
    // curl has already resolved a relative Location against the current URL. The string belongs to
    // the handle, so it is copied before the handle is changed.
    curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &target_c);
    if (!target_c) {
        // No usable target: the redirect answer itself is the response.
        return done(std::move(s.head));
    }
    std::string target = target_c;
    HookErrorPtr refusal;
    if (s.client->config.redirect_policy) {
        refusal = s.client->config.redirect_policy(s.chain, target);
    } else if (s.chain.size() > 10) {
        struct TooMany final : HookError {
            std::string text() const override { return "too many redirects"; }
        };
        refusal = std::make_shared<TooMany>();
    }
    if (refusal) {
        // The text names the refused target, while the error's url is still the page that sent the
        // redirect.
        Error e =
            s.error(ErrorKind::redirect_refused,
                    "error following redirect for url (" + target + ")", {refusal->text()}, false);
        e.hook = std::move(refusal);
        return done(fail(std::move(e)));
    }
    if (!same_origin(s.current_url(), target)) {
        // Credentials meant for one origin are not handed to another.
        std::unique_ptr<curl_slist, detail::SlistDeleter> kept;
        for (curl_slist* p = s.header_list.get(); p; p = p->next) {
            std::string_view line(p->data);
            // Cuts at a semicolon too, because a header with an empty value is stored as "Name;".
            std::string_view name = line.substr(0, line.find_first_of(":;"));
            if (ascii_iequal(name, "authorization") || ascii_iequal(name, "cookie") ||
                ascii_iequal(name, "proxy-authorization")) {
                continue;
            }
            curl_slist* next = curl_slist_append(kept.get(), p->data);
            if (next) {
                (void)kept.release();
                kept.reset(next);
            }
        }
        // The old list is freed here, so the handle must be given the new one. An empty list is a
        // null pointer, which clears the custom headers. The dropped headers stay gone even if a
        // later hop returns to the first origin.
        s.header_list = std::move(kept);
        curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, s.header_list.get());
    }
    // From here on current_url() is the target, and the error texts below rely on that.
    s.chain.push_back(std::move(target));
    s.reset_hop();
    if (curl_easy_setopt(easy_.get(), CURLOPT_URL, s.current_url().c_str()) != CURLE_OK) {
        return done(fail(s.error(ErrorKind::other,
                                 "error following redirect for url (" + s.current_url() + ")",
                                 {"invalid URL"}, false)));
    }
    if (s.deadline) {
        // The new hop gets only what is left: with a limit of 30 s and 12 s used, curl is given
        // 18000 ms. Nothing left is a timeout at once, since passing zero would remove the limit.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*s.deadline - Clock::now());
        if (left.count() <= 0) {
            return done(
                fail(s.error(ErrorKind::timeout, s.send_text(), {"operation timed out"}, true)));
        }
        curl_easy_setopt(easy_.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    return Next::again;
}

Result<Response, Error> Transfer::take_result() {
    if (!state_->result) {
        return fail(state_->error(ErrorKind::other, "transfer not finished", {}, false));
    }
    auto r = std::move(*state_->result);
    // Moving out of the optional does not empty it. The reset makes a second call report an error
    // instead of returning a moved-from response.
    state_->result.reset();
    return r;
}

}  // namespace rurov::http
