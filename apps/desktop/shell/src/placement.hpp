#pragma once

// Where the mini downloads panel goes on screen. Pure arithmetic over
// physical pixels, so that it can be checked without a display.

#include <cstdint>

namespace rurov::shell {

// A monitor's work area in physical pixels and its scale factor.
struct WorkArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale = 1.0;

    bool operator==(const WorkArea&) const = default;
};

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Point&) const = default;
};

// The panel's size in logical pixels and its distance from the work area's edges.
inline constexpr double kMiniWidth = 388;
inline constexpr double kMiniHeight = 520;
inline constexpr double kMiniMargin = 6;

// The panel's top-left corner for an anchor point (ax, ay) in physical pixels:
// centred on the anchor horizontally and kept inside the work area (the left
// bound wins when the area is too narrow); at the top edge when the anchor lies
// in the upper half, else at the bottom edge. Rounded half away from zero and
// saturated to 32 bits.
[[nodiscard]] Point place_mini(const WorkArea& area, double ax, double ay);

// The icon's rectangle turned into physical pixels: a rectangle given in
// logical pixels is multiplied by the scale; one in physical pixels is used as
// it comes. Returns its centre, the anchor of a panel opened from the tray.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};
[[nodiscard]] Rect to_physical(Rect r, bool logical, double scale);

}  // namespace rurov::shell
