/*
 * Exercises the HTTP client against local servers that run on their own threads, so what handlers
 * record is guarded by a mutex or an atomic. Most tests fill a Request, hand it to perform() and
 * check either the Response or the kind and text of the error. Callbacks on the request see the
 * head and the body pieces, while hooks in ClientConfig can refuse redirects and addresses. The
 * last test drives Transfer objects by hand on a curl multi handle, without perform().
 */
#include "rurov/base/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "rurov/testing/http_server.hpp"
#include "rurov/testing/wait_for.hpp"

namespace rurov::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::SilentServer;

// An error type of the tests' own. Hooks return it, and find<Refusal>() then shows that the very
// object a hook gave is kept in the client's error chain, with its text at the end of
// chain_text().
struct Refusal final : HookError {
    explicit Refusal(std::string t) : t_(std::move(t)) {}
    std::string text() const override { return t_; }
    std::string t_;
};

Client make_client(ClientConfig config = {}) {
    auto c = Client::create(std::move(config));
    // ASSERT macros need a function returning void, so a client that can't be created ends the run
    // here.
    if (!c)
        std::abort();
    return *c;
}

// Runs `fn` on a thread and fails the test when it takes longer than `budget`,
// so that a hang shows up as a failure instead of a stuck run.
template <class Fn>
auto within(std::chrono::seconds budget, Fn fn) {
    auto fut = std::async(std::launch::async, std::move(fn));
    if (fut.wait_for(budget) != std::future_status::ready) {
        ADD_FAILURE() << "operation did not finish within " << budget.count() << " s";
        // Returning isn't an option: the destructor of a future from std::async waits for its
        // thread, so the hang would merely move there. Aborting is what ends a stuck run.
        std::abort();
    }
    return fut.get();
}

TEST(HttpClient, StreamsBodyAndSendsHeadersInOrder) {
    HttpServer srv;
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> seen;
    srv.server().Get("/data", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(m);
        for (const auto& [k, v] : req.headers)
            seen.emplace_back(k, v);
        res.set_header("X-Twice", "a");
        res.set_header("X-Twice", "b");
        res.set_content(std::string(100'000, 'z'), "video/mp4");
    });
    srv.start();
    auto client = make_client();

    std::string body;
    int pieces = 0;
    std::optional<Response> head;
    Request req;
    req.url = srv.url("/data");
    req.user_agent = "RUROV/test";
    // X-Dup appears twice on purpose: both values must reach the server as separate headers,
    // neither merged nor overwritten.
    req.headers = {{"X-One", "1"}, {"X-Dup", "a"}, {"X-Dup", "b"}};
    req.on_head = [&](const Response& r) {
        head = r;
        return true;
    };
    req.on_body = [&](std::string_view piece) {
        body += piece;
        ++pieces;
        return true;
    };
    auto r = client.perform(std::move(req));
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->url, srv.url("/data"));
    EXPECT_EQ(r->header("content-type"), "video/mp4");
    // The server sent X-Twice as "a" and then "b". The lookup ignores case and gives the first
    // value.
    EXPECT_EQ(r->header("X-TWICE"), "a");
    EXPECT_EQ(r->content_length(), 100'000u);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(body, std::string(100'000, 'z'));
    // How the 100,000 bytes are split depends on how they arrive, so no exact number of pieces can
    // be expected.
    EXPECT_GE(pieces, 1);

    std::lock_guard lock(m);
    auto count = [&](const std::string& k, const std::string& v) {
        return std::count(seen.begin(), seen.end(), std::pair<std::string, std::string>{k, v});
    };
    EXPECT_EQ(count("User-Agent", "RUROV/test"), 1);
    EXPECT_EQ(count("X-One", "1"), 1);
    EXPECT_EQ(count("X-Dup", "a"), 1);
    EXPECT_EQ(count("X-Dup", "b"), 1);
    // Bodies are never decompressed, so nothing asks for compression.
    for (const auto& [k, v] : seen)
        EXPECT_NE(k, "Accept-Encoding");
}

