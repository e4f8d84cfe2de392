#include "rurov/core/guard_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "base64.hpp"
#include "proxy_head.hpp"
#include "resolve.hpp"
#include "rurov/base/text.hpp"
#include "rurov/base/url.hpp"
#include "rurov/core/link.hpp"
#include "rurov/core/net.hpp"
#include "rurov/platform/local_socket.hpp"
#include "rurov/platform/socket_io.hpp"
#include "rurov/platform/thread_set.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::core {
namespace {

using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 64 * 1024;
constexpr auto kHeadTimeout = std::chrono::seconds(60);
constexpr auto kLookupTimeout = std::chrono::seconds(30);
constexpr auto kConnectTimeout = std::chrono::seconds(15);
// A tunnel or response with no byte either way for this long is given up.
constexpr auto kIdleTimeout = std::chrono::minutes(5);
// Under a speed limit a read from the server takes at most an eighth of a
// second at the limit, within 1 KiB and 16 KiB, so that what one read lets
// through ahead of its wait stays small.
std::size_t limited_read(std::uint64_t rate) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(rate / 8, 1024, 16 * 1024));
}
// The kernel's receive buffer of a server connection under a speed limit: a
// quarter second at the limit, within 4 KiB and 256 KiB. Bytes in it have
// left the server already, and left alone it grows to megabytes while the
// relay waits for the limit.
int limited_receive_buffer(std::uint64_t rate) {
    return static_cast<int>(std::clamp<std::uint64_t>(rate / 4, 4 * 1024, 256 * 1024));
}
constexpr std::string_view kUserName = "rurov";

using detail::find_field;
using detail::Head;
using detail::HeadField;
using detail::is_one_of;
using detail::trim_ows;
using platform::SocketWait;

enum class HeadRead { ok, closed, bad, gone };

// Writes all of `data`; false when the peer is gone, the proxy stops or the
// peer takes nothing for the idle limit.
bool send_all(int fd, std::string_view data, int stop_fd) {
    return platform::send_all(fd, data, stop_fd, kIdleTimeout);
}

// Reads one message head from `fd` into `head`; bytes after it stay in
// `buffer`. Lines or heads longer than their bounds are Bad.
HeadRead read_head(int fd, int stop_fd, std::string& buffer, Head& head,
                   Clock::time_point deadline) {
    for (;;) {
        if (const auto at = detail::find_head_end(buffer))
            return detail::take_head(buffer, *at, head) ? HeadRead::ok : HeadRead::bad;
        if (detail::head_too_long(buffer))
            return HeadRead::bad;
        if (platform::wait_socket(fd, POLLIN, stop_fd, deadline) != SocketWait::ready)
            return HeadRead::gone;
        char chunk[16 * 1024];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0)
            return buffer.empty() ? HeadRead::closed : HeadRead::bad;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return HeadRead::gone;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// Compares in time independent of where the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string reply(int status, std::string_view reason, std::string_view extra_headers = {},
                  std::string_view body = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    out += extra_headers;
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

using http::IpAddress;

std::optional<IpAddress> address_from_text(const std::string& text) {
    IpAddress a;
    if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1)
        return a;
    a.family = IpAddress::Family::v6;
    if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1)
        return a;
    return std::nullopt;
}

// The system's resolver, on a thread of its own so that a stop need not
// wait for it; the thread finishes by itself and drops its answer.
struct Lookup {
    std::mutex mutex;
    Result<std::vector<IpAddress>, std::string> answer;
    platform::EventFd done;
};

// Runs on the lookup's own thread.
void run_lookup(const std::shared_ptr<Lookup>& lookup, const std::string& name) {
    auto answer = detail::resolve_name(name);
    std::lock_guard lock(lookup->mutex);
    lookup->answer = std::move(answer);
    lookup->done.signal();
}

enum class Verdict { allowed, refused, lookup_failed, stopped };

}  // namespace

