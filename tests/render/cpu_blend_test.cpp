// The CPU blend of the software video path: the exact premultiplied formula on every value, the
// clear and opaque shortcuts wherever they start in a row, and where copies, fills and blends
// land once their rectangles are cut to both images, offset and on rows with padding.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "render/cpu/blend.h"

namespace {

using render::cpu::ConstImage;
using render::cpu::Image;
using render::gl::Rect;

constexpr std::int32_t MAX = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t MIN = std::numeric_limits<std::int32_t>::min();
// Bytes after each row's pixels, which nothing may touch.
constexpr std::ptrdiff_t PADDING = 12;
// Pixels that a test never sets read back as 0xa5a5a5a5, which the copy and fill tests take as the
// sign of an unwritten pixel.
constexpr std::uint8_t SENTINEL = 0xa5;

// An image of 0xAARRGGBB pixels (B G R A in memory) with padded rows.
struct Pixels {
    std::int32_t width, height;
    std::ptrdiff_t stride;
    std::vector<std::uint8_t> bytes;

    // The initialisers run in the order the fields are declared, so stride must stay declared
    // before bytes, whose size uses it. A 10 × 9 image has rows of 10 × 4 + 12 = 52 bytes, 468 in
    // all.
    Pixels(std::int32_t w, std::int32_t h)
        : width(w),
          height(h),
          stride(std::ptrdiff_t(w) * 4 + PADDING),
          bytes(std::size_t(stride) * std::size_t(h), SENTINEL) {}

