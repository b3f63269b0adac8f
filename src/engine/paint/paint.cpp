/*
 * Turns surface damage into small copies and small paints. Delivered holds the pixels last handed
 * over and compares them with the surface in tiles under the pending damage; changes() only reads,
 * so commit() has to follow with the delivered region or the same tiles are reported again.
 * FramePool works apart from it: damage() adds to the stale region of every pooled buffer, and
 * take() copies that region from the source into a free buffer and lends it out. Ending the lease
 * clears the atomic flag that lets take() pick the buffer again.
 */
#include "engine/paint/paint.h"

#include <algorithm>
#include <cstring>

namespace engine {

std::vector<PixelRect> rects_of(const cairo_region_t* region, std::size_t limit) {
    std::vector<PixelRect> out;
    int count = cairo_region_num_rectangles(region);
    if (count <= 0) return out;
    // With a limit of 8, nine rectangles collapse into one bounding box, which also covers the
    // gaps between them.
    if (static_cast<std::size_t>(count) > limit) {
        cairo_rectangle_int_t r;
        cairo_region_get_extents(region, &r);
        out.push_back({r.x, r.y, r.width, r.height});
        return out;
    }
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(region, i, &r);
        out.push_back({r.x, r.y, r.width, r.height});
    }
    return out;
}

void Delivered::reset() {
    pixels_.clear();
    width_ = 0;
    height_ = 0;
}

cairo_region_t* Delivered::changes(const std::uint8_t* source, int stride, int width, int height,
                                   const cairo_region_t* pending) const {
    cairo_rectangle_int_t bounds{0, 0, width, height};
    // There is no copy of this size to compare with, so everything counts as changed, whatever
    // `pending` says.
    if (width != width_ || height != height_ || pixels_.empty())
        return cairo_region_create_rectangle(&bounds);
    cairo_region_t* out = cairo_region_create();
    cairo_rectangle_int_t extents;
    cairo_region_get_extents(pending, &extents);
    // Negative starts are raised to 0, then rounded down to the tile grid: an extents x of 70
    // gives 70 / 64 * 64 = 64.
    const int x0 = std::max(0, extents.x) / kTile * kTile;
    const int y0 = std::max(0, extents.y) / kTile * kTile;
    const int x1 = std::min(width, extents.x + extents.width);
    const int y1 = std::min(height, extents.y + extents.height);
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    for (int y = y0; y < y1; y += kTile) {
        for (int x = x0; x < x1; x += kTile) {
            // Tiles at the right and bottom edges shrink: at width 100 the tile at x = 64 is 36
            // wide, so the comparison stays inside the row.
            cairo_rectangle_int_t tile{x, y, std::min(kTile, width - x),
                                       std::min(kTile, height - y)};
            // The extents also span gaps between the damaged rectangles; tiles lying wholly in a
            // gap are skipped without comparing pixels.
            if (cairo_region_contains_rectangle(pending, &tile) == CAIRO_REGION_OVERLAP_OUT)
                continue;
            const std::size_t bytes = static_cast<std::size_t>(tile.width) * 4;
            for (int ty = y; ty < y + tile.height; ++ty) {
                if (std::memcmp(pixels_.data() + ty * row + static_cast<std::size_t>(x) * 4,
                                source + static_cast<std::ptrdiff_t>(ty) * stride + x * 4,
                                bytes) != 0) {
                    cairo_region_union_rectangle(out, &tile);
                    break;
                }
            }
        }
    }
    return out;
}

void Delivered::commit(const std::uint8_t* source, int stride, int width, int height,
                       const cairo_region_t* region) {
    if (width != width_ || height != height_) {
        width_ = width;
        height_ = height;
        // The old copy has another row length, so nothing of it can be kept. Zeros that `region`
        // does not overwrite would later be compared as if they had been delivered.
        pixels_.assign(static_cast<std::size_t>(width) * height * 4, 0);
    }
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(region, i, &r);
        const std::size_t bytes = static_cast<std::size_t>(r.width) * 4;
        for (int y = r.y; y < r.y + r.height; ++y) {
            std::memcpy(pixels_.data() + y * row + static_cast<std::size_t>(r.x) * 4,
                        source + static_cast<std::ptrdiff_t>(y) * stride + r.x * 4, bytes);
        }
    }
}

FramePool::Buffer::Buffer() : stale(cairo_region_create()) {}

FramePool::Buffer::~Buffer() {
    cairo_region_destroy(stale);
}

FramePool::Lease::Lease(std::shared_ptr<Buffer> buffer) : buffer_(std::move(buffer)) {}

FramePool::Lease::~Lease() {
    // Release pairs with the acquire load in take(): the holder's last reads of the frame come
    // before the buffer is written again.
    buffer_->lent.store(false, std::memory_order_release);
}

const Frame& FramePool::Lease::frame() const {
    return buffer_->frame;
}

FramePool::FramePool(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void FramePool::damage(const cairo_region_t* region) {
    // Lent buffers collect damage too; they need it when they come back, and a lease never looks
    // at the stale region.
    for (auto& buffer : buffers_) cairo_region_union(buffer->stale, region);
}

std::unique_ptr<FramePool::Lease> FramePool::take(const std::uint8_t* source, int stride, int width,
                                                  int height) {
    if (!source || width <= 0 || height <= 0 || stride < width * 4) return nullptr;
    // A buffer of another size is of no use again; one still lent out lives on in its lease.
    std::erase_if(buffers_, [&](const std::shared_ptr<Buffer>& b) {
        return b->frame.width != width || b->frame.height != height;
    });
    std::shared_ptr<Buffer> buffer;
    for (auto& b : buffers_) {
        if (!b->lent.load(std::memory_order_acquire)) {
            buffer = b;
            break;
        }
    }
    if (!buffer) {
        if (buffers_.size() >= capacity_) return nullptr;
        buffer = std::make_shared<Buffer>();
        buffer->frame.width = width;
        buffer->frame.height = height;
        buffer->frame.pixels.resize(static_cast<std::size_t>(width) * height * 4);
        // A new buffer is stale all over, so the copy below fills the whole frame.
        cairo_rectangle_int_t all{0, 0, width, height};
        cairo_region_union_rectangle(buffer->stale, &all);
        buffers_.push_back(buffer);
    }
    cairo_rectangle_int_t bounds{0, 0, width, height};
    // Damage may reach outside the surface; unclipped, the row copies would run past both pixel
    // arrays.
    cairo_region_intersect_rectangle(buffer->stale, &bounds);
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    for (int i = 0, n = cairo_region_num_rectangles(buffer->stale); i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(buffer->stale, i, &r);
        const std::size_t bytes = static_cast<std::size_t>(r.width) * 4;
        for (int y = r.y; y < r.y + r.height; ++y) {
            std::memcpy(buffer->frame.pixels.data() + y * row + static_cast<std::size_t>(r.x) * 4,
                        source + static_cast<std::ptrdiff_t>(y) * stride + r.x * 4, bytes);
        }
    }
    cairo_region_destroy(buffer->stale);
    buffer->stale = cairo_region_create();
    // Relaxed is enough here, because the flag is set and tested by take() on the same thread.
    buffer->lent.store(true, std::memory_order_relaxed);
    return std::make_unique<Lease>(std::move(buffer));
}

}  // namespace engine
