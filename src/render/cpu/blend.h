#pragma once

// The page layers over the video on the CPU, where GL is software: the video's image copied or
// cleared into the window's image and the premultiplied page blended over it, in the tiles the
// layer's TileMap knows to hold something. Pixels as X11 and the page both lay them out.

#include <cstddef>
#include <cstdint>
#include <span>

#include "render/texture/rect.h"

namespace render::cpu {

// 32-bit pixels, B G R A/X byte order, rows top to bottom.
struct Image {
    std::uint8_t* pixels = nullptr;
    std::int32_t width = 0, height = 0;
    std::ptrdiff_t stride = 0;
};
struct ConstImage {
    const std::uint8_t* pixels = nullptr;
    std::int32_t width = 0, height = 0;
    std::ptrdiff_t stride = 0;
};

// `rect` of `from` copied to `to` with its top-left at (x, y); cut to both images, which must not
// overlap.
void copy(const ConstImage& from, const gl::Rect& rect, Image& to, std::int32_t x, std::int32_t y);

// `rect` of `to` set to `argb` (0xAARRGGBB in a uint32, alpha written 0xff); cut to the image.
void fill(Image& to, const gl::Rect& rect, std::uint32_t argb);

// Premultiplied `page` over `to` within `rects` (page coordinates), page pixel (px, py) landing on
// (px + dx, py + dy) of `to`; each rect cut to both, and rects should not overlap (an overlap is
// blended twice). A pixel of alpha 0 leaves `to` as it was, alpha 255 copies, any other gives
// out = min(255, src + (dst * (255 - a) + 127) / 255) per channel; `to`'s fourth byte becomes
// 0xff wherever a page pixel was written.
void blend_over(const ConstImage& page, std::span<const gl::Rect> rects, Image& to, std::int32_t dx,
                std::int32_t dy);

}  // namespace render::cpu
