/*
 * Reduces a frame to a grid of tile flags, then turns the flags into rectangles. A whole frame
 * sizes the grid and scans all of it; a partial one rescans just the tiles its rectangles touch,
 * so it needs a grid of the same size from an earlier frame. Either way the rectangles are rebuilt
 * from the full grid, and unusable input drops everything back to unknown.
 */
#include "render/texture/tile_map.h"

#include <algorithm>
#include <cstring>

namespace render::gl {

void TileMap::forget() {
    known_ = false;
    width_ = 0;
    height_ = 0;
    columns_ = 0;
    rows_ = 0;
    tiles_.clear();
    covered_.clear();
}

void TileMap::update(std::span<const std::uint8_t> pixels, std::int32_t width, std::int32_t height,
                     std::span<const Rect> rects) {
    // Multiplied in 64 bits: even two sides of 2^31 - 1 times 4 stay below 2^64, so a huge size
    // cannot wrap and pass. The raw reads in `scan` rely on this check.
    if (width <= 0 || height <= 0 ||
        pixels.size() < std::uint64_t(width) * std::uint64_t(height) * 4) {
        forget();
        return;
    }
    if (!rects.empty() && (!known_ || width != width_ || height != height_)) {
        // Only part of the texture came from this frame: the rest is still unknown.
        forget();
        return;
    }
    if (rects.empty()) {
        known_ = true;
        width_ = width;
        height_ = height;
        // Rounded up to keep a partial last tile: width 100 gives (100 + 31) / 32 = 4 columns, the
        // last 4 pixels wide.
        columns_ = (width + TILE - 1) / TILE;
        rows_ = (height + TILE - 1) / TILE;
        tiles_.assign(std::size_t(columns_) * std::size_t(rows_), 0);
        for (std::int32_t row = 0; row < rows_; ++row) {
            for (std::int32_t column = 0; column < columns_; ++column) scan(pixels, column, row);
        }
    } else {
        for (const Rect& r : rects) {
            // Clipped as the texture's upload clips it.
            const std::int32_t x = std::clamp(r.x, 0, width);
            const std::int32_t y = std::clamp(r.y, 0, height);
            const std::int32_t w = std::min(r.width, width - x);
            const std::int32_t h = std::min(r.height, height - y);
            // After the clamp x may equal width, which can lie one column past the grid; skipping
            // here keeps `scan` inside it.
            if (w <= 0 || h <= 0) continue;
            for (std::int32_t row = y / TILE; row <= (y + h - 1) / TILE; ++row) {
                // The last column comes from the last pixel inside: x = 30 with w = 2 ends at
                // pixel 31, still column 0; w = 3 reaches column 1.
                for (std::int32_t column = x / TILE; column <= (x + w - 1) / TILE; ++column) {
                    scan(pixels, column, row);
                }
            }
        }
    }
    merge();
}

// The whole tile, not only the dirty part of it: pixels outside the rectangle may be covered.
void TileMap::scan(std::span<const std::uint8_t> pixels, std::int32_t column, std::int32_t row) {
    const std::int32_t x0 = column * TILE;
    const std::int32_t y0 = row * TILE;
    const std::int32_t n = std::min(TILE, width_ - x0);
    const std::int32_t y1 = std::min(y0 + TILE, height_);
    std::uint32_t any = 0;
    for (std::int32_t y = y0; y < y1 && any == 0; ++y) {
        const std::uint8_t* line = pixels.data() + (std::size_t(y) * std::size_t(width_) + x0) * 4;
        for (std::int32_t x = 0; x < n; ++x) {
            std::uint32_t pixel;
            // Copied because a byte span promises no 4-byte alignment.
            std::memcpy(&pixel, line + std::size_t(x) * 4, sizeof pixel);
            any |= pixel;
        }
    }
    tiles_[std::size_t(row) * std::size_t(columns_) + std::size_t(column)] = any != 0;
}

// Runs of covered tiles along each row; a run spanning the same columns as one on the row above
// makes that rectangle taller.
void TileMap::merge() {
    struct Run {
        std::int32_t first, end;
        // An index, since growing `in_tiles` would invalidate a pointer.
        std::size_t rect;
    };
    std::vector<Rect> in_tiles;
    std::vector<Run> above, here;
    for (std::int32_t row = 0; row < rows_; ++row) {
        here.clear();
        const std::uint8_t* line = tiles_.data() + std::size_t(row) * std::size_t(columns_);
        for (std::int32_t column = 0; column < columns_;) {
            if (!line[column]) {
                ++column;
                continue;
            }
            const std::int32_t first = column;
            while (column < columns_ && line[column]) ++column;
            // Both ends must match: columns 1 to 2 on two rows give one rectangle of height 2, but
            // 1 to 3 below them starts another.
            auto same = std::find_if(above.begin(), above.end(), [&](const Run& run) {
                return run.first == first && run.end == column;
            });
            if (same != above.end()) {
                ++in_tiles[same->rect].height;
                here.push_back({first, column, same->rect});
            } else {
                in_tiles.push_back({first, row, column - first, 1});
                here.push_back({first, column, in_tiles.size() - 1});
            }
        }
        // An empty row leaves `above` empty, so no rectangle grows across a gap.
        std::swap(above, here);
    }
    covered_.clear();
    for (const Rect& t : in_tiles) {
        const std::int32_t x = t.x * TILE;
        const std::int32_t y = t.y * TILE;
        const auto right = std::min<std::int64_t>(std::int64_t(t.x + t.width) * TILE, width_);
        const auto bottom = std::min<std::int64_t>(std::int64_t(t.y + t.height) * TILE, height_);
        covered_.push_back(
            {x, y, static_cast<std::int32_t>(right - x), static_cast<std::int32_t>(bottom - y)});
    }
}

}  // namespace render::gl
