/*
 * Runs fetch_text against an HTTP server in the test process and checks the text, final address or
 * ProviderError that comes back. SetUp registers the routes, starts the server and notes its port.
 * A case then picks a client, guarded() to refuse local addresses or open() to allow them, and
 * sends a link through fetch(). Handlers and cases share fields of the fixture: the body and type
 * to serve are set before a request, the hit count and headers are read after it. The last two
 * tests do without the fixture: one waits out a total timeout, the other hands hand-built
 * http::Error values straight to map_transport_error.
 */
#include "rurov/providers/net.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "rurov/testing/http_server.hpp"

namespace rurov::providers {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;

// A server with the routes the cases below need.
class NetTest : public ::testing::Test {
  protected:
    // Routes are registered before start(), and the port is read after it. Handlers that need the
    // address call srv_.url() while answering, when the port is already known.
    void SetUp() override {
        auto& s = srv_.server();
        s.Get("/ok", [this](const httplib::Request& req, httplib::Response& res) {
            ++hits_;
            last_headers_ = req.headers;
            res.set_content("#EXTM3U\n", "application/vnd.apple.mpegurl");
        });
        s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            // A 304 response carries no body, so the handler leaves before setting one.
            if (res.status == 304)
                return;
            res.set_content("status body", "text/plain");
        });
        // Counts down by redirects: /chain/2 leads to /chain/1, then /chain/0, which answers with
        // text. /chain/N therefore costs N redirects and N + 1 requests. The Location is a bare
        // path, so the client also has to join it to the current address.
        s.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            int n = std::stoi(req.matches[1]);
            if (n == 0) {
                res.set_content("end of chain", "text/plain");
                return;
            }
            res.status = 302;
            res.set_header("Location", "/chain/" + std::to_string(n - 1));
        });
        // The Location is the server's own absolute address, not a *.test name, so a guarded
        // client that was let in by name meets a local link on the second hop.
        s.Get("/to-local", [this](const httplib::Request&, httplib::Response& res) {
            res.status = 301;
            res.set_header("Location", srv_.url("/ok"));
        });
        // Sends the given number of bytes with chunked encoding, hence without a Content-Length:
        // the client can learn the size only by counting what arrives.
        s.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const std::size_t total = std::stoul(req.matches[1]);
            res.set_chunked_content_provider(
                "text/plain", [total](std::size_t offset, httplib::DataSink& sink) {
                    // The provider is called again until done() ends the stream. For a total of
                    // 100000 it writes 65536 bytes, then 34464, and finishes on the third call.
                    if (offset >= total) {
                        sink.done();
                        return true;
                    }
                    std::string piece(std::min<std::size_t>(65536, total - offset), 'y');
                    return sink.write(piece.data(), piece.size());
                });
        });
        // Here the length is given up front, so the response announces one byte more than the
        // limit in its Content-Length, unlike the chunked route.
        s.Get("/declared-too-big", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                kMaxFetchedText + 1, "text/plain",
                [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    body_read_ = true;
                    std::string piece(std::min<std::size_t>(length, 65536), 'z');
                    (void)offset;
                    return sink.write(piece.data(), piece.size());
                });
        });
        // Body and type are read when the request arrives, so one route serves many samples; a
        // case must set both fields before it fetches.
        s.Get("/body", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(next_body_, next_type_);
        });
        srv_.start();
        port_ = std::to_string(srv_.port());
    }

    // The overrides use libcurl's host:port:address[,address] form and apply to that port alone,
    // so this can be called only after SetUp has filled port_. The names then resolve without any
    // DNS query. The closing false goes with allow_local being left unset; open() sets both to
    // true.
    ProviderHttp guarded() {
        core::NetConfig c;
        c.timeout = 30s;
        c.total_timeout = 20s;
        c.resolve_overrides = {"public.test:" + port_ + ":127.0.0.1",
                               "private.test:" + port_ + ":127.0.0.2,10.1.2.3",
                               "mixed.test:" + port_ + ":127.0.0.2,127.0.0.1"};
        // 127.0.0.1 plays a public address here; 127.0.0.2 and 10.1.2.3 stay private.
        c.public_test_addresses = {"127.0.0.1"};
        return ProviderHttp{core::build_http_client(c), false};
    }

    // Local addresses are allowed both in the client's configuration and in the ProviderHttp flag;
    // the two have to agree for a link to the test server to get through. The total timeout keeps
    // a stuck request from holding up the run.
    ProviderHttp open(std::optional<std::chrono::milliseconds> total = 20s) {
        core::NetConfig c;
        c.total_timeout = total;
        c.allow_local = true;
        return ProviderHttp{core::build_http_client(c), true};
    }

    // The link must parse, because u is dereferenced right after the check. The fixed agent string
    // is what the header test looks for.
    Result<FetchedText, core::ProviderError> fetch(const ProviderHttp& http,
                                                   const std::string& link,
                                                   const RequestHeaders& headers = {}) {
        auto u = url::Url::parse(link);
        EXPECT_TRUE(u) << link;
        return fetch_text(http, *u, headers, "RUROV/test");
    }

    // The name resolves through the overrides in guarded(), so these links are meant for that
    // client.
    std::string pub(std::string_view path) {
        return "http://public.test:" + port_ + std::string(path);
    }

    HttpServer srv_;
    std::string port_;
    // Atomic because the /ok handler increments it on a server thread while the test thread reads
    // it.
    std::atomic<int> hits_{0};
    // Replaced on every /ok request, so it holds the headers of the latest one; read it after the
    // fetch has returned.
    httplib::Headers last_headers_;
    std::atomic<bool> body_read_{false};
    std::string next_body_;
    std::string next_type_ = "text/plain";
};

