#pragma once

// Which tiles of a page layer hold any pixel that is not fully transparent, kept from the CPU
// frames uploaded into the layer, so the compositor blends only those: a premultiplied pixel of
// all-zero bytes leaves what lies under it as it was, and a web UI over a video is mostly such
// pixels. CPU only; the layer's Texture owns it and forgets it whenever the texture's content
// comes from anywhere but an upload (an accelerated import).

#include <cstdint>
#include <span>
#include <vector>

#include "render/texture/rect.h"

namespace render::gl {

class TileMap {
  public:
    // Pixels on a side of a tile.
    static constexpr std::int32_t TILE = 32;

    // False until the first update and after `forget`: nothing is known of the content.
    bool known() const { return known_; }
    void forget();

    // `pixels` (`width` × `height` premultiplied BGRA, rows top to bottom, stride width × 4) went
    // into the texture in `rects`, or whole when there are none: every tile is scanned for a whole
    // frame, the tiles the rectangles touch are scanned again in full for a part. A part can only
    // update a known map of its size, else the map stays unknown; so does a frame with no size or
    // shorter than its size claims.
    void update(std::span<const std::uint8_t> pixels, std::int32_t width, std::int32_t height,
                std::span<const Rect> rects);

    // The covered tiles as a few rectangles of frame pixels, cut at the frame's edges, none
    // overlapping another; empty when nothing is covered or the map is unknown.
    const std::vector<Rect>& covered() const { return covered_; }
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }

  private:
    void scan(std::span<const std::uint8_t> pixels, std::int32_t column, std::int32_t row);
    void merge();

    bool known_ = false;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    std::int32_t columns_ = 0;
    std::int32_t rows_ = 0;
    std::vector<std::uint8_t> tiles_;  // rows_ × columns_, 1 where covered
    std::vector<Rect> covered_;
};

}  // namespace render::gl
