#pragma once

// HTTP transport over libcurl, shared by the providers and the download
// runners.
//
// A `Client` holds one configuration (time-outs, address filter, redirect
// policy) and a small pool of idle curl handles, so that requests to the same
// server reuse connections. It is a cheap, copyable handle; any number of
// threads may call `perform` on it at once.
//
// Only http and https are ever fetched, also after redirects: links inside
// playlists and pages come from outside and may name any scheme. Redirects
// are followed by the transport itself, one hop at a time, each target put to
// the caller's redirect policy. Every address that a name lookup answers is
// put to the caller's address filter before a connection is opened to it.
// Bodies are never decompressed (no Accept-Encoding is sent). TLS peers are
// verified against the system's CA store.
//
// Two ways to run a request:
//   - `Client::perform`: blocking, on the calling thread, cancelled promptly
//     through its stop token;
//   - `Transfer`: one request bound to one curl easy handle, for callers that
//     drive many transfers on a curl multi handle of their own.

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/base/version.hpp"

namespace rurov::http {

// The User-Agent of every request the program makes: "RUROV/<version>".
inline constexpr std::string_view kUserAgent = "RUROV/" RUROV_VERSION;

// One IPv4 or IPv6 address, as a name lookup answered it.
struct IpAddress {
    enum class Family : std::uint8_t { v4, v6 };
    Family family = Family::v4;
    std::array<std::uint8_t, 16> bytes{};  // v4: the first four bytes, network order

