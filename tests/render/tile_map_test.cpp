// The page layer's tile map: which tiles of the uploaded frame hold anything, kept from whole
// uploads and from dirty rectangles, as the compositor reads it to blend only those.

#include "render/texture/tile_map.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace render::gl {
void PrintTo(const Rect& r, std::ostream* out) {
    *out << "{" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << "}";
}
}  // namespace render::gl

namespace {

using render::gl::Rect;
using render::gl::TileMap;

static_assert(TileMap::TILE == 32, "the cases below are laid out on 32-pixel tiles");

// Premultiplied BGRA pixels as they lie in memory.
constexpr std::uint32_t CLEAR = 0;
constexpr std::uint32_t OPAQUE = 0xff2040ffu;
// Colour without alpha: premultiplied, it still adds to what is under it.
constexpr std::uint32_t GLOW = 0x00000020u;
constexpr std::int32_t MAX = std::numeric_limits<std::int32_t>::max();

struct Fill {
    Rect area;
    std::uint32_t pixel;
};

struct Step {
    std::int32_t width, height;  // a size unlike the last step's starts from a cleared frame
    std::vector<Fill> fills;     // painted into the frame first
    std::vector<Rect> rects;     // what was uploaded; none: the whole frame
    std::vector<Rect> covered;
    bool known = true;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// A 100 × 70 frame has tile columns at 0, 32, 64 and 96 and rows at 0, 32 and 64.
const Case CASES[] = {
    {"a transparent frame covers nothing", {{100, 70, {}, {}, {}}}},
    {"one pixel covers its tile", {{100, 70, {{{40, 5, 1, 1}, OPAQUE}}, {}, {{32, 0, 32, 32}}}}},
    {"colour without alpha counts", {{100, 70, {{{40, 5, 1, 1}, GLOW}}, {}, {{32, 0, 32, 32}}}}},
    {"tiles at the far edges are cut at the frame",
     {{100, 70, {{{99, 69, 1, 1}, OPAQUE}}, {}, {{96, 64, 4, 6}}}}},
    {"a bar across the bottom is one rectangle",
     {{100, 70, {{{0, 50, 100, 20}, OPAQUE}}, {}, {{0, 32, 100, 38}}}}},
    {"runs over other columns stay apart and do not overlap",
     {{100,
       70,
       {{{0, 0, 1, 1}, OPAQUE}, {{40, 0, 1, 1}, OPAQUE}, {{0, 40, 1, 1}, OPAQUE}},
       {},
       {{0, 0, 64, 32}, {0, 32, 32, 32}}}}},
    {"a dirty rectangle scans its tiles whole",
     {{100, 70, {{{5, 5, 1, 1}, OPAQUE}}, {}, {{0, 0, 32, 32}}},
      {100, 70, {}, {{20, 20, 2, 2}}, {{0, 0, 32, 32}}}}},
    {"a cleared tile drops out; what was not uploaded is not seen",
     {{100,
       70,
       {{{5, 5, 1, 1}, OPAQUE}, {{70, 5, 1, 1}, OPAQUE}},
       {},
       {{0, 0, 32, 32}, {64, 0, 32, 32}}},
      {100,
       70,
       {{{5, 5, 1, 1}, CLEAR}, {{40, 40, 1, 1}, OPAQUE}},
       {{5, 5, 1, 1}},
       {{64, 0, 32, 32}}}}},
    {"rectangles are clipped as the upload clips them",
     {{100, 70, {}, {}, {}},
      // A negative x starts at 0 with its width unchanged.
      {100, 70, {{{3, 0, 1, 1}, OPAQUE}}, {{-10, 0, 5, 5}}, {{0, 0, 32, 32}}},
      {100,
       70,
       {{{99, 69, 1, 1}, OPAQUE}},
       {{200, 0, 5, 5}, {96, 64, MAX, MAX}},
       {{0, 0, 32, 32}, {96, 64, 4, 6}}},
      {100,
       70,
       {{{50, 50, 1, 1}, OPAQUE}},
       {{0, 70, 100, 5}, {100, 0, 5, 70}},
       {{0, 0, 32, 32}, {96, 64, 4, 6}}}}},
    {"a new size is scanned whole",
     {{100, 70, {{{5, 5, 1, 1}, OPAQUE}}, {}, {{0, 0, 32, 32}}},
      {64, 64, {{{40, 40, 1, 1}, OPAQUE}}, {}, {{32, 32, 32, 32}}}}},
    // Only a whole frame tells what the rest of the texture holds.
    {"a part of another size leaves the map unknown",
     {{100, 70, {{{5, 5, 1, 1}, OPAQUE}}, {}, {{0, 0, 32, 32}}},
      {64, 64, {{{40, 40, 1, 1}, OPAQUE}}, {{40, 40, 1, 1}}, {}, false},
      {64, 64, {}, {{0, 0, 1, 1}}, {}, false},
      {64, 64, {}, {}, {{32, 32, 32, 32}}}}},
};

class TileMapCases : public ::testing::TestWithParam<Case> {};

TEST_P(TileMapCases, CoveredTilesFollowTheUploads) {
    TileMap map;
    std::vector<std::uint8_t> frame;
    std::int32_t width = 0, height = 0;
    int index = 0;
    for (const Step& step : GetParam().steps) {
        if (step.width != width || step.height != height) {
            width = step.width;
            height = step.height;
            frame.assign(std::size_t(width) * std::size_t(height) * 4, 0);
        }
        for (const Fill& fill : step.fills) {
            for (std::int32_t y = fill.area.y; y < fill.area.y + fill.area.height; ++y) {
                for (std::int32_t x = fill.area.x; x < fill.area.x + fill.area.width; ++x) {
                    std::memcpy(frame.data() + (std::size_t(y) * std::size_t(width) + x) * 4,
                                &fill.pixel, 4);
                }
            }
        }
        map.update(frame, width, height, step.rects);
        EXPECT_EQ(map.known(), step.known) << "step " << index;
        EXPECT_EQ(map.covered(), step.covered) << "step " << index;
        ++index;
    }
}

INSTANTIATE_TEST_SUITE_P(Updates, TileMapCases, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

TEST(TileMap, UnusableFramesAndForgettingLeaveItUnknown) {
    TileMap map;
    EXPECT_FALSE(map.known());
    std::vector<std::uint8_t> frame(64 * 64 * 4, 0xff);
    map.update(frame, 64, 64, {});
    ASSERT_TRUE(map.known());
    EXPECT_EQ(map.covered(), (std::vector<Rect>{{0, 0, 64, 64}}));

    // Shorter than its size claims, no size: nothing can be said of what the texture holds.
    const struct {
        std::size_t bytes;
        std::int32_t width, height;
    } unusable[] = {{64 * 64 * 4 - 1, 64, 64}, {0, 0, 64}, {0, 64, 0}, {16, -2, -2}};
    for (const auto& u : unusable) {
        map.update(frame, 64, 64, {});
        map.update(std::span(frame).first(u.bytes), u.width, u.height, {});
        EXPECT_FALSE(map.known()) << u.width << "x" << u.height;
        EXPECT_TRUE(map.covered().empty());
    }

    // Forgotten (an accelerated frame went into the texture), dirty rectangles alone cannot tell
    // the rest of it.
    map.update(frame, 64, 64, {});
    map.forget();
    EXPECT_FALSE(map.known());
    EXPECT_TRUE(map.covered().empty());
    map.update(frame, 64, 64, std::vector<Rect>{{0, 0, 1, 1}});
    EXPECT_FALSE(map.known());
    map.update(frame, 64, 64, {});
    EXPECT_EQ(map.covered(), (std::vector<Rect>{{0, 0, 64, 64}}));
}

}  // namespace