TEST(HttpClient, HeadReadsNoBody) {
    HttpServer srv;
    srv.server().Get("/f", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(5000, 'x'), "audio/mpeg");
    });
    srv.start();
    auto client = make_client();
    bool body_called = false;
    Request req;
    req.method = "HEAD";
    req.url = srv.url("/f");
    req.on_body = [&](std::string_view) {
        body_called = true;
        return true;
    };
    auto r = client.perform(std::move(req));
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(r->status, 200);
    // The length comes from the header alone: a HEAD answer announces 5000 bytes but carries none,
    // and the client must neither wait for them nor report an error.
    EXPECT_EQ(r->content_length(), 5000u);
    EXPECT_FALSE(body_called);
}

TEST(HttpClient, InvalidHeadersFailBeforeSending) {
    HttpServer srv;
    std::atomic<int> hits{0};
    srv.server().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content("x", "text/plain");
    });
    srv.start();
    auto client = make_client();
    // In turn: a space in the name, an empty name, a line break in the value, and DEL in the
    // value. A line break let through would allow a value to start a new header line.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"Bad Name", "v"}, {"", "v"}, {"X-Ok", "line\nbreak"}, {"X-Ok", std::string("del\x7f", 4)}};
    for (const auto& h : bad) {
        Request req;
        req.url = srv.url("/x");
        req.headers = {h};
        auto r = client.perform(std::move(req));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::invalid_request) << h.first;
    }
    // Tab is the one control character here that a value may contain, so this request must go
    // through.
    Request tab;
    tab.url = srv.url("/x");
    tab.headers = {{"X-Tab", "a\tb"}};
    EXPECT_TRUE(client.perform(std::move(tab)));
    // The single hit is the tab request, which proves that the four bad ones failed before
    // anything reached the server.
    EXPECT_EQ(hits.load(), 1);
}

TEST(HttpClient, RedirectsAskThePolicyWithTheChain) {
    HttpServer srv;
    srv.server().Get(R"(/r(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        int n = std::stoi(req.matches[1]);
        if (n == 0) {
            res.set_content("end", "text/plain");
        } else {
            // Odd steps answer 302 and even ones 307, so /r2 goes by 307 to /r1 and by 302 to /r0,
            // covering both codes in one chain.
            res.status = n % 2 ? 302 : 307;
            res.set_header("Location", "/r" + std::to_string(n - 1));
            res.set_content("redirect body", "text/plain");
        }
    });
    srv.start();
    std::vector<std::vector<std::string>> chains;
    std::mutex m;
    ClientConfig cfg;
    cfg.redirect_policy = [&](std::span<const std::string> chain,
                              const std::string& target) -> HookErrorPtr {
        std::lock_guard lock(m);
        chains.emplace_back(chain.begin(), chain.end());
        chains.back().push_back(target);
        // The chain holds the URLs requested so far, without the target. Starting at /r5 it has
        // one entry when /r4 is asked about and two for /r3. For /r2 it is r5, r4, r3, so that hop
        // is refused and the error names /r2.
        if (chain.size() >= 3)
            return std::make_shared<Refusal>("limit");
        return nullptr;
    };
    auto client = make_client(cfg);

    std::string body;
    Request ok;
    ok.url = srv.url("/r2");
    ok.on_body = [&](std::string_view p) {
        body += p;
        return true;
    };
    auto r = client.perform(std::move(ok));
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(r->url, srv.url("/r0"));
    EXPECT_EQ(body, "end");  // bodies of followed redirects are not delivered
    ASSERT_EQ(chains.size(), 2u);
    // For the second hop the chain is /r2, /r1, and the policy above appended the target /r0.
    EXPECT_EQ(chains[1],
              (std::vector<std::string>{srv.url("/r2"), srv.url("/r1"), srv.url("/r0")}));

    Request refused;
    refused.url = srv.url("/r5");
    auto e = client.perform(std::move(refused));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, ErrorKind::redirect_refused);
    ASSERT_NE(e.error().find<Refusal>(), nullptr);
    EXPECT_EQ(e.error().find<Refusal>()->text(), "limit");
    EXPECT_EQ(e.error().chain_text(),
              "error following redirect for url (" + srv.url("/r2") + "): limit");
}