TEST_F(NetTest, GuardRefusesLocalLinksNamesAndRedirects) {
    auto http = guarded();

    // Both links are recognisably local before any name lookup, and the refusal quotes the parsed
    // link's href() rather than the string passed in.
    for (std::string link : {srv_.url("/ok"), "http://localhost:" + port_ + "/ok"}) {
        auto r = fetch(http, link);
        ASSERT_FALSE(r) << link;
        EXPECT_EQ(r.error(),
                  core::ProviderError::unsupported(
                      "Ссылка ведёт на локальный или внутренний адрес - запрос заблокирован",
                      {"Заблокировано: " + url::Url::parse(link)->href()}));
    }
    // Zero hits shows that the refusal came before the request reached the handler, not after a
    // response.
    EXPECT_EQ(hits_.load(), 0);

    auto named = fetch(http, "http://private.test:" + port_ + "/ok");
    ASSERT_FALSE(named);
    EXPECT_EQ(
        named.error().reason(),
        "Адрес сервера указывает на локальную или внутреннюю сеть - подключение заблокировано");
    // Asserted, not just expected, because the next check indexes steps[0].
    ASSERT_EQ(named.error().diagnostics.steps.size(), 1u);
    EXPECT_NE(
        named.error().diagnostics.steps[0].find("«private.test» указывает на локальный или "
                                                "внутренний адрес - подключение заблокировано"),
        std::string::npos)
        << named.error().diagnostics.steps[0];
    EXPECT_EQ(hits_.load(), 0);

    // One private and one public answer: only the public one is used.
    auto mixed = fetch(http, "http://mixed.test:" + port_ + "/ok");
    ASSERT_TRUE(mixed) << mixed.error().text();
    EXPECT_EQ(hits_.load(), 1);

    auto redirected = fetch(http, pub("/to-local"));
    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error(),
              core::ProviderError::unsupported(
                  "Источник перенаправляет на локальный адрес - переход заблокирован",
                  {"Перенаправление заблокировано: error following redirect for url (" +
                   srv_.url("/ok") + ")"}));
    EXPECT_EQ(hits_.load(), 1);

    // With local addresses allowed the same redirect is followed.
    auto followed = fetch(open(), srv_.url("/to-local"));
    ASSERT_TRUE(followed) << followed.error().text();
    EXPECT_EQ(followed->url.href(), srv_.url("/ok"));
}

