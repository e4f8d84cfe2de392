/*
 * Checks that a poster is fetched over HTTP and handed to the page as a base64 data address, or
 * refused with a text that gives the reason. A local server offers good pictures, oversized bodies
 * and content that is no picture, and counts what it was asked for and what it gave out. The tests
 * call fetch_poster directly with a client that may or may not reach local addresses, while the
 * rule about https is tested through the command.
 */
#include "rurov/app/poster.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "app_fixture.hpp"
#include "rurov/testing/http_server.hpp"

namespace rurov::app::test {
namespace {

// Only the signature at the start is real PNG; the rest is plain text. The picture type is thus
// decided by the first bytes, without decoding the image.
const std::string kPngBytes = std::string("\x89PNG\r\n\x1A\n", 8) + "rest of a picture";

// Posters of every kind a site might serve, on 127.0.0.1; counts requests
// and the body bytes it managed to hand out.
struct PosterServer {
    rurov::testing::HttpServer http;
    // Both counters are written on the server's threads and read by the test, hence atomic.
    std::atomic<int> requests{0};
    std::atomic<std::size_t> streamed{0};

    PosterServer() {
        auto& s = http.server();
        // Runs before routing, so it counts each request, whether or not a route matches.
        // Unhandled lets the normal routes go on to answer.
        s.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
            ++requests;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        s.Get("/p.png", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(kPngBytes, "image/png");
        });
        // Named by its bytes: the data address says GIF whatever the server declared.
        s.Get("/p.gif", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(std::string("GIF89a") + "pixels", "image/jpeg");
        });
        // set_content declares the length, here 6 MiB, which is over the bound.
        s.Get("/big.jpg", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(std::string(6 * 1024 * 1024, '\xFF'), "image/jpeg");
        });
        // No declared length: the bound must stop the transfer itself.
        s.Get("/endless.jpg", [this](const httplib::Request&, httplib::Response& r) {
            r.set_chunked_content_provider("image/jpeg",
                                           [this](std::size_t, httplib::DataSink& sink) {
                                               const std::string piece(64 * 1024, '\xFF');
                                               // Ends the stream at about 64 MiB if the client
                                               // never hangs up, so a broken bound shows as a
                                               // failed test and not as an endless one.
                                               if (streamed.load() > 64 * 1024 * 1024)
                                                   return false;
                                               streamed += piece.size();
                                               return sink.write(piece.data(), piece.size());
                                           });
        });
        s.Get("/page.jpg", [](const httplib::Request&, httplib::Response& r) {
            r.set_content("<html><body>not a picture</body></html>", "text/html");
        });
        // The declared type begins with image/, yet the poster is refused as not being a picture.
        s.Get("/script.svg", [](const httplib::Request&, httplib::Response& r) {
            r.set_content("<svg xmlns='http://www.w3.org/2000/svg'><script>1</script></svg>",
                          "image/svg+xml");
        });
        s.Get("/gone.png", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
        http.start();
    }
    url::Url url(std::string_view path) const { return *url::Url::parse(http.url(path)); }
};

core::HttpClient client(bool allow_local) {
    core::NetConfig net;
    net.allow_local = allow_local;
    return core::build_http_client(net);
}

TEST(Poster, OnlyImagesWithinTheBoundComeBackAsDataAddresses) {
    PosterServer server;
    const auto local = client(true);
    struct Case {
        const char* path;
        std::optional<std::string> image;  // the data address, or
        std::string_view refusal;          // a part of the refusal's text
    };
    // A case has either a full data address or a part of the refusal. The GIF body "GIF89apixels"
    // is 12 bytes, which makes 16 base64 characters without padding.
    const Case cases[] = {
        {"/p.png", data_url("image/png", kPngBytes), {}},
        {"/p.gif", "data:image/gif;base64,R0lGODlhcGl4ZWxz", {}},
        {"/big.jpg", std::nullopt, kPosterTooLarge},
        {"/endless.jpg", std::nullopt, kPosterTooLarge},
        {"/page.jpg", std::nullopt, kPosterNotImage},
        {"/script.svg", std::nullopt, kPosterNotImage},
        {"/gone.png", std::nullopt, "Файл не найден (HTTP 404)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = fetch_poster(local, server.url(c.path), true, "RUROV-test");
        if (c.image) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.image);
        } else {
            ASSERT_FALSE(got) << *got;
            EXPECT_NE(got.error().find(c.refusal), std::string::npos) << got.error();
        }
    }
    // The endless poster was let go soon after the bound.
    EXPECT_LT(server.streamed.load(), 32u * 1024 * 1024);
}

TEST(Poster, ALocalAddressIsNeverAsked) {
    PosterServer server;
    // The same picture is accepted in the test above, so only the address can be the reason for
    // the refusal. A request count of zero shows that the refusal came before anything was sent.
    auto got = fetch_poster(client(false), server.url("/p.png"), false, "RUROV-test");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("локальн"), std::string::npos) << got.error();
    EXPECT_EQ(server.requests.load(), 0);
}

TEST(Poster, DataAddressesAreBase64OfTheBytes) {
    // Shows each padding case: one byte left over gives two equal signs, two bytes give one, three
    // give none. The last line produces a slash, so the standard base64 alphabet is used and not
    // the URL variant.
    EXPECT_EQ(data_url("image/png", ""), "data:image/png;base64,");
    EXPECT_EQ(data_url("image/png", "f"), "data:image/png;base64,Zg==");
    EXPECT_EQ(data_url("image/png", "fo"), "data:image/png;base64,Zm8=");
    EXPECT_EQ(data_url("image/png", "foo"), "data:image/png;base64,Zm9v");
    EXPECT_EQ(data_url("image/png", std::string("\xFF\xD8\xFF", 3)), "data:image/png;base64,/9j/");
}

TEST(Poster, TheCommandTakesOnlyHttpsAddresses) {
    AppFixture app;
    // Plain http, other schemes and text that is no address at all get the same refusal, so the
    // page has a single message to expect.
    for (const char* link : {"http://cdn.example/p.jpg", "file:///etc/passwd",
                             "data:image/png;base64,", "javascript:alert(1)", "not a link"}) {
        SCOPED_TRACE(link);
        json::Value args = json::Value::object();
        args.set("url", json::Value(std::string(link)));
        EXPECT_EQ(app.call("fetch_poster", std::move(args)),
                  CommandReply::reject_message(kPosterNotHttps));
    }
}

}  // namespace
}  // namespace rurov::app::test
