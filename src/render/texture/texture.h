#pragma once

// One texture of the compositor and the streaming of CPU page frames into it. GL objects are
// made, used and deleted only with the compositor's context current; a Texture deletes nothing
// by itself (the compositor calls `destroy`).

#include <array>
#include <cstdint>
#include <span>

#include "render/texture/rect.h"
#include "render/texture/tile_map.h"

namespace render::gl {

struct Gl;

// One run of bytes of the source pixels to copy into a streaming buffer.
struct Row {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

class Texture {
  public:
    // `filter` (GL_LINEAR or GL_NEAREST) is the minification and magnification filter.
    // Streaming through the two pixel-unpack buffers is on only when `MIRN_DESKTOP_PBO` is
    // exactly "1" (the first form) or `streaming` asks for it, and both buffers exist.
    static Texture create(const Gl& gl, unsigned filter);
    static Texture create(const Gl& gl, unsigned filter, bool streaming);

    // Uploads a frame of premultiplied BGRA pixels (rows top to bottom, stride width × 4): only
    // the rectangles (clipped to the frame) when the size is unchanged and some are given, else
    // the whole frame, which (re)allocates the storage. Returns the bytes sent; 0, with no GL call,
    // for an empty frame, one shorter than its size claims, or rectangles all outside it. The
    // tile map follows what was sent.
    std::uint64_t upload(const Gl& gl, std::span<const std::uint8_t> pixels, std::int32_t width,
                         std::int32_t height, std::span<const Rect> rects);

    // Deletes the texture and its buffers; the names are forgotten.
    void destroy(const Gl& gl);

    unsigned name() const { return texture_; }
    unsigned filter() const { return filter_; }
    // The size of the current storage; 0 × 0 until the first upload, allocation or import.
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    // For content that did not come through `upload`: the tile map no longer knows it.
    void set_size(std::int32_t width, std::int32_t height) {
        width_ = width;
        height_ = height;
        tiles_.forget();
    }
    // Which parts of the uploaded frame are not fully transparent.
    const TileMap& tiles() const { return tiles_; }
    bool streaming() const { return !streaming_off_; }
    // The buffer (0 or 1) the next streamed upload goes through.
    int next_buffer() const { return next_buffer_; }

  private:
    unsigned texture_ = 0;
    std::array<unsigned, 2> buffers_{};
    int next_buffer_ = 0;
    bool streaming_off_ = true;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    unsigned filter_ = 0;
    TileMap tiles_;
};

}  // namespace render::gl