struct GuardProxy::State {
    GuardProxyConfig config;
    std::string token;
    std::string expected_credentials;  // base64 of "rurov:<token>"
    UniqueFd listener;
    std::uint16_t port = 0;
    platform::EventFd stopped;
    std::jthread acceptor;

    mutable std::mutex mutex;
    std::optional<std::string> first_refused;
    platform::ThreadSet connections;

    void accept_loop(std::stop_token stop);
    void serve(UniqueFd client);
    [[nodiscard]] bool authorized(const Head& head) const;
    Verdict judge(const url::Url& target, std::vector<IpAddress>& addresses, std::string& why);
    [[nodiscard]] bool trusted(const IpAddress& a) const;
    UniqueFd connect_to(const std::vector<IpAddress>& addresses, std::uint16_t port,
                        std::string& why) const;
    void record_refusal(const std::string& host);
    void relay(int client, int upstream, bool rewrite_response) const;
    [[nodiscard]] std::optional<std::uint64_t> limit_in_force() const;
};

bool GuardProxy::State::authorized(const Head& head) const {
    const HeadField* h = find_field(head, "Proxy-Authorization");
    if (h == nullptr)
        return false;
    std::string_view value = h->value;
    const auto space = value.find(' ');
    if (space == std::string_view::npos || !text::ascii_iequal(value.substr(0, space), "basic"))
        return false;
    return same_secret(trim_ows(value.substr(space + 1)), expected_credentials);
}

bool GuardProxy::State::trusted(const IpAddress& a) const {
    const auto& list = config.public_test_addresses;
    return !list.empty() && std::ranges::find(list, a.to_string()) != list.end();
}

void GuardProxy::State::record_refusal(const std::string& host) {
    std::lock_guard lock(mutex);
    if (!first_refused)
        first_refused = host;
}

Verdict GuardProxy::State::judge(const url::Url& target, std::vector<IpAddress>& addresses,
                                 std::string& why) {
    const auto& host = target.host_value();
    if (!host)
        return Verdict::lookup_failed;
    if (const auto* v4 = std::get_if<url::Ipv4>(&*host)) {
        IpAddress a;
        const auto b = v4->bytes();
        std::copy(b.begin(), b.end(), a.bytes.begin());
        addresses = {a};
    } else if (const auto* v6 = std::get_if<url::Ipv6>(&*host)) {
        IpAddress a;
        a.family = IpAddress::Family::v6;
        a.bytes = v6->bytes();
        addresses = {a};
    } else if (const auto* domain = std::get_if<url::Domain>(&*host)) {
        if (!config.allow_local && is_refused_host(target))
            return Verdict::refused;  // localhost and its subdomains
        if (const auto it = config.test_names.find(domain->name); it != config.test_names.end()) {
            for (const auto& text : it->second) {
                if (auto a = address_from_text(text))
                    addresses.push_back(*a);
            }
        } else {
            auto lookup = std::make_shared<Lookup>();
            std::thread resolver;
            try {
                resolver = std::thread(run_lookup, lookup, domain->name);
            } catch (const std::system_error& e) {
                why = std::string("name lookup could not start: ") + e.what();
                return Verdict::lookup_failed;
            }
            resolver.detach();
            const auto waited = platform::wait_socket(lookup->done.fd(), POLLIN, stopped.fd(),
                                                      Clock::now() + kLookupTimeout);
            if (waited == SocketWait::stopped)
                return Verdict::stopped;
            if (waited != SocketWait::ready) {
                why = "name lookup timed out";
                return Verdict::lookup_failed;
            }
            std::lock_guard lock(lookup->mutex);
            if (!lookup->answer) {
                why = "getaddrinfo failed: " + lookup->answer.error();
                return Verdict::lookup_failed;
            }
            addresses = *lookup->answer;
        }
    } else {
        return Verdict::lookup_failed;
    }
    if (addresses.empty()) {
        why = "getaddrinfo gave no address";
        return Verdict::lookup_failed;
    }
    // The client may be sent to any of them (and a name that answers with a
    // public and an internal address is a rebinding attempt): one refused
    // address refuses the name.
    if (config.allow_local)
        return Verdict::allowed;
    for (const auto& a : addresses) {
        if (!trusted(a) && is_refused_ip(detail::ip_bytes(a)))
            return Verdict::refused;
    }
    return Verdict::allowed;
}

