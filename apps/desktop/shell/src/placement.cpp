/*
 * Works in doubles up to the last step, so scaled sizes keep their fractions, and turns only the
 * final corner into 32-bit integers.
 */
#include "placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace rurov::shell {

namespace {

std::int32_t to_i32(double v) {
    const double r = std::round(v);  // halves away from zero
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(r))
        return 0;
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
}

}  // namespace

Point place_mini(const WorkArea& area, double ax, double ay) {
    const double s = area.scale;
    const double w_panel = kMiniWidth * s;
    const double h_panel = kMiniHeight * s;
    const double m = kMiniMargin * s;
    const double x0 = area.x;
    const double y0 = area.y;
    const double w = area.width;
    const double h = area.height;

    const double left = x0 + m;
    // With x0 0, width 1920 and scale 1, left is 6 and right is 1920 - 388 - 6 = 1526; an anchor
    // at 1900 asks for 1706 and gets 1526.
    const double right = std::max(x0 + w - w_panel - m, left);
    const double x = std::min(std::max(ax - w_panel / 2, left), right);
    const double y = ay < y0 + h / 2 ? y0 + m : y0 + h - h_panel - m;
    return {to_i32(x), to_i32(y)};
}

Rect to_physical(Rect r, bool logical, double scale) {
    if (!logical)
        return r;
    return {r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

}  // namespace rurov::shell
