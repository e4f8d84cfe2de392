#include "held_replies.hpp"

#include <gtest/gtest.h>

#include "rurov/base/json.hpp"

namespace rurov::shell {
namespace {

constexpr std::string_view kOrigin = "rurov://app/";

// The address a kept reply's message answers with.
std::string address_of(const std::string& answer) {
    auto value = json::parse(answer);
    EXPECT_TRUE(value.has_value()) << answer;
    const json::Value* at = value ? value->find("fetch") : nullptr;
    EXPECT_NE(at, nullptr) << answer;
    return at != nullptr && at->as_string() != nullptr ? *at->as_string() : std::string();
}

std::string path_of(const std::string& address) {
    EXPECT_TRUE(address.starts_with(kOrigin)) << address;
    return "/" + address.substr(kOrigin.size());
}

// A short reply goes in the message itself; one from the bound on is kept
// and fetched once, by the window it answers, whole.
TEST(HeldReplies, ALongReplyIsKeptForItsWindowAndGivenOnce) {
    HeldReplies held;
    const std::string short_reply = R"({"ok":null})";
    EXPECT_EQ(held.hand_over(kOrigin, "main", short_reply), short_reply);
    const std::string just_short(HeldReplies::kFetchedFrom - 1, 'x');
    EXPECT_EQ(held.hand_over(kOrigin, "main", just_short), just_short);
    EXPECT_EQ(held.size(), 0U);

    std::string list = R"({"ok":[)";
    for (int i = 0; i < 20'000; ++i)
        list += (i > 0 ? "," : "") + std::string(R"({"id":"task-)") + std::to_string(i) + "\"}";
    list += "]}";
    ASSERT_GE(list.size(), HeldReplies::kFetchedFrom);
    const std::string first = held.hand_over(kOrigin, "main", list);
    const std::string second = held.hand_over(kOrigin, "mini", list);
    const std::string path = path_of(address_of(first));
    const std::string mini_path = path_of(address_of(second));
    EXPECT_NE(path, mini_path);
    EXPECT_TRUE(path.starts_with("/" + std::string(HeldReplies::kPath))) << path;

    // Not another window's, not an unknown one, not a page file.
    EXPECT_FALSE(held.take("mini", path));
    EXPECT_FALSE(held.take("main", "/.reply/999"));
    EXPECT_FALSE(held.take("main", "/index.html"));
    EXPECT_EQ(held.take("main", path), list);
    EXPECT_FALSE(held.take("main", path));  // given once
    EXPECT_EQ(held.size(), 1U);
}

// A window whose page loads afresh, or goes, leaves nothing kept for it.
TEST(HeldReplies, DropLeavesOtherWindowsReplies) {
    HeldReplies held;
    const std::string reply(HeldReplies::kFetchedFrom, 'x');
    const std::string main_path = path_of(address_of(held.hand_over(kOrigin, "main", reply)));
    (void)held.hand_over(kOrigin, "main", reply);
    const std::string mini_path = path_of(address_of(held.hand_over(kOrigin, "mini", reply)));
    held.drop("main");
    EXPECT_EQ(held.size(), 1U);
    EXPECT_FALSE(held.take("main", main_path));
    EXPECT_EQ(held.take("mini", mini_path), reply);
}

}  // namespace
}  // namespace rurov::shell