TEST_F(NetTest, StatusesBecomeProviderErrors) {
    auto http = open();
    struct Case {
        int status;
        core::ProviderError expected;
    };
    // Builds the diagnostic step expected for a status, such as "GET <address of /status/404> →
    // HTTP 404". Statuses mapped to needs_auth, forbidden or network are expected without it.
    auto steps = [&](int status) {
        return std::vector<std::string>{"GET " + srv_.url("/status/" + std::to_string(status)) +
                                        " → HTTP " + std::to_string(status)};
    };
    const std::string auth =
        "Сервер требует авторизацию - RUROV пока не умеет скачивать с учётом входа на сайт.";
    // The 302 from this route has no Location, so there is nowhere to go and it is reported like
    // any other unexpected status. 404 and 410 share one wording, while 503 counts as a network
    // failure.
    const Case cases[] = {
        {401, core::ProviderError::needs_auth(auth)},
        {403, core::ProviderError::forbidden(403)},
        {404, core::ProviderError::unsupported("Файл не найден (HTTP 404)", steps(404))},
        {410, core::ProviderError::unsupported("Файл не найден (HTTP 410)", steps(410))},
        {302, core::ProviderError::unsupported("Неожиданный ответ сервера (HTTP 302)", steps(302))},
        {304, core::ProviderError::unsupported("Неожиданный ответ сервера (HTTP 304)", steps(304))},
        {400, core::ProviderError::unsupported("Неожиданный ответ сервера (HTTP 400)", steps(400))},
        {418, core::ProviderError::unsupported("Неожиданный ответ сервера (HTTP 418)", steps(418))},
        {503, core::ProviderError::network("Сервер ответил ошибкой HTTP 503")},
    };
    for (const auto& c : cases) {
        auto r = fetch(http, srv_.url("/status/" + std::to_string(c.status)));
        ASSERT_FALSE(r) << c.status;
        EXPECT_EQ(r.error(), c.expected) << c.status;
    }
    // Success is not limited to 200: a 204 passes too.
    auto ok = fetch(http, srv_.url("/status/204"));
    EXPECT_TRUE(ok);
}

// Pins the redirect limit from both sides: /chain/9 needs nine redirects and succeeds, /chain/10
// needs a tenth and fails. The reported url is that of the last hop, not the link asked for.
TEST_F(NetTest, NineRedirectsAreFollowedTheTenthIsRefused) {
    auto http = open();
    auto nine = fetch(http, srv_.url("/chain/9"));
    ASSERT_TRUE(nine) << nine.error().text();
    EXPECT_EQ(nine->text, "end of chain");
    EXPECT_EQ(nine->url.href(), srv_.url("/chain/0"));
    auto ten = fetch(http, srv_.url("/chain/10"));
    ASSERT_FALSE(ten);
    EXPECT_EQ(ten.error(), core::ProviderError::network("Слишком много перенаправлений"));
}

TEST_F(NetTest, SizeBound) {
    auto http = open();
    const auto too_big = core::ProviderError::parse("Манифест слишком большой (больше 10 МБ)");
    // Exactly kMaxFetchedText bytes are still accepted. The body is plain ASCII, so decoding keeps
    // its length and the text size can be compared with the byte count.
    auto exact = fetch(http, srv_.url("/chunked/" + std::to_string(kMaxFetchedText)));
    ASSERT_TRUE(exact) << exact.error().text();
    EXPECT_EQ(exact->text.size(), kMaxFetchedText);

    // One byte more is refused although no length was announced, so the limit is also enforced
    // while the body streams in.
    auto streamed = fetch(http, srv_.url("/chunked/" + std::to_string(kMaxFetchedText + 1)));
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error(), too_big);

    auto declared = fetch(http, srv_.url("/declared-too-big"));
    ASSERT_FALSE(declared);
    EXPECT_EQ(declared.error(), too_big);
}

TEST_F(NetTest, BodyDecodingAndContentType) {
    auto http = open();
    struct Case {
        std::string body;
        std::string text;
    };
    // U+FFFD, the replacement character, in UTF-8.
    const std::string fffd = "\xEF\xBF\xBD";
    // One leading byte order mark is dropped and a second one stays in the text. The truncated
    // sample is split into two literals because \x98 followed directly by b would be read as one
    // longer hex escape. In the surrogate sample ED cannot be followed by A0, so its three bytes
    // give three replacements.
    const Case cases[] = {
        {"\xEF\xBB\xBF", ""},
        {"\xEF\xBB\xBF\xEF\xBB\xBF#EXTM3U", "\xEF\xBB\xBF#EXTM3U"},
        {"a\xF0\x9F\x98"
         "b",
         "a" + fffd + "b"},                           // a truncated sequence is one replacement
        {"\xC0\xAF", fffd + fffd},                    // never-valid lead bytes each
        {"\xED\xA0\x80x", fffd + fffd + fffd + "x"},  // a surrogate is not UTF-8
        {"\xD0\xBF\xD1\x80\xD0\xB8", "\xD0\xBF\xD1\x80\xD0\xB8"},
    };
    for (const auto& c : cases) {
        next_body_ = c.body;
        auto r = fetch(http, srv_.url("/body"));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->text, c.text);
        EXPECT_EQ(r->content_type, "text/plain");
    }
    // The parameter holds the non-ASCII bytes C3 A9. Such a type is reported as absent, and the
    // fetch itself still succeeds.
    next_type_ = "text/plain; name=\xC3\xA9";
    auto r = fetch(http, srv_.url("/body"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->content_type);
}

