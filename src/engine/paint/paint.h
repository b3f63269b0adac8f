#pragma once

// Whole frames for the paint callbacks, kept up to date from a surface by its damage alone.
//
// A pool belongs to one surface and its main-thread code; a frame taken from it is lent to the
// UI thread for one paint callback and comes back when its lease ends, on whatever thread. Each
// buffer remembers what changed since it was last brought up to date (its stale region), so
// taking a frame copies only that, never the whole surface.

#include <cairo.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace engine {

// In device pixels.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PixelRect&) const = default;
};

// One whole frame: premultiplied BGRA (cairo ARGB32 on a little-endian machine), rows top to
// bottom, stride width × 4.
struct Frame {
    std::vector<std::uint8_t> pixels;
    int width = 0;
    int height = 0;
};

// The rectangles of `region`, or its extents alone when it has more than `limit`.
std::vector<PixelRect> rects_of(const cairo_region_t* region, std::size_t limit);

// The pixels last delivered from a surface, to tell what really changed since: WebKit's
// compositing reports the whole view damaged on every frame it draws, so the damage alone would
// make every paint a whole frame. Main thread only.
class Delivered {
  public:
    // Square tiles the surface is compared in, in device pixels.
    static constexpr int kTile = 64;

    // Nothing delivered: the next changes are the whole surface.
    void reset();
    // The tiles that touch `pending` and in which `source` (cairo ARGB32, `stride` bytes per
    // row) differs from what was delivered, clipped to the surface; the whole surface when
    // nothing of this size was delivered. The caller owns the region.
    cairo_region_t* changes(const std::uint8_t* source, int stride, int width, int height,
                            const cairo_region_t* pending) const;
    // `region` of `source` was delivered; of another size, `region` must be the whole surface.
    void commit(const std::uint8_t* source, int stride, int width, int height,
                const cairo_region_t* region);

  private:
    std::vector<std::uint8_t> pixels_;  // width_ × 4 bytes per row
    int width_ = 0;
    int height_ = 0;
};

class FramePool {
    struct Buffer;

  public:
    // A frame lent out; the buffer is free again when the lease is destroyed (any thread).
    class Lease {
      public:
        explicit Lease(std::shared_ptr<Buffer> buffer);
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
        const Frame& frame() const;

      private:
        std::shared_ptr<Buffer> buffer_;
    };

    // At most `capacity` buffers (at least 1).
    explicit FramePool(std::size_t capacity);
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // Everything in `region` (device pixels) changed in the surface.
    void damage(const cairo_region_t* region);
    // A frame equal to `source` (`width` × `height` pixels of cairo ARGB32, `stride` bytes per
    // row), or none while every buffer is lent out. Buffers of another size are dropped.
    std::unique_ptr<Lease> take(const std::uint8_t* source, int stride, int width, int height);

  private:
    struct Buffer {
        Frame frame;
        cairo_region_t* stale = nullptr;  // main thread only
        std::atomic<bool> lent{false};
        Buffer();
        ~Buffer();
        Buffer(const Buffer&) = delete;
        Buffer& operator=(const Buffer&) = delete;
    };

    std::size_t capacity_;
    std::vector<std::shared_ptr<Buffer>> buffers_;
};

}  // namespace engine
