// The video rectangle's maths: device pixels of the surface, the logical rectangle the presenter
// places, and the flip switch. The page's numbers may be anything.
#include <gtest/gtest.h>

#include <limits>

#include "render/linux/video.h"

namespace {

using render::gl::Rect;
using render::linux::device_rect;
using render::linux::logical_rect;

// An empty optional becomes "none" and a rectangle becomes "x,y widthxheight", so one string
// comparison covers both whether there is a rectangle and its four numbers.
std::string show(const std::optional<Rect>& r) {
    if (!r) return "none";
    return std::to_string(r->x) + "," + std::to_string(r->y) + " " + std::to_string(r->width) +
           "x" + std::to_string(r->height);
}

// The edges are rounded before the scale is applied, and the size is their difference: 10.4 and
// 110.6 round to 10 and 111, scale by 2 to 20 and 222, and give a width of 202, where rounding
// 100.2 by itself would give 200.
TEST(VideoRect, RoundsScalesAndCutsToTheSurface) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double big = 1e300;
    struct Case {
        mpv::MpvRect rect;
        std::int32_t w, h, scale;
        std::string expected;
    };
    // A negative origin moves to 0 without shortening the size, so x -50 with width 200 stays 200
    // wide. The far edge is cut: 1800 + 500 stops at 1920, leaving 120.
    const Case cases[] = {
        {{10.4, 20.5, 100.2, 50.0}, 1920, 1080, 2, "20,42 202x100"},
        {{0, 0, 0.3, 10}, 1920, 1080, 1, "none"},
        {{-50, 0, 200, 100}, 1920, 1080, 1, "0,0 200x100"},
        {{1920, 0, 100, 100}, 1920, 1080, 1, "none"},
        {{0, 1080, 100, 100}, 1920, 1080, 1, "none"},
        {{720, 450, 720, 450}, 1440, 900, 1, "720,450 720x450"},
        {{1800, 1000, 500, 500}, 1920, 1080, 1, "1800,1000 120x80"},
        {{0, 0, -10, 10}, 1920, 1080, 1, "none"},
        // Overflowing sums and products saturate instead of wrapping into a small rectangle.
        {{0, 0, 4294967296.0, 100}, 1920, 1080, 1, "0,0 1920x100"},
        {{-big, -big, inf, inf}, 1920, 1080, 3, "0,0 1920x1080"},
        {{2147483000.0, 0, 2147483000.0, 10}, 1920, 1080, 4, "none"},
        {{-2147483000.0, 0, 2147483000.0 + 100, 10}, 1920, 1080, 1000, "0,0 1920x1080"},
        {{std::nan(""), 0, 100, 100}, 1920, 1080, 1, "none"},  // x + width is NaN too
        {{0, 0, std::nan(""), 100}, 1920, 1080, 1, "none"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(show(device_rect(c.rect, c.w, c.h, c.scale)), c.expected)
            << c.rect.x << " " << c.rect.y << " " << c.rect.width << " " << c.rect.height;
    }
}

// Unlike device_rect, an empty or negative size still gives 1x1. Halves round away from zero: y
// -2.5 becomes -3 and the bottom 47.5 becomes 48, hence height 51.
TEST(VideoRect, TheLogicalRectangleIsAtLeastOnePixel) {
    struct Case {
        mpv::MpvRect rect;
        std::string expected;
    };
    const Case cases[] = {
        {{0, 0, 0.3, 10}, "0,0 1x10"},
        {{10.5, -2.5, 100, 50}, "11,-3 100x51"},
        {{-1e12, 0, 2e12, 5}, "-2147483648,0 2147483647x5"},
        {{0, 0, -5, -5}, "0,0 1x1"},
    };
    for (const Case& c : cases) EXPECT_EQ(show(logical_rect(c.rect)), c.expected);
}

// The text is compared as it stands, without trimming or folding case, so " 0" and "FALSE" leave
// the flip on.
TEST(VideoRect, TheFlipIsOnUnlessExactlyZeroOrFalse) {
    EXPECT_EQ(render::linux::flip_of(std::nullopt), 1);
    EXPECT_EQ(render::linux::flip_of("0"), 0);
    EXPECT_EQ(render::linux::flip_of("false"), 0);
    for (const char* on : {"1", "FALSE", "False", "", "no", " 0"}) {
        EXPECT_EQ(render::linux::flip_of(on), 1) << on;
    }
}

}  // namespace
