#include "placement.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace rurov::shell {
namespace {

TEST(MiniPlacement, Cases) {
    struct Case {
        WorkArea area;
        double ax, ay;
        Point expected;
    };
    const Case cases[] = {
        // bottom-right corner anchor at scale 1 and 1.5
        {{0, 0, 1920, 1040, 1.0}, 1920, 1040, {1526, 514}},
        {{0, 0, 2560, 1400, 1.5}, 2560, 1400, {1969, 611}},
        // centred on an anchor in the upper half
        {{0, 0, 1920, 1040, 1.0}, 1000, 10, {806, 6}},
        // exactly at the middle counts as the lower half
        {{0, 0, 1920, 1040, 1.0}, 1000, 520, {806, 514}},
        // a work area too narrow for the panel: the left bound wins
        {{0, 0, 300, 1040, 1.0}, 10, 1000, {6, 514}},
        {{0, 0, 300, 1040, 1.0}, 290, 1000, {6, 514}},
        // an anchor near the left edge is kept inside
        {{0, 0, 1920, 1040, 1.0}, 5, 1000, {6, 514}},
        // a second monitor to the left, with a negative origin
        {{-1920, 0, 1920, 1080, 1.0}, -100, 1070, {-394, 554}},
        // a work area below a top panel
        {{0, 32, 1920, 1048, 1.0}, 960, 40, {766, 38}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(place_mini(c.area, c.ax, c.ay), c.expected)
            << "area " << c.area.x << "," << c.area.y << " " << c.area.width << "x" << c.area.height
            << " @" << c.area.scale << " anchor " << c.ax << "," << c.ay;
    }
}

TEST(MiniPlacement, HalvesRoundAwayFromZeroAndHugeValuesSaturate) {
    // x = 1000.5 - 194 = 806.5 → 807
    EXPECT_EQ(place_mini({0, 0, 1920, 1040, 1.0}, 1000.5, 10).x, 807);
    // x = -1000.5 + ... negative half: ax - 194 = -806.5 → -807 (left bound far away)
    EXPECT_EQ(place_mini({-5000, 0, 10000, 1040, 1.0}, -612.5, 10).x, -807);
    const Point p = place_mini({0, 0, 4000000000u, 4000000000u, 1.0}, 1e12, 1e12);
    EXPECT_EQ(p.x, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(p.y, std::numeric_limits<std::int32_t>::max());
}

TEST(MiniPlacement, TrayRectangleToPhysicalPixels) {
    const Rect logical = to_physical({10, 20, 24, 24}, true, 2.0);
    EXPECT_EQ(logical.x, 20);
    EXPECT_EQ(logical.y, 40);
    EXPECT_EQ(logical.width, 48);
    const Rect physical = to_physical({10, 20, 24, 24}, false, 2.0);
    EXPECT_EQ(physical.x, 10);
    EXPECT_EQ(physical.width, 24);
}

}  // namespace
}  // namespace rurov::shell