TEST(HttpClient, CredentialsStayWithTheirOrigin) {
    // 127.0.0.1 on two ports: the same host, two origins (two services).
    HttpServer a;
    HttpServer b;
    std::mutex m;
    std::vector<httplib::Headers> seen_a;
    std::vector<httplib::Headers> seen_b;
    a.server().Get("/same", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/land");
    });
    a.server().Get("/other-port", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        // b.url() runs when the request comes in, by which time b has been started, although the
        // handler is registered before that.
        res.set_header("Location", b.url("/land"));
    });
    a.server().Get("/land", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(m);
        seen_a.push_back(req.headers);
        res.set_content("a", "text/plain");
    });
    b.server().Get("/land", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(m);
        seen_b.push_back(req.headers);
        res.set_content("b", "text/plain");
    });
    a.start();
    b.start();
    auto client = make_client();
    // The lambda returns void, which ASSERT_TRUE needs. A failed assertion leaves the lambda but
    // not the test, so the size checks below also guard the [0] accesses.
    auto fetch = [&](const std::string& path) {
        Request req;
        req.url = a.url(path);
        req.headers = {{"Cookie", "s=1"}, {"Authorization", "Bearer t"}, {"X-Keep", "k"}};
        auto r = client.perform(std::move(req));
        ASSERT_TRUE(r) << r.error().chain_text();
    };
    fetch("/same");
    fetch("/other-port");
    std::lock_guard lock(m);
    // Only /same ends on server a. Its redirect keeps scheme, host and port, so the credentials
    // travel along.
    ASSERT_EQ(seen_a.size(), 1u);
    EXPECT_EQ(seen_a[0].count("Cookie"), 1u);
    EXPECT_EQ(seen_a[0].count("Authorization"), 1u);
    ASSERT_EQ(seen_b.size(), 1u);
    // The port changed, so Cookie and Authorization must be gone, while an ordinary header such as
    // X-Keep is still sent.
    EXPECT_EQ(seen_b[0].count("Cookie"), 0u);
    EXPECT_EQ(seen_b[0].count("Authorization"), 0u);
    EXPECT_EQ(seen_b[0].count("X-Keep"), 1u);
}

