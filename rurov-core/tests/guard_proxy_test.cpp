// The guard proxy against real peers on loopback: a cpp-httplib server as
// the target, cpp-httplib's client and raw sockets as the proxy's clients.
// 127.0.0.1 plays a public address; every other local address stays refused.

#include "rurov/core/guard_proxy.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base64.hpp"
#include "rurov/platform/unique_fd.hpp"
#include "rurov/testing/http_server.hpp"

namespace rurov::core {
namespace {

using platform::UniqueFd;
using namespace std::chrono_literals;

// Fills n bytes with a pattern that does not repeat at the usual block size. i * 7 alone would
// repeat every 256 bytes, and i / 251 moves it on: index 0 gives 0, while index 256 gives 1792 +
// 1, which is 1 after the mask. A relay that dropped, doubled or swapped a block of 256 bytes
// would therefore change the content and not only its length.
std::string pattern_bytes(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return out;
}

// Gives the bare base64 of "user:password". Callers put the scheme in front themselves, which lets
// the token test send the same credentials under other headers.
std::string basic(std::string_view user, std::string_view password) {
    return detail::base64_encode(std::string(user) + ":" + std::string(password));
}

// Opens a blocking TCP connection to a loopback port. An empty UniqueFd stands for any failure, so
// callers can test it as a bool, and the stop test uses it to show that the port no longer
// accepts.
UniqueFd connect_to(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // The test of fd has to come first: without a socket, connect would be called on an invalid
    // descriptor.
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return {};
    return fd;
}

// Sends the whole text, however few bytes each send takes. The ASSERT in here returns from this
// helper only, so after a failure the calling test goes on with a marked failure.
void send_text(int fd, std::string_view text) {
    while (!text.empty()) {
        // MSG_NOSIGNAL turns a connection closed by the peer into a return of -1, which the next
        // line reports. Without it SIGPIPE would end the whole test program.
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads until the peer closes, or `stop_after` bytes (when given) arrived.
std::string read_all(int fd, std::size_t stop_after = std::string::npos) {
    // The result may be longer than stop_after, since a recv takes up to a full chunk. The limit
    // is looked at only between reads.
    std::string out;
    char chunk[16384];
    while (out.size() < stop_after) {
        pollfd p{fd, POLLIN, 0};
        // The minute applies to each wait, not to the whole read. A timeout ends the loop just as
        // a close does, and the caller gets whatever had arrived by then.
        if (::poll(&p, 1, 60'000) <= 0)
            break;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

// Reads one response head (through the empty line).
std::string read_head(int fd) {
    // Reading byte by byte leaves everything after the empty line in the socket. The tunnel tests
    // need that: the proxy's own answer ends here, and what read_all returns next comes from the
    // target.
    std::string out;
    char c = 0;
    while (!out.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1)
        out += c;
    return out;
}

// Each test gets its own target server and its own proxy. The handlers count the requests that
// arrive, so a test of a refusal can show, besides the status the client saw, that nothing reached
// the target.
class GuardProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The handler notes what the target itself received. The test compares it after the
        // response has come back, to see which headers the proxy kept and which it removed.
        server_.server().Get("/data", [this](const httplib::Request& req, httplib::Response& res) {
            ++hits_;
            seen_host_ = req.get_header_value("Host");
            seen_proxy_auth_ = req.has_header("Proxy-Authorization");
            res.set_content(data_, "application/octet-stream");
        });
        server_.server().Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            ++hits_;
            res.set_content(req.body, "application/octet-stream");
        });
        server_.server().Get("/secret", [this](const httplib::Request&, httplib::Response& res) {
            ++hits_;
            res.set_content("inside", "text/plain");
        });
        // This handler leaves hits_ alone, so a count of 0 after a followed redirect speaks for
        // /secret only.
        server_.server().Get("/redirect", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://mixed.test:" + std::to_string(server_.port()) + "/secret");
        });
        server_.start();
        GuardProxyConfig config;
        config.public_test_addresses = {"127.0.0.1"};
        config.test_names = {
            {"public.test", {"127.0.0.1"}},
            {"inside.test", {"10.0.0.5"}},
            // One public and one internal answer: the proxy may not pick.
            {"mixed.test", {"127.0.0.1", "192.168.7.1"}},
        };
        // The fatal check has to precede the dereference. When it fails in SetUp, googletest skips
        // the test body, so no test runs with an empty proxy_.
        auto started = GuardProxy::start(config);
        ASSERT_TRUE(started.has_value());
        proxy_ = std::move(*started);
    }

    // The client connects to the proxy only and names the host in its request. That is why
    // invented names such as public.test work: the proxy looks them up in test_names, and no DNS
    // server is asked.
    httplib::Client client_via_proxy(const std::string& host) {
        httplib::Client client(host, server_.port());
        client.set_proxy("127.0.0.1", proxy_->port());
        client.set_proxy_basic_auth("rurov", proxy_->token());
        client.set_read_timeout(60, 0);
        return client;
    }

    // Holds one header with its own line end. The caller still has to add the empty line that
    // closes the head.
    std::string auth_line() const {
        return "Proxy-Authorization: Basic " + basic("rurov", proxy_->token()) + "\r\n";
    }

    // Far larger than one 16 KiB read, so a response has to pass through the proxy in many pieces.
    const std::string data_ = pattern_bytes(300'000);
    testing::HttpServer server_;
    std::atomic<int> hits_{0};
    std::string seen_host_;
    // Starts as true so that the later check for false can only pass once the /data handler has
    // really run.
    bool seen_proxy_auth_ = true;
    // Declared last and so destroyed first: the proxy is gone before the server it forwards to.
    std::unique_ptr<GuardProxy> proxy_;
};

TEST_F(GuardProxyTest, ForwardsAllowedRequestsByteExact) {
    auto client = client_via_proxy("public.test");
    // Two requests on one client: the proxy ends the connection after each
    // response, and the client's next request is judged afresh.
    for (int round = 0; round < 2; ++round) {
        auto got = client.Get("/data");
        ASSERT_TRUE(got) << httplib::to_string(got.error());
        EXPECT_EQ(got->status, 200);
        EXPECT_TRUE(got->body == data_);
    }
    // The target must see the host and port the client asked for, not the loopback address the
    // proxy connected to.
    EXPECT_EQ(seen_host_, "public.test:" + std::to_string(server_.port()));
    EXPECT_FALSE(seen_proxy_auth_);  // the token stays with the proxy
    // The same check in the other direction: a request body has to survive the way to the target,
    // and its echo the way back.
    const std::string body = pattern_bytes(100'000);
    auto echoed = client.Post("/echo", body, "application/octet-stream");
    ASSERT_TRUE(echoed);
    EXPECT_TRUE(echoed->body == body);
    EXPECT_EQ(proxy_->first_refused_host(), std::nullopt);
}

TEST_F(GuardProxyTest, TunnelsConnectByteExact) {
    UniqueFd fd = connect_to(proxy_->port());
    ASSERT_TRUE(fd);
    send_text(fd.get(), "CONNECT public.test:" + std::to_string(server_.port()) +
                            " HTTP/1.1\r\nHost: public.test\r\n" + auth_line() + "\r\n");
    EXPECT_TRUE(read_head(fd.get()).starts_with("HTTP/1.1 200 "));
    // Whatever goes through the tunnel (TLS for a real client) is passed unchanged.
    send_text(fd.get(), "GET /data HTTP/1.1\r\nHost: public.test\r\nConnection: close\r\n\r\n");
    // The request asks for Connection: close, so the target ends the tunnel after its answer and
    // read_all returns on the close. With the connection kept open it would sit out its one minute
    // wait.
    const std::string response = read_all(fd.get());
    ASSERT_TRUE(response.starts_with("HTTP/1.1 200"));
    const auto body_at = response.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    // The 4 skips the "\r\n\r\n" that find stopped at, leaving exactly the body.
    EXPECT_TRUE(response.substr(body_at + 4) == data_);
}

// A speed limit in force that holds every read back for `wait`, and counts
// the bytes it was asked for.
class CountingLimit final : public SpeedLimit {
  public:
    explicit CountingLimit(std::chrono::nanoseconds wait) : wait_(wait) {}
    [[nodiscard]] std::optional<std::uint64_t> current_limit() const override { return 64 * 1024; }
    // Counts the bytes before returning the wait, so a test can see a reservation while the relay
    // is still being held. The wait is the same for any n, which makes the delay independent of
    // how the data is cut up.
    [[nodiscard]] std::chrono::nanoseconds reserve(std::uint64_t n) override {
        taken_ += n;
        return wait_;
    }
    [[nodiscard]] std::uint64_t taken() const { return taken_.load(); }

  private:
    std::chrono::nanoseconds wait_;
    // Atomic because the test reads the count while the proxy may be adding to it from another
    // thread.
    std::atomic<std::uint64_t> taken_{0};
};

// The proxy of a run that may reach local addresses: 127.0.0.1 is let
// through as itself, and the proxy only paces.
std::unique_ptr<GuardProxy> pacing_proxy(std::shared_ptr<SpeedLimit> limit) {
    GuardProxyConfig config;
    // The limit is shared, so the test keeps its own pointer and can read the count while the
    // proxy uses the same object.
    config.speed_limit = std::move(limit);
    config.allow_local = true;
    auto started = GuardProxy::start(std::move(config));
    // A failed start becomes a null pointer, which each caller asserts on before using the proxy.
    return started ? std::move(*started) : nullptr;
}

// Every byte a server sends is paid before the client gets it, in a
// forwarded request and in a tunnel alike, and still arrives unchanged.
TEST_F(GuardProxyTest, EveryRelayedBytePaysTheSpeedLimit) {
    const auto limit = std::make_shared<CountingLimit>(1ms);
    auto proxy = pacing_proxy(limit);
    ASSERT_TRUE(proxy);
    // Set up by hand because client_via_proxy is tied to the fixture's proxy_, which has no speed
    // limit.
    httplib::Client client("127.0.0.1", server_.port());
    client.set_proxy("127.0.0.1", proxy->port());
    client.set_proxy_basic_auth("rurov", proxy->token());
    client.set_read_timeout(60, 0);
    auto got = client.Get("/data");
    ASSERT_TRUE(got) << httplib::to_string(got.error());
    EXPECT_TRUE(got->body == data_);
    EXPECT_GT(limit->taken(), data_.size());  // the body and its head

    // The count runs on across both halves of the test, so the tunnel is measured as a difference
    // from here.
    const std::uint64_t before = limit->taken();
    UniqueFd fd = connect_to(proxy->port());
    ASSERT_TRUE(fd);
    send_text(fd.get(), "CONNECT 127.0.0.1:" + std::to_string(server_.port()) +
                            " HTTP/1.1\r\nProxy-Authorization: Basic " +
                            basic("rurov", proxy->token()) + "\r\n\r\n");
    EXPECT_TRUE(read_head(fd.get()).starts_with("HTTP/1.1 200 "));
    send_text(fd.get(), "GET /data HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string response = read_all(fd.get());
    ASSERT_TRUE(response.ends_with(data_));
    // An exact match, because read_head has already taken the proxy's own 200 answer. It shows
    // that neither that answer nor the bytes the client sent are charged, only what the target
    // returned.
    EXPECT_EQ(limit->taken() - before, response.size());
    EXPECT_EQ(proxy->first_refused_host(), std::nullopt);
}

// A relay holding bytes back for the limit ends at once when the proxy
// stops, and what it held is never passed on.
TEST_F(GuardProxyTest, StopEndsAWaitForTheSpeedLimitPromptly) {
    // With an hour to wait, the relay cannot finish by itself within the test. If the connection
    // ends, stop() ended it.
    const auto limit = std::make_shared<CountingLimit>(std::chrono::hours(1));
    auto proxy = pacing_proxy(limit);
    ASSERT_TRUE(proxy);
    UniqueFd fd = connect_to(proxy->port());
    ASSERT_TRUE(fd);
    send_text(fd.get(), "GET http://127.0.0.1:" + std::to_string(server_.port()) +
                            "/data HTTP/1.1\r\nProxy-Authorization: Basic " +
                            basic("rurov", proxy->token()) + "\r\n\r\n");
    // A count above zero proves that the relay has read from the target and asked for its wait.
    // Stopping earlier might only hit a request that had not got that far.
    ASSERT_TRUE(testing::wait_for([&] { return limit->taken() > 0; }, 30s));

    // stop() runs on a thread of its own so that the test can put a bound of 30 seconds on it.
    auto stopped = std::async(std::launch::async, [&] { proxy->stop(); });
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(read_all(fd.get()), "");
    // If the relay kept reading during its wait, further reservations would push the count past
    // 16384 bytes.
    EXPECT_LE(limit->taken(), 16u * 1024);  // one read, then the wait
}

TEST_F(GuardProxyTest, RefusesLocalAndInternalTargets) {
    const std::string port = ":" + std::to_string(server_.port());
    // authority is what the client writes, port included. refused_host is how the proxy reports
    // it: without the port, with the brackets of IPv6 kept, and with a numeric address in dotted
    // form.
    struct Case {
        std::string authority;
        std::string refused_host;
    };
    // 2130706434 is 127 * 16777216 + 2, hence 127.0.0.2. It shows that the address is judged after
    // parsing, not by its spelling.
    const Case cases[] = {
        {"127.0.0.2" + port, "127.0.0.2"},   {"[::1]" + port, "[::1]"},
        {"2130706434" + port, "127.0.0.2"},  // 127.0.0.2 in another spelling
        {"localhost" + port, "localhost"},   {"inside.test" + port, "inside.test"},
        {"mixed.test" + port, "mixed.test"},
    };
    for (const auto& c : cases) {
        for (const bool tunnel : {true, false}) {
            SCOPED_TRACE(c.authority + (tunnel ? " CONNECT" : " GET"));
            // A new proxy for each case and method, so the refused host read at the end can only
            // come from this one request.
            GuardProxyConfig config;
            config.public_test_addresses = {"127.0.0.1"};
            config.test_names = {{"inside.test", {"10.0.0.5"}},
                                 {"mixed.test", {"127.0.0.1", "192.168.7.1"}}};
            auto proxy = GuardProxy::start(config);
            ASSERT_TRUE(proxy.has_value());
            UniqueFd fd = connect_to((*proxy)->port());
            ASSERT_TRUE(fd);
            const std::string auth =
                "Proxy-Authorization: Basic " + basic("rurov", (*proxy)->token()) + "\r\n";
            // The same target is asked for both ways, since a tunnel and a forwarded request must
            // be refused alike.
            const std::string line = tunnel ? "CONNECT " + c.authority + " HTTP/1.1\r\n"
                                            : "GET http://" + c.authority + "/secret HTTP/1.1\r\n";
            send_text(fd.get(), line + "Host: " + c.authority + "\r\n" + auth + "\r\n");
            const std::string response = read_all(fd.get());
            EXPECT_TRUE(response.starts_with("HTTP/1.1 403 ")) << response;
            EXPECT_NE(response.find("подключение заблокировано"), std::string::npos) << response;
            EXPECT_EQ((*proxy)->first_refused_host(), c.refused_host);
        }
    }
    EXPECT_EQ(hits_.load(), 0);
}

TEST_F(GuardProxyTest, RefusesARedirectTargetTheClientFollows) {
    // The first request goes to an allowed host. Its answer points to mixed.test, and the client
    // sends that second request through the same proxy, where it is judged again.
    auto client = client_via_proxy("public.test");
    client.set_follow_location(true);
    auto got = client.Get("/redirect");
    ASSERT_TRUE(got) << httplib::to_string(got.error());
    EXPECT_EQ(got->status, 403);
    EXPECT_EQ(proxy_->first_refused_host(), "mixed.test");
    EXPECT_EQ(hits_.load(), 0);
}

TEST_F(GuardProxyTest, ServesOnlyTheRunsToken) {
    const std::string target = "http://public.test:" + std::to_string(server_.port()) + "/data";
    // In order: no credentials, a wrong token, the right token with one character too many, the
    // right token under another scheme, and the right credentials in the header meant for the
    // target. The third case would pass if only the beginning were compared.
    const std::string auth_lines[] = {
        "",
        "Proxy-Authorization: Basic " + basic("rurov", "0123456789abcdef") + "\r\n",
        "Proxy-Authorization: Basic " + basic("rurov", proxy_->token() + "0") + "\r\n",
        "Proxy-Authorization: Bearer " + proxy_->token() + "\r\n",
        "Authorization: Basic " + basic("rurov", proxy_->token()) + "\r\n",
    };
    for (const auto& auth : auth_lines) {
        SCOPED_TRACE(auth);
        UniqueFd fd = connect_to(proxy_->port());
        ASSERT_TRUE(fd);
        // The target is an allowed one, so the credentials are the only ground for a refusal here.
        send_text(fd.get(), "GET " + target + " HTTP/1.1\r\nHost: public.test\r\n" + auth + "\r\n");
        const std::string response = read_all(fd.get());
        EXPECT_TRUE(response.starts_with("HTTP/1.1 407 ")) << response;
        EXPECT_NE(response.find("Proxy-Authenticate: Basic"), std::string::npos);
    }
    EXPECT_EQ(hits_.load(), 0);
}

TEST_F(GuardProxyTest, AnswersMalformedRequestsWithBadRequest) {
    const std::string port = std::to_string(server_.port());
    // Each entry is only the request line. The loop adds a Host header and valid credentials, so
    // the answer 400 cannot be mistaken for a 407. The last entry is well formed but carries a
    // path of more than 20,000 bytes.
    const std::string requests[] = {
        "GET /data HTTP/1.1\r\n",                              // no absolute URI
        "GET https://public.test:" + port + "/ HTTP/1.1\r\n",  // https only through CONNECT
        "GET ftp://public.test:" + port + "/ HTTP/1.1\r\n",
        "CONNECT public.test HTTP/1.1\r\n",  // no port
        "CONNECT user@public.test:" + port + " HTTP/1.1\r\n",
        "GET http://public.test:" + port + "/" + std::string(20'000, 'a') + " HTTP/1.1\r\n",
    };
    for (const auto& request : requests) {
        // Cut to 60 characters, or the entry with the long path would flood the failure message.
        SCOPED_TRACE(request.substr(0, 60));
        UniqueFd fd = connect_to(proxy_->port());
        ASSERT_TRUE(fd);
        send_text(fd.get(), request + "Host: public.test\r\n" + auth_line() + "\r\n");
        EXPECT_TRUE(read_all(fd.get()).starts_with("HTTP/1.1 400 "));
    }
    EXPECT_EQ(hits_.load(), 0);
}

TEST_F(GuardProxyTest, StopEndsEveryWaitPromptly) {
    testing::SilentServer silent;
    // A proxy of its own, because the fixture's name table does not know silent.test.
    GuardProxyConfig config;
    config.public_test_addresses = {"127.0.0.1"};
    config.test_names = {{"silent.test", {"127.0.0.1"}}};
    auto started = GuardProxy::start(config);
    ASSERT_TRUE(started.has_value());
    auto& proxy = *started;
    const std::string auth =
        "Proxy-Authorization: Basic " + basic("rurov", proxy->token()) + "\r\n";
    // An idle tunnel, a request waiting for a silent server's answer and a
    // client that stopped half-way through its head.
    UniqueFd tunnel = connect_to(proxy->port());
    send_text(tunnel.get(), "CONNECT silent.test:" + std::to_string(silent.port()) +
                                " HTTP/1.1\r\n" + auth + "\r\n");
    EXPECT_TRUE(read_head(tunnel.get()).starts_with("HTTP/1.1 200 "));
    UniqueFd waiting = connect_to(proxy->port());
    send_text(waiting.get(), "GET http://silent.test:" + std::to_string(silent.port()) +
                                 "/ HTTP/1.1\r\n" + auth + "\r\n");
    UniqueFd half = connect_to(proxy->port());
    send_text(half.get(), "GET http://silent.test/ HTTP/1.1\r\nHost: sil");
    // Two, not three: the tunnel and the waiting request have reached the server, while the
    // half-sent head gives the proxy nothing to connect for yet.
    ASSERT_TRUE(testing::wait_for([&] { return silent.accepted() == 2; }, 30s));

    auto stopped = std::async(std::launch::async, [&] { proxy->stop(); });
    // Well below every idle limit of the proxy (a minute and more).
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
    for (const int fd : {tunnel.get(), waiting.get(), half.get()})
        EXPECT_EQ(read_all(fd), "");  // closed, nothing more sent
    // The listening port must be closed as well, so a new connection after stop() has to fail.
    EXPECT_FALSE(connect_to(proxy->port()));
}

}  // namespace
}  // namespace rurov::core