    std::string to_string() const;
    bool operator==(const IpAddress&) const = default;
};

// An error value raised by one of the caller's hooks (address filter,
// redirect policy). It travels inside the transport's `Error` unchanged, so
// the caller can find it again by its type (`Error::find`).
class HookError {
  public:
    virtual ~HookError() = default;
    // The error's own one-line text.
    virtual std::string text() const = 0;
};

using HookErrorPtr = std::shared_ptr<const HookError>;

// Asked before a connection is opened to `address`, which a lookup of `host`
// answered (or which `host` names literally). Null: connect. Otherwise the
// address is skipped; when no address of the host passes, the request fails
// with `ErrorKind::blocked_address` carrying the last value returned here.
// Called on the thread that drives the transfer.
using AddressFilter = std::function<HookErrorPtr(std::string_view host, const IpAddress& address)>;

// Asked for every redirect: `chain` holds the URLs already requested for this
// request, the first one included; `target` is the absolute redirect target.
// Null: follow. Otherwise the request fails with `ErrorKind::redirect_refused`
// carrying the returned value.
using RedirectPolicy =
    std::function<HookErrorPtr(std::span<const std::string> chain, const std::string& target)>;

struct ClientConfig {
    std::chrono::milliseconds connect_timeout{15'000};
    // Longest wait for the response head, and between two pieces of a body.
    std::chrono::milliseconds read_timeout{30'000};
    // Limit on a whole request, redirects included; absent: no limit.
    std::optional<std::chrono::milliseconds> total_timeout;
    AddressFilter address_filter;    // empty: every address passes
    RedirectPolicy redirect_policy;  // empty: at most 10 redirects, any target
    // Test seam: fixed name-lookup answers in curl's CURLOPT_RESOLVE form,
    // "host:port:address[,address...]". Empty in production.
    std::vector<std::string> resolve_overrides;
    // Test seam: a PEM file of the only certificate authorities trusted for
    // TLS peers, in place of the system's store. Empty in production.
    std::string ca_file;
};

enum class ErrorKind : std::uint8_t {
    invalid_request,   // the request could not be built (bad header name or value, bad URL)
    resolve,           // the name lookup failed
    connect,           // no connection could be opened
    tls,               // TLS handshake or certificate check failed
    timeout,           // connect, read or total time-out
    blocked_address,   // every address of the host was refused by the address filter
    redirect_refused,  // the redirect policy refused a redirect
    cancelled,         // the stop token was triggered
    aborted,           // a head or body callback asked to stop
    other,             // anything else (protocol errors, unsupported scheme, ...)
};

struct Error {
    ErrorKind kind = ErrorKind::other;
    bool connecting = false;          // the failure happened before a connection stood
    std::string text;                 // the failure's own one-line text
    std::vector<std::string> causes;  // the texts of its causes, outermost first
    HookErrorPtr hook;                // the hook's error value, when a hook refused
    std::string url;                  // the URL being requested when it failed
    CURLcode code = CURLE_OK;         // libcurl's code for the failure, when it gave one

    // The failure's text followed by each cause's, joined by ": ".
    std::string chain_text() const;

    // The hook's error value when it is of type T.
    template <class T>
    const T* find() const {
        return dynamic_cast<const T*>(hook.get());
    }
};

struct Header {
    std::string name;   // as the server wrote it
    std::string value;  // leading and trailing blanks removed; raw bytes otherwise
    bool operator==(const Header&) const = default;
};

struct Response {
    std::uint16_t status = 0;
    std::vector<Header> headers;  // of the final response, in order
    std::string url;              // the final URL, after redirects

    // The first header named `name` (ASCII case ignored).
    std::optional<std::string_view> header(std::string_view name) const;
    // The declared body length (Content-Length), when it is a plain decimal number.
    std::optional<std::uint64_t> content_length() const;
};

struct Request {
    std::string method = "GET";  // "GET" or "HEAD"
    std::string url;
    std::string user_agent;
    // Extra headers, sent in order after User-Agent; a name given twice is sent twice.
    std::vector<std::pair<std::string, std::string>> headers;
    // Called once with the head of the final response (not for redirects that
    // are followed). Return false to stop: the request then ends with
    // `ErrorKind::aborted` and no body is read.
    std::function<bool(const Response&)> on_head;
    // Called with each piece of the final response's body. Return false to
    // stop with `ErrorKind::aborted`. Without it the body is discarded.
    std::function<bool(std::string_view piece)> on_body;
};

// True when `name` is a valid header field name (an HTTP token).
bool is_valid_header_name(std::string_view name);
// True when `value` holds no byte below 32 other than tab, and no byte 127.
bool is_valid_header_value(std::string_view value);

namespace detail {
struct ClientImpl;
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
}  // namespace detail

using EasyHandle = std::unique_ptr<CURL, detail::EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, detail::MultiDeleter>;

class Client {
  public:
    // Builds a client; fails only when libcurl cannot give the handles.
    [[nodiscard]] static Result<Client, Error> create(ClientConfig config);

    // Sends `request` and waits for it on the calling thread: the head goes to
    // `on_head`, the body to `on_body`. Returns the final response's head, or
    // the failure. A stop request ends the wait promptly with
    // `ErrorKind::cancelled`.
    [[nodiscard]] Result<Response, Error> perform(Request request, std::stop_token stop = {}) const;

    const ClientConfig& config() const;

  private:
    friend class Transfer;
    explicit Client(std::shared_ptr<detail::ClientImpl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<detail::ClientImpl> impl_;
};

// One request under a client's configuration, bound to one curl easy handle,
// for callers that drive their own curl multi handle:
//
//   Transfer t(client, request, stop);
//   if (auto s = t.start(); !s) ...;             // configures t.handle()
//   curl_multi_add_handle(multi, t.handle());
//   ... when curl_multi_info_read reports t.handle() done with `code`:
//   curl_multi_remove_handle(multi, t.handle());
//   if (t.finish(code) == Transfer::Next::again) curl_multi_add_handle(multi, t.handle());
//   else auto result = t.take_result();
//
// The callbacks run on the thread that calls curl_multi_perform. A Transfer
// must stay at the same address while its handle is in a multi handle.
class Transfer {
  public:
    enum class Next { done, again };

    // `easy`: a handle to reuse (it is reset); null: a new one.
    Transfer(const Client& client, Request request, std::stop_token stop = {},
             EasyHandle easy = {});
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Validates the request and configures the handle for its first hop.
    [[nodiscard]] Status<Error> start();
    CURL* handle() const { return easy_.get(); }
    // Takes curl's verdict on the current hop (the handle must be out of any
    // multi handle). `again`: a redirect is being followed and the handle is
    // configured for the next hop.
    Next finish(CURLcode code);
    // The outcome, once `finish` returned `done`.
    [[nodiscard]] Result<Response, Error> take_result();
    // Gives the easy handle back for reuse; the Transfer is spent.
    EasyHandle release_handle();

    struct State;  // callback state; stable address

  private:
    std::unique_ptr<State> state_;
    EasyHandle easy_;
};

}  // namespace rurov::http