TEST(HttpClient, RedirectWithoutLocationOrNotFollowedIsTheAnswer) {
    HttpServer srv;
    srv.server().Get("/noloc",
                     [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
    srv.server().Get("/notmod", [](const httplib::Request&, httplib::Response& res) {
        res.status = 304;
        res.set_header("Location", "/elsewhere");
    });
    srv.start();
    auto client = make_client();
    // A 302 without Location has no target, and 304 isn't a redirect even when it carries one.
    // Both come back as plain responses, not as errors.
    for (auto [path, status] : {std::pair{"/noloc", 302}, std::pair{"/notmod", 304}}) {
        Request req;
        req.url = srv.url(path);
        auto r = client.perform(std::move(req));
        ASSERT_TRUE(r) << r.error().chain_text();
        EXPECT_EQ(r->status, status);
    }
}

TEST(HttpClient, OnlyHttpSchemesAreFetched) {
    HttpServer srv;
    srv.server().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        // The first hop is plain HTTP, so the scheme has to be checked again for the redirect
        // target. Otherwise a server could make the client read local files.
        res.set_header("Location", "file:///etc/passwd");
    });
    srv.start();
    auto client = make_client();
    std::string body;
    Request req;
    req.url = srv.url("/to-file");
    req.on_body = [&](std::string_view p) {
        body += p;
        return true;
    };
    auto r = client.perform(std::move(req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::other);
    EXPECT_TRUE(body.empty());

    Request direct;
    direct.url = "file:///etc/passwd";
    direct.on_body = req.on_body;
    EXPECT_FALSE(client.perform(std::move(direct)));
    EXPECT_TRUE(body.empty());
}

TEST(HttpClient, AddressFilterSkipsRefusedAddresses) {
    HttpServer srv;
    srv.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok", "text/plain");
    });
    srv.start();
    const std::string port = std::to_string(srv.port());
    std::mutex m;
    std::vector<std::string> asked;
    ClientConfig cfg;
    // Each entry is host:port:addresses, so the names resolve without DNS. mixed.test gets two
    // addresses, with the refused one first.
    cfg.resolve_overrides = {"mixed.test:" + port + ":127.0.0.2,127.0.0.1",
                             "private.test:" + port + ":127.0.0.1"};
    cfg.address_filter = [&](std::string_view host, const IpAddress& ip) -> HookErrorPtr {
        std::lock_guard lock(m);
        asked.push_back(std::string(host) + "=" + ip.to_string());
        if (host == "private.test" || ip.to_string() == "127.0.0.2") {
            return std::make_shared<Refusal>("blocked " + std::string(host));
        }
        return nullptr;
    };
    auto client = make_client(cfg);

    Request mixed;
    mixed.url = "http://mixed.test:" + port + "/ok";
    auto r = client.perform(std::move(mixed));
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(r->status, 200);
    {
        std::lock_guard lock(m);
        EXPECT_EQ(asked,
                  (std::vector<std::string>{"mixed.test=127.0.0.2", "mixed.test=127.0.0.1"}));
    }

    Request priv;
    priv.url = "http://private.test:" + port + "/ok";
    auto e = client.perform(std::move(priv));
    ASSERT_FALSE(e);
    // private.test has a single address, so its refusal leaves nothing to connect to. The filter's
    // own error is reported as the cause, not a general connection failure.
    EXPECT_EQ(e.error().kind, ErrorKind::blocked_address);
    EXPECT_TRUE(e.error().connecting);
    ASSERT_NE(e.error().find<Refusal>(), nullptr);
    EXPECT_EQ(e.error().chain_text(), "error sending request for url (http://private.test:" + port +
                                          "/ok): error trying to connect: blocked private.test");
}

TEST(HttpClient, ConnectionRefusedIsAConnectFailure) {
    int port = 0;
    {
        // Taking a port and giving it up again yields a number on which nothing should be
        // listening.
        SilentServer closed;
        port = closed.port();
    }  // the port is free again
    auto client = make_client();
    Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto r = client.perform(std::move(req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::connect);
    EXPECT_TRUE(r.error().connecting);
}

TEST(HttpClient, TotalTimeoutEndsASilentServer) {
    SilentServer silent;
    ClientConfig cfg;
    cfg.total_timeout = 300ms;
    auto client = make_client(cfg);
    // The 20 s budget lies far above the 300 ms limit, so a slow machine doesn't fail the test but
    // a missing time-out does.
    auto r = within(20s, [&] {
        Request req;
        req.url = silent.url("/");
        return client.perform(std::move(req));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::timeout);
}

TEST(HttpClient, ReadTimeoutMeasuresTheGapBetweenPieces) {
    HttpServer srv;
    srv.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("video/mp4", [&](size_t offset, httplib::DataSink& sink) {
            // The first call sends 5 bytes. The next one has a non-zero offset and blocks on the
            // gate, so the connection stays open but idle and the 500 ms read time-out has to end
            // it.
            if (offset == 0) {
                sink.write("first", 5);
                return true;
            }
            srv.gate().wait();
            return false;
        });
    });
    srv.start();
    ClientConfig cfg;
    cfg.read_timeout = 500ms;
    auto client = make_client(cfg);
    std::string body;
    auto r = within(30s, [&] {
        Request req;
        req.url = srv.url("/stall");
        req.on_body = [&](std::string_view p) {
            body += p;
            return true;
        };
        return client.perform(std::move(req));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::timeout);
    // Headers and a first piece had arrived, so this time-out doesn't count as a connect failure,
    // and the bytes already delivered stay with the caller.
    EXPECT_FALSE(r.error().connecting);
    EXPECT_EQ(body, "first");
}

TEST(HttpClient, StopTokenCancelsPromptly) {
    SilentServer silent;
    auto client = make_client();  // 30 s read time-out, no total limit
    std::stop_source source;
    auto fut = std::async(std::launch::async, [&] {
        Request req;
        req.url = silent.url("/");
        return client.perform(std::move(req), source.get_token());
    });
    // Waiting for the accepted connection makes sure that the stop hits a transfer under way and
    // not one that hasn't begun.
    ASSERT_TRUE(testing::wait_for([&] { return silent.accepted() > 0; }));
    source.request_stop();
    // 10 s is well below the 30 s read time-out, so finishing in time can't be the work of that
    // time-out.
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::cancelled);
}