TEST_F(NetTest, SendsUserAgentThenHeadersInOrder) {
    // X-A is given twice with another header in between: both values must arrive, in the order
    // given, neither merged nor overwritten.
    auto r = fetch(open(), srv_.url("/ok"),
                   {{"X-A", "1"}, {"Referer", "https://page.example/"}, {"X-A", "2"}});
    ASSERT_TRUE(r) << r.error().text();
    auto range = last_headers_.equal_range("X-A");
    std::vector<std::string> xa;
    for (auto it = range.first; it != range.second; ++it)
        xa.push_back(it->second);
    EXPECT_EQ(xa, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(last_headers_.find("User-Agent")->second, "RUROV/test");
    EXPECT_EQ(last_headers_.find("Referer")->second, "https://page.example/");

    // A space is not allowed in a header name, so the request cannot be built; this surfaces as an
    // error of kind network and not as a crash or a silently dropped header.
    auto bad = fetch(open(), srv_.url("/ok"), {{"Bad Name", "1"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, core::ProviderErrorKind::network);
    EXPECT_TRUE(bad.error().message().starts_with("Ошибка соединения: ")) << bad.error().message();
}

TEST(NetTimeout, SilentServerEndsWithTheTotalTimeout) {
    testing::SilentServer silent;
    core::NetConfig c;
    c.total_timeout = 400ms;
    c.allow_local = true;
    ProviderHttp http{core::build_http_client(c), true};
    // Run on a second thread so that the wait has a bound of its own: 30 s against a timeout of
    // 400 ms. The async policy matters, because a deferred task would make wait_for return
    // deferred instead of ready.
    auto fut = std::async(std::launch::async, [&] {
        return fetch_text(http, *url::Url::parse(silent.url("/")), {}, "RUROV/test");
    });
    ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), core::ProviderError::network("Сервер не ответил вовремя"));
}

TEST(NetMapping, TransportFailuresByKind) {
    http::Error connect;
    connect.kind = http::ErrorKind::connect;
    connect.connecting = true;
    connect.text = "error sending request for url (https://x.example/)";
    connect.causes = {"error trying to connect", "Connection refused"};
    EXPECT_EQ(map_transport_error(connect),
              core::ProviderError::network("Не удалось подключиться к серверу"));

    // Copies the connect error and changes only its causes, as the TLS case below does, so the
    // differing messages can come from nothing but the cause texts.
    http::Error dns = connect;
    dns.causes = {"error trying to connect", "dns error: failed to lookup address: x"};
    EXPECT_EQ(map_transport_error(dns).message(),
              "Не удалось найти сервер - проверьте адрес и подключение к интернету");

    http::Error tls = connect;
    tls.causes = {"error trying to connect",
                  "tls certificate verification failed: self-signed certificate"};
    EXPECT_EQ(map_transport_error(tls).message(),
              "Не удалось установить защищённое соединение (ошибка сертификата)");

    // A transfer broken off after connecting. The message names just the host, x.example, taken
    // from url; the path video.mp4 does not appear in it.
    http::Error body;
    body.kind = http::ErrorKind::other;
    body.text = "error decoding response body";
    body.causes = {"Failure when receiving data from the peer"};
    body.url = "https://x.example/video.mp4";
    body.code = CURLE_RECV_ERROR;
    EXPECT_EQ(map_transport_error(body).message(),
              "Ошибка соединения: связь с сервером x.example прервалась");

    // The chain is the text followed by its causes, joined with ": "; the url and the code are not
    // added.
    EXPECT_EQ(error_chain_text(body),
              "error decoding response body: Failure when receiving data from the peer");
}

}  // namespace
}  // namespace rurov::providers