UniqueFd GuardProxy::State::connect_to(const std::vector<IpAddress>& addresses, std::uint16_t port,
                                       std::string& why) const {
    why = "Connection refused";
    for (const auto& a : addresses) {
        const bool v4 = a.family == IpAddress::Family::v4;
        UniqueFd fd(
            ::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd)
            continue;
        if (const auto rate = limit_in_force()) {
            // Before connecting: the window offered starts small, and the
            // buffer no longer grows by itself.
            const int bytes = limited_receive_buffer(*rate);
            (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        }
        sockaddr_storage storage{};
        socklen_t len = 0;
        if (v4) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            std::memcpy(&in->sin_addr, a.bytes.data(), 4);
            len = sizeof(sockaddr_in);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            std::memcpy(&in6->sin6_addr, a.bytes.data(), 16);
            len = sizeof(sockaddr_in6);
        }
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), len) != 0) {
            if (errno != EINPROGRESS) {
                why = std::strerror(errno);
                continue;
            }
            const auto waited = platform::wait_socket(fd.get(), POLLOUT, stopped.fd(),
                                                      Clock::now() + kConnectTimeout);
            if (waited == SocketWait::stopped)
                return {};
            if (waited != SocketWait::ready) {
                why = "Connection timed out";
                continue;
            }
            int error = 0;
            socklen_t error_len = sizeof error;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &error_len) != 0 ||
                error != 0) {
                why = std::strerror(error != 0 ? error : errno);
                continue;
            }
        }
        return fd;
    }
    return {};
}

std::optional<std::uint64_t> GuardProxy::State::limit_in_force() const {
    return config.speed_limit ? config.speed_limit->current_limit() : std::nullopt;
}

void GuardProxy::State::relay(int client, int upstream, bool rewrite_response) const {
    // Both ways at once, so that a request body still arriving never waits
    // for a response that waits for it. An end from the client is passed on
    // and the server's answer still relayed; the server's end ends it all.
    // Under a speed limit the bytes of one read from the server are paid
    // first and held until their wait is over; meanwhile the server is not
    // read (its window closes), while the client is still served.
    bool client_open = true;
    bool head_done = !rewrite_response;
    std::string pending_head;
    std::string chunk(kChunk, '\0');
    std::string held;             // paid for, passed on at `release`
    Clock::time_point release{};  // the server is not read before
    for (;;) {
        const auto now = Clock::now();
        if (!held.empty() && now >= release) {
            if (!send_all(client, held, stopped.fd()))
                return;
            held.clear();
        }
        const bool paused = now < release;
        int timeout = static_cast<int>(std::chrono::milliseconds(kIdleTimeout).count());
        if (paused) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(release - now);
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, timeout));
        }
        std::array<pollfd, 3> fds{{{client_open ? client : -1, POLLIN, 0},
                                   {paused ? -1 : upstream, POLLIN, 0},
                                   {stopped.fd(), POLLIN, 0}}};
        const int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || fds[2].revents != 0)
            return;
        if (n == 0) {
            if (paused)
                continue;
            return;  // idle for too long
        }
        if (fds[0].revents != 0) {
            const ssize_t got = ::recv(client, chunk.data(), chunk.size(), 0);
            if (got == 0) {
                ::shutdown(upstream, SHUT_WR);
                client_open = false;
            } else if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                return;
            } else if (got > 0 &&
                       !send_all(upstream,
                                 std::string_view(chunk.data(), static_cast<std::size_t>(got)),
                                 stopped.fd())) {
                return;
            }
        }
        if (fds[1].revents != 0) {
            const auto rate = limit_in_force();
            const std::size_t want = rate ? limited_read(*rate) : chunk.size();
            const ssize_t got = ::recv(upstream, chunk.data(), want, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (got <= 0) {
                if (!head_done)
                    (void)send_all(client, reply(502, "Bad Gateway"), stopped.fd());
                return;
            }
            std::string_view data(chunk.data(), static_cast<std::size_t>(got));
            std::string rewritten;
            if (!head_done) {
                pending_head.append(data);
                if (!detail::rewrite_response_heads(pending_head, rewritten, head_done)) {
                    (void)send_all(client, reply(502, "Bad Gateway"), stopped.fd());
                    return;
                }
                data = rewritten;
            }
            const auto wait = config.speed_limit
                                  ? config.speed_limit->reserve(static_cast<std::uint64_t>(got))
                                  : std::chrono::nanoseconds::zero();
            if (wait > std::chrono::nanoseconds::zero()) {
                held.assign(data);
                release = Clock::now() + std::chrono::ceil<Clock::duration>(wait);
            } else if (!data.empty() && !send_all(client, data, stopped.fd())) {
                return;
            }
        }
    }
}

