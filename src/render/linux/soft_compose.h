#pragma once

// One frame of the window composed on the CPU: the video, which libmpv's software renderer scales
// into an image of the video rectangle's size, copied into the window image over the background,
// and the page's view and popup blended over it (premultiplied), the view only in the tiles that
// hold a visible pixel. Only what changed is composed again: the video's rectangle when it has a
// new frame, the page's changed rectangles, the popup's old and new place; everything when the
// window's size, the background, the video's place or the page's size changed, or when asked.
// GTK-free and X-free; main thread (one instance, for the window).
//
// Allocation: the video image is made once per size, the window image is the caller's; nothing is
// allocated per frame but the few rectangles of the tile intersections (kept in a vector reused).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "render/linux/soft_output.h"
#include "render/page_frames/frame_store.h"
#include "render/texture/rect.h"
#include "render/texture/tile_map.h"

namespace render::linux {

class SoftCompositor {
  public:
    struct Frame {
        // The window's scale, for the popup's rectangle (logical pixels in the store).
        std::int32_t scale = 1;
        // 0xAARRGGBB; alpha is ignored (the window is opaque).
        std::uint32_t background = 0xff000000;
        // Where the video goes in the window image; none: no video shown.
        std::optional<gl::Rect> video;
        // libmpv has a new frame (or was asked to draw again).
        bool video_changed = false;
        // The page store was marked dirty since the last frame.
        bool page_changed = false;
        // Everything again (the window was exposed).
        bool redraw_all = false;
    };

    // Composes `frame` into `target` and answers the part of it that changed, none when nothing
    // did. `render_video` fills an image of the video rectangle's size with libmpv's current frame
    // (B G R X, rows top to bottom); it is called only when the video must be drawn anew.
    std::optional<gl::Rect> compose(SoftImage& target, const Frame& frame,
                                    const std::function<void(SoftImage& video)>& render_video,
                                    page_frames::Store& store);

    // Page pixels blended by the last compose (view and popup), for the paint report.
    std::uint64_t blended_bytes() const { return blended_bytes_; }

  private:
    struct Aligned {
        void operator()(std::uint8_t* p) const noexcept;
    };
    // The video image: 64-byte aligned rows, as libmpv's software renderer wants them.
    SoftImage video_image(std::int32_t width, std::int32_t height);
    // The background and the video into `rect` of `target`.
    void base(SoftImage& target, const gl::Rect& rect, const Frame& frame) const;

    std::unique_ptr<std::uint8_t[], Aligned> video_;
    std::size_t video_bytes_ = 0;
    SoftImage video_view_;
    bool video_drawn_ = false;

    gl::TileMap tiles_;
    std::vector<gl::Rect> blend_rects_;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    std::optional<std::uint32_t> background_;
    std::optional<gl::Rect> last_video_;
    std::optional<gl::Rect> last_popup_;
    std::uint64_t blended_bytes_ = 0;
};

// `a` ∩ `b`; none when they do not overlap.
std::optional<gl::Rect> intersect(const gl::Rect& a, const gl::Rect& b);
// The smallest rectangle holding both.
gl::Rect bounds(const gl::Rect& a, const gl::Rect& b);

}  // namespace render::linux