TEST(HttpClient, HeadCallbackCanStopBeforeTheBody) {
    HttpServer srv;
    srv.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(1 << 20, 'b'), "video/mp4");
    });
    srv.start();
    auto client = make_client();
    bool body_called = false;
    Request req;
    req.url = srv.url("/big");
    // The body is 1 << 20 = 1,048,576 bytes, not below 1000, so the callback returns false and the
    // transfer ends as aborted before on_body is called.
    req.on_head = [](const Response& r) { return r.content_length() < 1000u; };
    req.on_body = [&](std::string_view) {
        body_called = true;
        return true;
    };
    auto r = client.perform(std::move(req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::aborted);
    EXPECT_FALSE(body_called);
}

TEST(HttpTransfer, RunsSeveralTransfersOnOneMultiHandle) {
    HttpServer srv;
    srv.server().Get("/a", [](const httplib::Request&, httplib::Response& res) {
        res.status = 301;
        res.set_header("Location", "/b");
    });
    srv.server().Get("/b", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("bee", "text/plain");
    });
    srv.server().Get("/c", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("sea", "text/plain");
    });
    srv.start();
    auto client = make_client();
    MultiHandle multi(curl_multi_init());

    // The callbacks made below hold references to these strings, so they are declared before the
    // transfers and outlive them.
    std::string a_body, c_body;
    auto body_into = [](std::string& out) {
        return [&out](std::string_view p) {
            out += p;
            return true;
        };
    };
    Request ra;
    ra.url = srv.url("/a");
    ra.on_body = body_into(a_body);
    Request rc;
    rc.url = srv.url("/c");
    rc.on_body = body_into(c_body);
    Transfer ta(client, std::move(ra));
    Transfer tc(client, std::move(rc));
    ASSERT_TRUE(ta.start());
    ASSERT_TRUE(tc.start());
    curl_multi_add_handle(multi.get(), ta.handle());
    curl_multi_add_handle(multi.get(), tc.handle());

    int done = 0;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (done < 2) {
        // Turns a transfer that never completes into a failure instead of an endless loop.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        int running = 0;
        curl_multi_perform(multi.get(), &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            // Both fields are copied out first because curl doesn't keep the message valid after
            // curl_multi_remove_handle().
            CURL* easy = msg->easy_handle;
            CURLcode code = msg->data.result;
            Transfer* t = easy == ta.handle() ? &ta : &tc;
            curl_multi_remove_handle(multi.get(), easy);
            // A followed redirect needs another round on the same Transfer. ta finishes first for
            // /a, gets "again" for the 301 and is added back to fetch /b. A handle must have been
            // removed before it can be added again, and done counts a transfer only once no round
            // is left.
            if (t->finish(code) == Transfer::Next::again) {
                curl_multi_add_handle(multi.get(), t->handle());
            } else {
                ++done;
            }
        }
        // Sleeps until a socket is active or 100 ms have passed, so the loop neither spins nor
        // misses the deadline by much.
        curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    auto a = ta.take_result();
    auto c = tc.take_result();
    ASSERT_TRUE(a) << a.error().chain_text();
    ASSERT_TRUE(c) << c.error().chain_text();
    EXPECT_EQ(a->url, srv.url("/b"));
    EXPECT_EQ(a_body, "bee");
    EXPECT_EQ(c_body, "sea");
}

}  // namespace
}  // namespace rurov::http