void GuardProxy::State::serve(UniqueFd client) {
    platform::set_nonblocking(client.get());
    auto answer = [&](std::string_view text) { (void)send_all(client.get(), text, stopped.fd()); };
    std::string buffer;
    Head head;
    const auto read =
        read_head(client.get(), stopped.fd(), buffer, head, Clock::now() + kHeadTimeout);
    if (read == HeadRead::bad)
        answer(reply(400, "Bad Request"));
    if (read != HeadRead::ok)
        return;
    if (!authorized(head)) {
        answer(reply(407, "Proxy Authentication Required",
                     "Proxy-Authenticate: Basic realm=\"rurov\"\r\n"));
        return;
    }
    // "METHOD target HTTP/1.x"
    const std::string_view start = head.start_line;
    const auto sp1 = start.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : start.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || start.find(' ', sp2 + 1) != std::string_view::npos ||
        !start.substr(sp2 + 1).starts_with("HTTP/1.")) {
        answer(reply(400, "Bad Request"));
        return;
    }
    const std::string_view method = start.substr(0, sp1);
    const std::string_view target = start.substr(sp1 + 1, sp2 - sp1 - 1);
    const bool connect = method == "CONNECT";

    // What to connect to: "host:port" for CONNECT, else an absolute http URI.
    std::string authority;
    std::string origin_form;
    if (connect) {
        authority = std::string(target);
    } else {
        if (!text::ascii_istarts_with(target, "http://")) {
            answer(reply(400, "Bad Request"));
            return;
        }
        const std::string_view rest = target.substr(7);
        const auto path_at = rest.find_first_of("/?#");
        authority = std::string(rest.substr(0, path_at));
        std::string_view path =
            path_at == std::string_view::npos ? std::string_view{} : rest.substr(path_at);
        path = path.substr(0, path.find('#'));
        origin_form = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
    }
    std::optional<url::Url> parsed;
    if (!authority.empty() && authority.find_first_of("@/\\?# \t") == std::string::npos) {
        if (auto p = url::Url::parse("http://" + authority + "/"))
            parsed = std::move(*p);
    }
    // CONNECT names its port (the parser drops a written-out 80).
    const std::uint16_t port = parsed ? parsed->port_number().value_or(80) : 0;
    if (!parsed || port == 0 ||
        (connect && !parsed->port_number() && !authority.ends_with(":80"))) {
        answer(reply(400, "Bad Request"));
        return;
    }

    std::vector<IpAddress> addresses;
    std::string why;
    switch (judge(*parsed, addresses, why)) {
        case Verdict::allowed:
            break;
        case Verdict::refused: {
            const std::string host = parsed->hostname();
            record_refusal(host);
            answer(reply(403, "Forbidden", {}, BlockedAddress(host).text() + "\n"));
            return;
        }
        case Verdict::lookup_failed:
            answer(reply(502, why));
            return;
        case Verdict::stopped:
            return;
    }
    UniqueFd upstream = connect_to(addresses, port, why);
    if (!upstream) {
        // A stop that cut the connecting short is no failure of the server:
        // the client is told nothing, as everywhere else on a stop.
        if (!stopped.signalled())
            answer(reply(502, why));
        return;
    }

    std::string first;
    if (connect) {
        if (!send_all(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n", stopped.fd()))
            return;
    } else {
        // The client connection ends with this response ("Connection: close"
        // both ways), so the client's next request comes on a new connection
        // and is judged on its own.
        first = std::string(method) + " " + origin_form + " " + std::string(start.substr(sp2 + 1)) +
                "\r\nHost: " + authority + "\r\n";
        for (const auto& h : head.fields) {
            if (!is_one_of(h.name, {"Host", "Proxy-Authorization", "Proxy-Connection", "Connection",
                                    "Keep-Alive", "Upgrade", "TE"}))
                first += h.name + ": " + h.value + "\r\n";
        }
        first += "Connection: close\r\n\r\n";
    }
    // Bytes the client sent after its head (a body, or a tunnel's first
    // bytes) can only reach the server already judged.
    first += buffer;
    if (!first.empty() && !send_all(upstream.get(), first, stopped.fd()))
        return;
    relay(client.get(), upstream.get(), !connect);
}

void GuardProxy::State::accept_loop(std::stop_token stop) {
    const std::stop_callback wake(stop, [this] { stopped.signal(); });
    while (!stop.stop_requested()) {
        std::array<pollfd, 2> fds{{{listener.get(), POLLIN, 0}, {stopped.fd(), POLLIN, 0}}};
        const int n = ::poll(fds.data(), fds.size(), 1000);
        if (n < 0 && errno != EINTR)
            break;
        if (fds[1].revents != 0)
            break;
        connections.reap();
        if (n <= 0 || fds[0].revents == 0)
            continue;
        UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client)
            continue;
        if (connections.size() >= GuardProxy::kMaxConnections)
            continue;  // closed at once: the client sees the connection end
        // Without a thread for it, the connection is closed.
        (void)connections.start(
            [this, fd = std::move(client)](std::stop_token) mutable { serve(std::move(fd)); });
    }
    stopped.signal();
    listener.reset();
    connections.stop_and_join();
}

