#include "render/cpu/blend.h"

#include <algorithm>
#include <cstring>

namespace render::cpu {
namespace {

// A rectangle of a source image and where it lands in a target, both inside their images.
struct Area {
    std::int32_t x = 0, y = 0;  // in the source
    std::int32_t to_x = 0, to_y = 0;
    std::int32_t width = 0, height = 0;
};

// `rect` of a `width` × `height` source, moved by (dx, dy) into a `to_width` × `to_height`
// target, cut to both. In 64 bits: a rectangle's far edge or an offset may not fit in 32.
bool cut(const gl::Rect& rect, std::int32_t width, std::int32_t height, std::int64_t dx,
         std::int64_t dy, std::int32_t to_width, std::int32_t to_height, Area& out) {
    if (rect.width <= 0 || rect.height <= 0) return false;
    const std::int64_t x0 = std::max<std::int64_t>({rect.x, 0, -dx});
    const std::int64_t y0 = std::max<std::int64_t>({rect.y, 0, -dy});
    const std::int64_t x1 =
        std::min<std::int64_t>({std::int64_t(rect.x) + rect.width, width, to_width - dx});
    const std::int64_t y1 =
        std::min<std::int64_t>({std::int64_t(rect.y) + rect.height, height, to_height - dy});
    if (x1 <= x0 || y1 <= y0) return false;
    out = {std::int32_t(x0),      std::int32_t(y0),      std::int32_t(x0 + dx),
           std::int32_t(y0 + dy), std::int32_t(x1 - x0), std::int32_t(y1 - y0)};
    return true;
}

bool usable(const std::uint8_t* pixels, std::int32_t width, std::int32_t height) {
    return pixels != nullptr && width > 0 && height > 0;
}

// Pixels a blend looks at together: a run of them that is all clear is skipped and one all
// opaque copied, so a page's large clear and opaque parts cost a scan of their alpha.
constexpr std::int32_t BLOCK = 8;

// One pixel, as two 16-bit lanes of two channels each: dst * (255 - a) / 255 rounded to nearest
// (the same as (x + 127) / 255: x / 255 never ends in exactly one half), plus the source with a
// sum past 255 saturated, as GL's blending does with a pixel whose colour exceeds its alpha.
inline std::uint32_t blend_pixel(std::uint32_t src, std::uint32_t dst) {
    constexpr std::uint32_t LANES = 0x00ff00ffu;
    const std::uint32_t a = src >> 24;
    const std::uint32_t inverse = 255 - a;
    std::uint32_t rb = (dst & LANES) * inverse + 0x00800080u;
    std::uint32_t ag = ((dst >> 8) & LANES) * inverse + 0x00800080u;
    rb = ((rb + ((rb >> 8) & LANES)) >> 8) & LANES;
    ag = ((ag + ((ag >> 8) & LANES)) >> 8) & LANES;
    rb += src & LANES;
    ag += (src >> 8) & LANES;
    rb = (rb | (((rb >> 8) & 0x00010001u) * 0xff)) & LANES;
    ag = (ag | (((ag >> 8) & 0x00010001u) * 0xff)) & LANES;
    const std::uint32_t out = rb | ((ag & 0xffu) << 8) | 0xff000000u;
    return a == 0 ? dst : out;
}

// A fixed count, so the compiler vectorises it without a remainder loop.
inline void blend_block(const std::uint32_t* src, std::uint8_t* d) {
    std::uint32_t dst[BLOCK];
    std::memcpy(dst, d, sizeof dst);
    for (std::int32_t i = 0; i < BLOCK; ++i) dst[i] = blend_pixel(src[i], dst[i]);
    std::memcpy(d, dst, sizeof dst);
}

void blend_row(const std::uint8_t* s, std::uint8_t* d, std::int32_t n) {
    std::int32_t i = 0;
    for (; i + BLOCK <= n; i += BLOCK) {
        std::uint32_t px[BLOCK];
        std::memcpy(px, s + 4 * i, sizeof px);
        std::uint32_t any = 0;
        std::uint32_t all = 0xff000000u;
        for (std::uint32_t p : px) {
            any |= p;
            all &= p;
        }
        if ((any & 0xff000000u) == 0) continue;
        if ((all & 0xff000000u) == 0xff000000u) {
            std::memcpy(d + 4 * i, px, sizeof px);
        } else {
            blend_block(px, d + 4 * i);
        }
    }
    for (; i < n; ++i) {
        std::uint32_t src, dst;
        std::memcpy(&src, s + 4 * i, 4);
        std::memcpy(&dst, d + 4 * i, 4);
        dst = blend_pixel(src, dst);
        std::memcpy(d + 4 * i, &dst, 4);
    }
}

}  // namespace

void copy(const ConstImage& from, const gl::Rect& rect, Image& to, std::int32_t x, std::int32_t y) {
    if (!usable(from.pixels, from.width, from.height) || !usable(to.pixels, to.width, to.height)) {
        return;
    }
    Area a;
    if (!cut(rect, from.width, from.height, std::int64_t(x) - rect.x, std::int64_t(y) - rect.y,
             to.width, to.height, a)) {
        return;
    }
    for (std::int32_t row = 0; row < a.height; ++row) {
        std::memcpy(to.pixels + (a.to_y + row) * to.stride + std::ptrdiff_t(a.to_x) * 4,
                    from.pixels + (a.y + row) * from.stride + std::ptrdiff_t(a.x) * 4,
                    std::size_t(a.width) * 4);
    }
}

void fill(Image& to, const gl::Rect& rect, std::uint32_t argb) {
    if (!usable(to.pixels, to.width, to.height)) return;
    Area a;
    if (!cut(rect, to.width, to.height, 0, 0, to.width, to.height, a)) return;
    const std::uint8_t pixel[4] = {std::uint8_t(argb), std::uint8_t(argb >> 8),
                                   std::uint8_t(argb >> 16), 0xff};
    for (std::int32_t row = 0; row < a.height; ++row) {
        std::uint8_t* d = to.pixels + (a.y + row) * to.stride + std::ptrdiff_t(a.x) * 4;
        for (std::int32_t i = 0; i < a.width; ++i) std::memcpy(d + 4 * i, pixel, 4);
    }
}

void blend_over(const ConstImage& page, std::span<const gl::Rect> rects, Image& to, std::int32_t dx,
                std::int32_t dy) {
    if (!usable(page.pixels, page.width, page.height) || !usable(to.pixels, to.width, to.height)) {
        return;
    }
    for (const gl::Rect& rect : rects) {
        Area a;
        if (!cut(rect, page.width, page.height, dx, dy, to.width, to.height, a)) continue;
        for (std::int32_t row = 0; row < a.height; ++row) {
            blend_row(page.pixels + (a.y + row) * page.stride + std::ptrdiff_t(a.x) * 4,
                      to.pixels + (a.to_y + row) * to.stride + std::ptrdiff_t(a.to_x) * 4, a.width);
        }
    }
}

}  // namespace render::cpu
