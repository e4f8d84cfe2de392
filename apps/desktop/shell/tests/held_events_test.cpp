#include "held_events.hpp"

#include <gtest/gtest.h>

namespace rurov::shell {
namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

// What a hidden panel gets as it shows again: the latest of each task and
// the latest progress, in the order they came, removals side by side as one
// list, so a history cleared meanwhile costs the page one event.
TEST(HeldEvents, KeepTheLatestOfEachTaskInOrderWithRemovalsAsOneList) {
    HeldEvents held;
    EXPECT_TRUE(held.hold("downloads://changed", R"({"id":"a","status":"queued"})"));
    EXPECT_TRUE(held.hold("downloads://progress", R"([{"id":"a"}])"));
    EXPECT_TRUE(held.hold("downloads://removed-many", R"(["b","c","d"])"));
    EXPECT_TRUE(held.hold("downloads://removed", R"("e")"));
    // A task added again after its removal: only the change is kept.
    EXPECT_TRUE(held.hold("downloads://changed", R"({"id":"c","status":"queued"})"));
    EXPECT_TRUE(held.hold("downloads://changed", R"({"id":"a","status":"completed"})"));
    EXPECT_TRUE(held.hold("downloads://removed", R"("f")"));
    EXPECT_TRUE(held.hold("downloads://progress", R"([])"));
    // Not task events, or not readable as one: they go at once.
    EXPECT_FALSE(held.hold("mini://pinned", R"({"pinned":true})"));
    EXPECT_FALSE(held.hold("downloads://removed-many", R"("g")"));
    EXPECT_FALSE(held.hold("downloads://changed", R"({"status":"queued"})"));

    EXPECT_EQ(held.release(), (Events{
                                  {"downloads://removed-many", R"(["b","d","e"])"},
                                  {"downloads://changed", R"({"id":"c","status":"queued"})"},
                                  {"downloads://changed", R"({"id":"a","status":"completed"})"},
                                  {"downloads://removed", R"("f")"},
                                  {"downloads://progress", R"([])"},
                              }));
    EXPECT_TRUE(held.release().empty());
}

}  // namespace
}  // namespace rurov::shell
