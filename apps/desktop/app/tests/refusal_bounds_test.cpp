// What the page and the extension are answered when an analysis is refused
// stays small, whatever the length of the link or of the source's answer.

#include <gtest/gtest.h>

#include <string>

#include "app_fixture.hpp"
#include "rurov/app/bridge_handler.hpp"
#include "rurov/testing/http_server.hpp"
#include "rurov/testing/outside_values.hpp"
#include "rurov/testing/scoped_env.hpp"

namespace rurov::app::test {
namespace {

namespace msg = protocol::msg;

// The most bytes of an answered refusal: its texts, their marks and keys.
constexpr std::size_t kMostBytes = 2500;

// A link of a million characters whose scheme is all of it but ":x".
const std::string kHugeScheme = std::string(1'000'000, 'a') + ":x";

TEST(AnalysisRefusals, AreAnsweredSmall) {
    const rurov::testing::ScopedEnv allow("RUROV_ALLOW_LOCAL", "1");
    rurov::testing::HttpServer server;
    const std::string manifest = rurov::testing::manifest_with_a_huge_offset();
    server.server().Get("/a.mpd", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(manifest, "application/dash+xml");
    });
    server.start();
    AppFixture app;

    json::Value scheme = json::Value::object();
    scheme.set("input", kHugeScheme);
    json::Value page = json::Value::object();
    page.set("url", kHugeScheme);
    page.set("pageUrl", "https://a.example/");
    json::Value dash = json::Value::object();
    dash.set("input", server.url("/a.mpd"));
    const struct {
        std::string_view command;
        json::Value args;
    } rows[] = {
        {"analyze_url", scheme},
        {"analyze_page", page},
        {"analyze_url", dash},
    };
    for (const auto& row : rows) {
        const CommandReply reply = app.call(row.command, row.args);
        EXPECT_FALSE(reply.ok) << row.command;
        EXPECT_LE(reply.json.size(), kMostBytes)
            << row.command << ": " << reply.json.substr(0, 300);
        EXPECT_EQ(reply.json.find(rurov::testing::kOverride), std::string::npos) << row.command;
    }

    AppBridgeHandler handler(app.state, app.shell);
    for (const std::string& link : {kHugeScheme, server.url("/a.mpd")}) {
        const auto refused = handler.handle(msg::Analyze{link, {}, {}}, {});
        const auto* e = std::get_if<msg::Error>(&refused);
        ASSERT_NE(e, nullptr);
        EXPECT_LE(e->message.size(), kMostBytes) << e->message.substr(0, 300);
    }
}

}  // namespace
}  // namespace rurov::app::test