GuardProxy::GuardProxy(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<GuardProxy>, platform::OsError> GuardProxy::start(GuardProxyConfig config) {
    auto state = std::make_shared<State>();
    state->config = std::move(config);
    std::array<std::uint8_t, 24> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
        return fail(platform::last_os_error());
    static constexpr char kHex[] = "0123456789abcdef";
    for (const auto b : random) {
        state->token += kHex[b >> 4];
        state->token += kHex[b & 15];
    }
    state->expected_credentials =
        detail::base64_encode(std::string(kUserName) + ":" + state->token);

    state->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!state->listener)
        return fail(platform::last_os_error());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    if (::bind(state->listener.get(), reinterpret_cast<sockaddr*>(&address), len) != 0 ||
        ::listen(state->listener.get(), 64) != 0 ||
        ::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&address), &len) != 0)
        return fail(platform::last_os_error());
    state->port = ntohs(address.sin_port);
    State* raw = state.get();
    state->acceptor = std::jthread([raw](std::stop_token stop) { raw->accept_loop(stop); });
    return std::unique_ptr<GuardProxy>(new GuardProxy(std::move(state)));
}

GuardProxy::~GuardProxy() {
    stop();
}

void GuardProxy::stop() {
    if (!state_->acceptor.joinable())
        return;
    state_->acceptor.request_stop();
    state_->acceptor.join();
}

std::uint16_t GuardProxy::port() const {
    return state_->port;
}

const std::string& GuardProxy::token() const {
    return state_->token;
}

std::string GuardProxy::proxy_url() const {
    return "http://" + std::string(kUserName) + ":" + state_->token +
           "@127.0.0.1:" + std::to_string(state_->port);
}

std::optional<std::string> GuardProxy::first_refused_host() const {
    std::lock_guard lock(state_->mutex);
    return state_->first_refused;
}

}  // namespace rurov::core
