// What the page and the extension are answered when an analysis is refused
// stays small, whatever the length of the link or of the source's answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// A link of a million characters whose scheme is all of it but ":x". With
// no "://" it reads as a host "aaa…" with the port "x": no link at all.
const std::string kHugeScheme = std::string(1'000'000, 'a') + ":x";

// The text under `key` in the "error" object of a refusal's reply; empty
// when the reply has none.
std::string error_text(const CommandReply& reply, std::string_view key) {
    const auto value = json::parse(reply.json);
    if (!value)
        return {};
    const json::Value* error = value->find("error");
    const json::Value* text = error ? error->find(key) : nullptr;
    const std::string* s = text ? text->as_string() : nullptr;
    return s ? *s : std::string();
}

// A link whose scheme is a million characters: refused for its scheme,
// which the refusal shows cut.
const std::string kHugeRealScheme = std::string(1'000'000, 'a') + "://x.example/";

// The words of the refusal of the huge-scheme link.
constexpr std::string_view kNoLink = "Это не похоже на ссылку";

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
    json::Value real_scheme = json::Value::object();
    real_scheme.set("input", kHugeRealScheme);
    json::Value dash = json::Value::object();
    dash.set("input", server.url("/a.mpd"));
    // `key` names the field of the reply's error that must hold every one of `shows`.
    const struct {
        std::string_view command;
        json::Value args;
        std::string_view key;
        std::vector<std::string_view> shows;
    } rows[] = {
        {"analyze_url", scheme, "reason", {"invalid"}},
        {"analyze_page", page, "reason", {"invalid"}},
        {"analyze_url", real_scheme, "reason", {"unsupportedScheme"}},
        {"analyze_url", real_scheme, "detail", {"aaaa…"}},
        {"analyze_url",
         dash,
         "message",
         {"presentationTimeOffset", rurov::testing::kOverrideShown}},
    };
    for (const auto& row : rows) {
        const CommandReply reply = app.call(row.command, row.args);
        EXPECT_FALSE(reply.ok) << row.command;
        EXPECT_LE(reply.json.size(), kMostBytes)
            << row.command << ": " << reply.json.substr(0, 300);
        EXPECT_EQ(reply.json.find(rurov::testing::kOverride), std::string::npos) << row.command;
        const std::string text = error_text(reply, row.key);
        ASSERT_FALSE(text.empty()) << row.command << ": " << reply.json.substr(0, 300);
        for (const std::string_view shown : row.shows)
            EXPECT_NE(text.find(shown), std::string::npos)
                << row.command << " lacks " << shown << ": " << text.substr(0, 300);
    }

    AppBridgeHandler handler(app.state, app.shell);
    const struct {
        std::string link;
        std::vector<std::string_view> shows;
    } links[] = {
        {kHugeScheme, {kNoLink}},
        {kHugeRealScheme, {"aaaa…» не поддерживается"}},
        {server.url("/a.mpd"), {"presentationTimeOffset", rurov::testing::kOverrideShown}},
    };
    for (const auto& [link, shows] : links) {
        const auto refused = handler.handle(msg::Analyze{link, {}, {}}, {});
        const auto* e = std::get_if<msg::Error>(&refused);
        ASSERT_NE(e, nullptr);
        EXPECT_LE(e->message.size(), kMostBytes) << e->message.substr(0, 300);
        for (const std::string_view shown : shows)
            EXPECT_NE(e->message.find(shown), std::string::npos)
                << "lacks " << shown << ": " << e->message.substr(0, 300);
        EXPECT_EQ(e->message.find(rurov::testing::kOverride), std::string::npos)
            << e->message.substr(0, 300);
    }
}

}  // namespace
}  // namespace rurov::app::test
