/*
 * Runs blocking HTTP requests over libcurl on top of a shared client object. Client::create sets
 * up that object once: the configuration, a curl share for name lookups and TLS sessions, and
 * fixed name overrides. Client::perform borrows a session from the pool, lets a Transfer prepare
 * its easy handle and drives it on the session's multi handle, one round per redirect hop, until
 * finish() says done. The session then goes back to the pool, so a later request can reuse its
 * connections. The pool has its own mutex, and the share has one mutex per kind of data.
 */
#include <arpa/inet.h>

#include <charconv>
#include <mutex>

#include "http_internal.hpp"
#include "rurov/base/http.hpp"
#include "rurov/base/text.hpp"

namespace rurov::http {
namespace {

using text::ascii_iequal;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl calls this around its use of shared data. The kind of data picks the mutex, so a name
// lookup does not wait for a TLS session. The access mode is ignored: readers lock exclusively
// too.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<detail::ClientImpl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<detail::ClientImpl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
}

Error make_error(ErrorKind kind, std::string text, std::vector<std::string> causes,
                 std::string url) {
    Error e;
    e.kind = kind;
    e.text = std::move(text);
    e.causes = std::move(causes);
    e.url = std::move(url);
    return e;
}

}  // namespace

std::string IpAddress::to_string() const {
    // The buffer fits the longest IPv6 text and starts zeroed, so a failed conversion yields an
    // empty string. For v4 only the first four bytes are read.
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family == Family::v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
    return buf;
}

std::string Error::chain_text() const {
    std::string out = text;
    for (const auto& c : causes) {
        out += ": ";
        out += c;
    }
    return out;
}

// Names match without regard to ASCII case and the first match wins. The view points into this
// Response and is valid only while that header stays unchanged.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (ascii_iequal(h.name, name))
            return std::string_view(h.value);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
    auto v = header("content-length");
    if (!v)
        return std::nullopt;
    return text::parse_decimal<std::uint64_t>(*v);
}

bool is_valid_header_name(std::string_view name) {
    if (name.empty())
        return false;
    static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
    for (char ch : name) {
        bool ok = text::is_ascii_digit(ch) || text::is_ascii_alpha(ch) ||
                  kExtra.find(ch) != std::string_view::npos;
        if (!ok)
            return false;
    }
    return true;
}

bool is_valid_header_value(std::string_view value) {
    for (char ch : value) {
        // Without the unsigned cast, bytes from 128 up would be negative where char is signed, and
        // would be rejected as control characters. CR and LF fail here, so a value cannot start
        // another header line; tab passes.
        auto c = static_cast<unsigned char>(ch);
        if ((c < 32 && c != '\t') || c == 127)
            return false;
    }
    return true;
}

namespace detail {

Session ClientImpl::acquire() {
    {
        std::lock_guard lock(pool_mutex);
        if (!pool.empty()) {
            // Takes the session released last. New handles are created after the lock is dropped,
            // so other threads do not wait for curl.
            Session s = std::move(pool.back());
            pool.pop_back();
            return s;
        }
    }
    return Session{MultiHandle(curl_multi_init()), EasyHandle(curl_easy_init())};
}

void ClientImpl::release(Session session) {
    // A session that lost a handle is dropped. One that finds the pool full is destroyed, which
    // closes its connections.
    if (!session.multi || !session.easy)
        return;
    std::lock_guard lock(pool_mutex);
    if (pool.size() < kMaxIdle)
        pool.push_back(std::move(session));
}

}  // namespace detail

Result<Client, Error> Client::create(ClientConfig config) {
    global_init();
    auto impl = std::make_shared<detail::ClientImpl>();
    impl->config = std::move(config);
    impl->share.reset(curl_share_init());
    if (!impl->share)
        return fail(make_error(ErrorKind::other, "cannot create an HTTP client", {}, {}));
    curl_share_setopt(impl->share.get(), CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(impl->share.get(), CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(impl->share.get(), CURLSHOPT_USERDATA, impl.get());
    curl_share_setopt(impl->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    for (const auto& entry : impl->config.resolve_overrides) {
        // Appending to a non-empty list returns the same head pointer. Ownership is therefore
        // released before reset(), which would otherwise free the list it is about to hold.
        curl_slist* next = curl_slist_append(impl->resolve.get(), entry.c_str());
        if (!next)
            return fail(make_error(ErrorKind::other, "cannot create an HTTP client", {}, {}));
        (void)impl->resolve.release();
        impl->resolve.reset(next);
    }
    return Client(std::move(impl));
}

const ClientConfig& Client::config() const {
    return impl_->config;
}

Result<Response, Error> Client::perform(Request request, std::stop_token stop) const {
    std::string url = request.url;
    detail::Session session = impl_->acquire();
    if (!session.multi || !session.easy) {
        return fail(make_error(ErrorKind::other, "error sending request for url (" + url + ")",
                               {"cannot allocate a transfer"}, url));
    }
    CURLM* multi = session.multi.get();
    Transfer transfer(*this, std::move(request), stop, std::move(session.easy));
    if (auto started = transfer.start(); !started) {
        session.easy = transfer.release_handle();
        impl_->release(std::move(session));
        return fail(std::move(started.error()));
    }

    // Wakes the poll below as soon as a stop is requested; the transfer's
    // progress callback then sees the request and aborts.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });

    bool clean = true;
    for (;;) {
        // Each round is one hop. finish() changes the handle's options, so the handle is removed
        // first and added again for the next hop.
        curl_multi_add_handle(multi, transfer.handle());
        CURLcode code = CURLE_OK;
        bool finished = false;
        while (!finished) {
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                break;
            }
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == transfer.handle()) {
                    code = msg->data.result;
                    finished = true;
                }
            }
            if (finished)
                break;
            if (stop.stop_requested()) {
                code = CURLE_ABORTED_BY_CALLBACK;
                // The transfer was cut off midway, so this session is destroyed instead of being
                // pooled.
                clean = false;
                break;
            }
            // Sleeps until there is socket activity, a wakeup or one second has passed. A wakeup
            // sent just before the poll still ends it at once.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        curl_multi_remove_handle(multi, transfer.handle());
        if (transfer.finish(code) == Transfer::Next::done)
            break;
    }
    auto result = transfer.take_result();
    session.easy = transfer.release_handle();
    if (clean)
        impl_->release(std::move(session));
    return result;
}

}  // namespace rurov::http