    // On a little-endian machine the bytes B G R A come out as 0xAARRGGBB. The coordinates are not
    // checked, so they must lie inside the image.
    std::uint32_t at(std::int32_t x, std::int32_t y) const {
        std::uint32_t p;
        std::memcpy(&p, bytes.data() + y * stride + x * 4, 4);
        return p;
    }
    void set(std::int32_t x, std::int32_t y, std::uint32_t p) {
        std::memcpy(bytes.data() + y * stride + x * 4, &p, 4);
    }
    Image image() { return {bytes.data(), width, height, stride}; }
    ConstImage view() const { return {bytes.data(), width, height, stride}; }
    bool padding_untouched() const {
        for (std::int32_t y = 0; y < height; ++y) {
            for (std::ptrdiff_t i = std::ptrdiff_t(width) * 4; i < stride; ++i) {
                if (bytes[std::size_t(y * stride + i)] != SENTINEL) return false;
            }
        }
        return true;
    }
};

// The formula as stated, one channel.
std::uint32_t over(std::uint32_t src, std::uint32_t dst, std::uint32_t a) {
    // Adding 127 before the division rounds to the nearest value: src 64 over dst 255 with alpha
    // 128 gives 64 + (255 × 127 + 127) / 255 = 64 + 127 = 191. The cap matters only when a colour
    // exceeds its alpha.
    return std::min<std::uint32_t>(255, src + (dst * (255 - a) + 127) / 255);
}

// Alpha 0 has to return early, since the formula would still add the source's colour and the
// fourth byte would turn 0xff. Otherwise the loop does blue, green and red at shifts 0, 8 and 16,
// and the fourth byte is 0xff whatever dst held.
std::uint32_t over_pixel(std::uint32_t src, std::uint32_t dst) {
    const std::uint32_t a = src >> 24;
    if (a == 0) return dst;
    std::uint32_t out = 0xff000000u;
    for (int shift = 0; shift < 24; shift += 8) {
        out |= over((src >> shift) & 0xff, (dst >> shift) & 0xff, a) << shift;
    }
    return out;
}

std::uint32_t argb(std::uint32_t a, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return a << 24 | r << 16 | g << 8 | b;
}

// A pixel no other pixel of the image has, with the given alpha.
std::uint32_t unique(std::int32_t x, std::int32_t y, std::uint32_t a) {
    // x goes into red and y into green, so (3, 2) with alpha 255 is 0xff030240. Just the low 8
    // bits are kept, so the pixels are distinct only in images of at most 256 × 256.
    return argb(a, std::uint32_t(x) & 0xff, std::uint32_t(y) & 0xff, 0x40);
}

std::string where(std::int32_t x, std::int32_t y) {
    return "at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
}

// Right and bottom edges are exclusive. The sums are 32-bit, so the areas must already be cut to
// the target, as the written lists are; a raw rect with MAX as its width could overflow.
bool inside(const std::vector<Rect>& areas, std::int32_t x, std::int32_t y) {
    for (const Rect& r : areas) {
        if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
    }
    return false;
}

TEST(CpuBlend, EveryPremultipliedValueGivesTheFormulasResult) {
    // One row per (alpha, colour <= alpha), one column per destination value.
    std::vector<std::uint32_t> sources;
    // Alpha a brings a + 1 rows, 32896 in all. Blue holds c and green a - c, so both channels run
    // through every colour an alpha allows, while red holds c / 2; all three stay at or below a,
    // as premultiplied colour must.
    for (std::uint32_t a = 0; a < 256; ++a) {
        for (std::uint32_t c = 0; c <= a; ++c) sources.push_back(argb(a, c / 2, a - c, c));
    }
    const auto rows = std::int32_t(sources.size());
    Pixels page(256, rows);
    Pixels to(256, rows);
    for (std::int32_t y = 0; y < rows; ++y) {
        for (std::int32_t x = 0; x < 256; ++x) {
            page.set(x, y, sources[std::size_t(y)]);
            to.set(x, y,
                   argb(0, std::uint32_t(x) ^ 0x55, 255 - std::uint32_t(x), std::uint32_t(x)));
        }
    }
    const Pixels before = to;
    Image target = to.image();
    const Rect all{0, 0, 256, rows};
    render::cpu::blend_over(page.view(), {&all, 1}, target, 0, 0);
    for (std::int32_t y = 0; y < rows; ++y) {
        for (std::int32_t x = 0; x < 256; ++x) {
            const std::uint32_t want = over_pixel(page.at(x, y), before.at(x, y));
            if (to.at(x, y) != want) {
                FAIL() << std::hex << "page 0x" << page.at(x, y) << " over 0x" << before.at(x, y)
                       << " gave 0x" << to.at(x, y) << ", not 0x" << want;
            }
        }
    }
    EXPECT_TRUE(to.padding_untouched());
}

TEST(CpuBlend, PixelsOutsidePremultipliedRangeDoNotWrap) {
    struct Case {
        std::uint32_t src, dst, want;
    };
    // In the first case the destination's share is 245/255: red gives 200 + 245 = 445, cut to 255,
    // green 20 + 0 = 20, and blue 250 + 123 = 373, cut to 255.
    const Case cases[] = {
        // Colour above its alpha saturates per channel.
        {argb(10, 200, 20, 250), argb(0, 255, 0, 128), argb(255, 255, 20, 255)},
        // Alpha 0 leaves the destination as it was, whatever the colour says.
        {argb(0, 9, 9, 9), argb(0x12, 1, 2, 3), argb(0x12, 1, 2, 3)},
        // Alpha 255 copies the colour, the destination's fourth byte becomes 0xff.
        {argb(255, 1, 2, 3), argb(0, 200, 200, 200), argb(255, 1, 2, 3)},
    };
    for (const Case& c : cases) {
        // Long enough for a whole block and a remainder of each.
        Pixels page(11, 1);
        Pixels to(11, 1);
        for (std::int32_t x = 0; x < 11; ++x) {
            page.set(x, 0, c.src);
            to.set(x, 0, c.dst);
        }
        Image target = to.image();
        const Rect all{0, 0, 11, 1};
        render::cpu::blend_over(page.view(), {&all, 1}, target, 0, 0);
        for (std::int32_t x = 0; x < 11; ++x) {
            EXPECT_EQ(to.at(x, 0), c.want)
                << std::hex << "0x" << c.src << " over 0x" << c.dst << " " << where(x, 0);
        }
    }
}

TEST(CpuBlend, MixedRunsBlendAlikeWhereverARectangleStarts) {
    // Runs of clear, opaque and partly covered pixels of lengths unlike the blend's blocks.
    constexpr std::int32_t W = 61;
    Pixels page(W, 1);
    const std::uint32_t runs[][2] = {{0, 9},    {255, 11}, {128, 5}, {0, 3},
                                     {255, 17}, {1, 2},    {0, 8},   {254, 6}};
    std::int32_t x = 0;
    for (const auto& [alpha, length] : runs) {
        for (std::uint32_t i = 0; i < length; ++i, ++x) {
            // Red follows x but is held to alpha, so the pixels stay premultiplied and neighbours
            // in an opaque run differ, which shows a read from the wrong column.
            page.set(
                x, 0,
                argb(alpha, std::min<std::uint32_t>(std::uint32_t(x), alpha), alpha / 2, alpha));
        }
    }
    ASSERT_EQ(x, W);
    // Starts go up by 3 and lengths by 5, both odd, so the starts fall at every offset within a
    // block of 4 or 8 pixels, and rectangles begin inside runs as well as at their edges.
    for (std::int32_t first = 0; first < W; first += 3) {
        for (std::int32_t length = 1; first + length <= W; length += 5) {
            Pixels to(W, 1);
            for (std::int32_t i = 0; i < W; ++i) to.set(i, 0, argb(0, 90, 160, std::uint32_t(i)));
            const Pixels before = to;
            Image target = to.image();
            const Rect rect{first, 0, length, 1};
            render::cpu::blend_over(page.view(), {&rect, 1}, target, 0, 0);
            for (std::int32_t i = 0; i < W; ++i) {
                const bool in = i >= first && i < first + length;
                const std::uint32_t want =
                    in ? over_pixel(page.at(i, 0), before.at(i, 0)) : before.at(i, 0);
                ASSERT_EQ(to.at(i, 0), want)
                    << "rect from " << first << " of " << length << " " << where(i, 0);
            }
        }
    }
}

// Where an operation lands: the areas of the target it writes, the rest left as it was.
struct Placement {
    const char* name;
    std::int32_t from_width, from_height;  // the page's or source's size (unused by fill)
    std::int32_t to_width, to_height;
    std::vector<Rect> rects;    // copy and fill take the first
    std::int32_t dx, dy;        // blend: page offset; copy: where the rect's top-left goes
    std::vector<Rect> written;  // in target pixels
};

// Page pixel (x, y) lands at (x + dx, y + dy). With the offset -6, -4 the page's first 6 columns
// and 4 rows fall off the target, leaving 2 × 2 at the origin. The rect at 3, 2 with MAX sizes is
// cut to 8 - 3 = 5 by 6 - 2 = 4.
const Placement BLENDS[] = {
    {"inside both", 8, 6, 10, 9, {{1, 1, 3, 2}}, 0, 0, {{1, 1, 3, 2}}},
    {"offset into the target", 8, 6, 10, 9, {{1, 1, 3, 2}}, 2, 3, {{3, 4, 3, 2}}},
    {"cut at the page's edges", 8, 6, 20, 20, {{-2, -3, 100, 100}}, 1, 1, {{1, 1, 8, 6}}},
    {"cut at the target's far edges", 8, 6, 10, 9, {{0, 0, 8, 6}}, 5, 7, {{5, 7, 5, 2}}},
    {"a negative offset cuts the page's near side",
     8,
     6,
     10,
     9,
     {{0, 0, 8, 6}},
     -6,
     -4,
     {{0, 0, 2, 2}}},
    {"several rects",
     8,
     6,
     10,
     9,
     {{0, 0, 2, 1}, {5, 4, 3, 2}},
     1,
     0,
     {{1, 0, 2, 1}, {6, 4, 3, 2}}},
    {"empty and outside rects write nothing",
     8,
     6,
     10,
     9,
     {{0, 0, 0, 3}, {2, 2, -1, 4}, {8, 0, 4, 4}, {0, -5, 4, 5}},
     0,
     0,
     {}},
    {"off the target entirely", 8, 6, 10, 9, {{0, 0, 8, 6}}, 10, 0, {}},
    {"far edges past 32 bits", 8, 6, 10, 9, {{3, 2, MAX, MAX}}, 0, 0, {{3, 2, 5, 4}}},
    {"offsets at 32-bit extremes", 8, 6, 10, 9, {{0, 0, 8, 6}}, MIN, MAX, {}},
    {"a rect at the lowest position", 8, 6, 10, 9, {{MIN, MIN, MAX, MAX}}, 0, 0, {}},
};

TEST(CpuBlend, BlendsLandWhereTheirRectsAreCutToBothImages) {
    for (const Placement& c : BLENDS) {
        SCOPED_TRACE(c.name);
        Pixels page(c.from_width, c.from_height);
        for (std::int32_t y = 0; y < page.height; ++y) {
            // With alpha 255 the blend yields the page's pixel itself, so the test depends on
            // where pixels land and not on the formula.
            for (std::int32_t x = 0; x < page.width; ++x) page.set(x, y, unique(x, y, 255));
        }
        Pixels to(c.to_width, c.to_height);
        for (std::int32_t y = 0; y < to.height; ++y) {
            for (std::int32_t x = 0; x < to.width; ++x) to.set(x, y, argb(0, 7, 7, 7));
        }
        Image target = to.image();
        render::cpu::blend_over(page.view(), c.rects, target, c.dx, c.dy);
        for (std::int32_t y = 0; y < to.height; ++y) {
            for (std::int32_t x = 0; x < to.width; ++x) {
                // Goes back from the target to the page: with the offset 2, 3, target pixel (3, 4)
                // must show page pixel (1, 1). The subtraction runs only inside a written area, so
                // the row with MIN and MAX offsets, whose list is empty, does not overflow here.
                const std::uint32_t want =
                    inside(c.written, x, y) ? unique(x - c.dx, y - c.dy, 255) : argb(0, 7, 7, 7);
                ASSERT_EQ(to.at(x, y), want) << where(x, y);
            }
        }
        EXPECT_TRUE(to.padding_untouched());
    }
}

// Here dx, dy is where the corner of the uncut rect goes, so cutting the near side moves the
// result. The 4 × 4 rect at -2, -1 sent to 0, 0 loses 2 columns and 1 row, and the remaining 2 × 3
// pixels land at 2, 1.
const Placement COPIES[] = {
    {"inside both", 8, 6, 10, 9, {{1, 1, 3, 2}}, 4, 5, {{4, 5, 3, 2}}},
    {"in place", 8, 6, 8, 6, {{0, 0, 8, 6}}, 0, 0, {{0, 0, 8, 6}}},
    {"cut at the source's near edges", 8, 6, 10, 9, {{-2, -1, 4, 4}}, 0, 0, {{2, 1, 2, 3}}},
    {"cut at the source's far edges", 8, 6, 10, 9, {{6, 4, 5, 5}}, 0, 0, {{0, 0, 2, 2}}},
    {"cut at the target's edges", 8, 6, 10, 9, {{0, 0, 8, 6}}, -3, 5, {{0, 5, 5, 4}}},
    {"beyond the target", 8, 6, 10, 9, {{0, 0, 8, 6}}, 10, 9, {}},
    {"far edges past 32 bits", 8, 6, 10, 9, {{5, 3, MAX, MAX}}, 0, 0, {{0, 0, 3, 3}}},
    {"a rect at the lowest position", 8, 6, 10, 9, {{MIN, MIN, MAX, MAX}}, MAX, MAX, {}},
    {"an empty rect", 8, 6, 10, 9, {{2, 2, 0, 0}}, 0, 0, {}},
};

TEST(CpuBlend, CopiesLandWhereTheirRectIsCutToBothImages) {
    for (const Placement& c : COPIES) {
        SCOPED_TRACE(c.name);
        Pixels from(c.from_width, c.from_height);
        for (std::int32_t y = 0; y < from.height; ++y) {
            // Every byte kept, the fourth too: a copy moves pixels as they are.
            for (std::int32_t x = 0; x < from.width; ++x) from.set(x, y, unique(x, y, 0x3c));
        }
        Pixels to(c.to_width, c.to_height);
        Image target = to.image();
        const Rect& rect = c.rects.front();
        render::cpu::copy(from.view(), rect, target, c.dx, c.dy);
        for (std::int32_t y = 0; y < to.height; ++y) {
            for (std::int32_t x = 0; x < to.width; ++x) {
                // Subtracting dx, dy gives the place within the uncut rect, and adding its corner
                // gives the source pixel: in the near-edge case target (2, 1) comes from source
                // (0, 0).
                const std::uint32_t want = inside(c.written, x, y)
                                               ? unique(x - c.dx + rect.x, y - c.dy + rect.y, 0x3c)
                                               : 0xa5a5a5a5u;
                ASSERT_EQ(to.at(x, y), want) << where(x, y);
            }
        }
        EXPECT_TRUE(to.padding_untouched());
    }
}

// A fill has no source, so the first two sizes are 0. The rect at 7, 8 with MAX sizes keeps 10 - 7
// = 3 columns and 9 - 8 = 1 row.
const Placement FILLS[] = {
    {"inside", 0, 0, 10, 9, {{2, 3, 4, 1}}, 0, 0, {{2, 3, 4, 1}}},
    {"cut at every edge", 0, 0, 10, 9, {{-5, -5, 100, 100}}, 0, 0, {{0, 0, 10, 9}}},
    {"far edges past 32 bits", 0, 0, 10, 9, {{7, 8, MAX, MAX}}, 0, 0, {{7, 8, 3, 1}}},
    {"outside", 0, 0, 10, 9, {{10, 0, 5, 5}}, 0, 0, {}},
    {"a negative size", 0, 0, 10, 9, {{3, 3, -2, 2}}, 0, 0, {}},
};

TEST(CpuBlend, FillsSetTheirRectCutToTheImageOpaque) {
    for (const Placement& c : FILLS) {
        SCOPED_TRACE(c.name);
        Pixels to(c.to_width, c.to_height);
        Image target = to.image();
        // The colour comes in with a fourth byte of 0 and must read back as 0xff102030, so fill
        // has to set that byte itself.
        render::cpu::fill(target, c.rects.front(), 0x00102030u);
        for (std::int32_t y = 0; y < to.height; ++y) {
            for (std::int32_t x = 0; x < to.width; ++x) {
                ASSERT_EQ(to.at(x, y), inside(c.written, x, y) ? 0xff102030u : 0xa5a5a5a5u)
                    << where(x, y);
            }
        }
        EXPECT_TRUE(to.padding_untouched());
    }
}

TEST(CpuBlend, ImagesWithoutPixelsOrSizeAreLeftAlone) {
    Pixels page(4, 4);
    Pixels to(4, 4);
    const Pixels before = to;
    const Rect all{0, 0, 4, 4};
    const ConstImage no_pixels{nullptr, 4, 4, 16};
    const ConstImage no_size{page.bytes.data(), 0, 4, 16};
    Image target = to.image();
    render::cpu::blend_over(no_pixels, {&all, 1}, target, 0, 0);
    render::cpu::blend_over(no_size, {&all, 1}, target, 0, 0);
    render::cpu::copy(no_pixels, all, target, 0, 0);
    render::cpu::copy(no_size, all, target, 0, 0);
    // This image lies over the bytes of to, so a fill that ignored the height of -1 would show in
    // the comparison below, which takes in the padding as well.
    Image flat{to.bytes.data(), 4, -1, to.stride};
    render::cpu::fill(flat, all, 0);
    render::cpu::blend_over(page.view(), {&all, 1}, flat, 0, 0);
    EXPECT_EQ(to.bytes, before.bytes);
}

}  // namespace
