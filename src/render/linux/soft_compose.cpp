/*
 * Composes one window frame on the CPU, layer by layer: background and video, then the page's
 * view, then its popup. `compose` compares the frame with what it kept of the last one to gather a
 * single damage rectangle, and the drawing into the target stays inside it. `base` has to come
 * first there, since the page is blended over whatever the target already holds. The video has an
 * image of its own, so a page change over a still video copies those pixels back without a new
 * render.
 */
#include "render/linux/soft_compose.h"

#include <algorithm>
#include <cstdlib>

#include "render/cpu/blend.h"

namespace render::linux {
namespace {

cpu::Image as_image(SoftImage& i) {
    return {i.pixels, i.width, i.height, i.stride};
}
cpu::ConstImage as_const(const SoftImage& i) {
    return {i.pixels, i.width, i.height, i.stride};
}
cpu::ConstImage as_const(const page_frames::PendingFrame& f) {
    return {f.pixels.data(), f.width, f.height, static_cast<std::ptrdiff_t>(f.width) * 4};
}

// Whether a frame's pixels cover the size it claims.
bool whole(const page_frames::PendingFrame& f) {
    // The signs are tested first: a negative size cast to `size_t` would turn huge. At 100 × 50
    // the frame must hold at least 20000 bytes.
    return f.width > 0 && f.height > 0 &&
           f.pixels.size() >= static_cast<std::size_t>(f.width) * f.height * 4;
}

std::uint64_t area_bytes(const gl::Rect& r) {
    return static_cast<std::uint64_t>(r.width) * static_cast<std::uint64_t>(r.height) * 4;
}

}  // namespace

std::optional<gl::Rect> intersect(const gl::Rect& a, const gl::Rect& b) {
    const std::int64_t x0 = std::max<std::int64_t>(a.x, b.x);
    const std::int64_t y0 = std::max<std::int64_t>(a.y, b.y);
    // The edges are summed in 64 bits, so a rectangle near the 32-bit limit does not overflow.
    const std::int64_t x1 =
        std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
    const std::int64_t y1 =
        std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
    // Rectangles that only touch share no pixel: x from 0 to 10 and from 10 to 20 give x0 = x1 =
    // 10, so none.
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    return gl::Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                    static_cast<std::int32_t>(x1 - x0), static_cast<std::int32_t>(y1 - y0)};
}

gl::Rect bounds(const gl::Rect& a, const gl::Rect& b) {
    const std::int32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const std::int32_t x1 = std::max(a.x + a.width, b.x + b.width);
    const std::int32_t y1 = std::max(a.y + a.height, b.y + b.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

void SoftCompositor::Aligned::operator()(std::uint8_t* p) const noexcept {
    // The pixels come from `std::aligned_alloc`, so they go back through `free`, not `delete[]`.
    std::free(p);
}

SoftImage SoftCompositor::video_image(std::int32_t width, std::int32_t height) {
    // Rounded up to whole 64-byte steps: 1918 pixels are 7672 bytes, so a row takes 7680. This
    // also makes `bytes` a multiple of 64, as `aligned_alloc` wants it.
    const std::ptrdiff_t stride = (static_cast<std::ptrdiff_t>(width) * 4 + 63) / 64 * 64;
    const std::size_t bytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
    if (video_view_.width != width || video_view_.height != height) {
        // The buffer is kept while the new size fits and fills at least half of it, so a gradual
        // resize does not allocate at each step.
        if (bytes > video_bytes_ || bytes < video_bytes_ / 2) {
            video_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(64, bytes)));
            video_bytes_ = video_ ? bytes : 0;
        }
        // The old pixels were laid out for another size; until the next render `base` must not
        // copy them.
        video_drawn_ = false;
        video_view_ = video_ ? SoftImage{video_.get(), width, height, stride} : SoftImage{};
    }
    return video_view_;
}

void SoftCompositor::base(SoftImage& target, const gl::Rect& rect, const Frame& frame) const {
    cpu::Image to = as_image(target);
    std::optional<gl::Rect> shown;
    // Without a drawn video image the whole rectangle becomes background, even where the video
    // belongs.
    if (frame.video && video_drawn_) shown = intersect(rect, *frame.video);
    if (!shown) {
        cpu::fill(to, rect, frame.background);
        return;
    }
    // The background around the video: above, below, left and right of it.
    const gl::Rect& v = *shown;
    // For a `rect` of 100 × 100 at 0,0 and a video part of 50 × 60 at 10,20, the bands are 20 rows
    // above, 20 below from y = 80, 10 columns left and 40 right from x = 60. No pixel is written
    // twice.
    cpu::fill(to, {rect.x, rect.y, rect.width, v.y - rect.y}, frame.background);
    cpu::fill(to, {rect.x, v.y + v.height, rect.width, rect.y + rect.height - v.y - v.height},
              frame.background);
    cpu::fill(to, {rect.x, v.y, v.x - rect.x, v.height}, frame.background);
    cpu::fill(to, {v.x + v.width, v.y, rect.x + rect.width - v.x - v.width, v.height},
              frame.background);
    cpu::copy(as_const(video_view_),
              {v.x - frame.video->x, v.y - frame.video->y, v.width, v.height}, to, v.x, v.y);
}

std::optional<gl::Rect> SoftCompositor::compose(
    SoftImage& target, const Frame& frame,
    const std::function<void(SoftImage& video)>& render_video, page_frames::Store& store) {
    namespace frames = page_frames;
    blended_bytes_ = 0;
    const gl::Rect all{0, 0, target.width, target.height};
    // Compared before the fields below are overwritten. The first frame is full in any case, as
    // `background_` is still empty.
    bool full = frame.redraw_all || target.width != width_ || target.height != height_ ||
                background_ != frame.background || last_video_ != frame.video;
    width_ = target.width;
    height_ = target.height;
    background_ = frame.background;
    last_video_ = frame.video;

    std::optional<gl::Rect> damage;
    auto add = [&](const gl::Rect& r) {
        auto inside = intersect(r, all);
        if (!inside) return;
        // One bounding box, not a list: 10 × 10 changes at 0,0 and at 90,90 make 100 × 100 of
        // damage.
        damage = damage ? bounds(*damage, *inside) : *inside;
    };

    if (frame.video) {
        SoftImage video = video_image(frame.video->width, frame.video->height);
        // Rendered before any `base` call, which copies from this image.
        if (video.pixels && (frame.video_changed || full || !video_drawn_)) {
            render_video(video);
            video_drawn_ = true;
            add(*frame.video);
        }
    }

    // The popup covers the view wherever it is; where it was, the view shows again.
    std::optional<gl::Rect> popup;
    if (auto state = frames::popup(store);
        state && state->visible && state->width > 0 && state->height > 0) {
        popup = gl::Rect{state->x * frame.scale, state->y * frame.scale, state->width * frame.scale,
                         state->height * frame.scale};
    }
    // A page change may have altered the popup's pixels without moving it, so its place is damaged
    // then too.
    if (frame.page_changed || popup != last_popup_) {
        if (popup) add(*popup);
        if (last_popup_) add(*last_popup_);
    }
    last_popup_ = popup;

    bool composed = false;
    auto over_view = [&](const frames::PendingFrame& f) -> std::uint64_t {
        const bool readable = whole(f);
        if (readable) {
            if (f.full || !tiles_.known() || tiles_.width() != f.width ||
                tiles_.height() != f.height) {
                tiles_.update(f.pixels, f.width, f.height, {});
                // Set from inside the callback, which is why `full` is turned into damage only
                // after the tiles are updated.
                full = true;
            } else if (!f.rects.empty()) {
                tiles_.update(f.pixels, f.width, f.height, f.rects);
                for (const gl::Rect& r : f.rects) add(r);
            }
        }
        if (full) damage = all;
        if (!damage) return 0;
        composed = true;
        base(target, *damage, frame);
        if (!readable) return 0;
        blend_rects_.clear();
        for (const gl::Rect& tile : tiles_.covered()) {
            if (auto part = intersect(tile, *damage)) {
                blend_rects_.push_back(*part);
                blended_bytes_ += area_bytes(*part);
            }
        }
        cpu::Image to = as_image(target);
        cpu::blend_over(as_const(f), blend_rects_, to, 0, 0);
        return 0;
    };
    frames::take_frame(store, frames::VIEW_SLOT, over_view);
    if (!composed) {
        // The view's slot could not be read: the video and the background at least.
        if (full) damage = all;
        // Also reached when the view was read but nothing had changed; `composed` stays false then
        // as well.
        if (!damage) return std::nullopt;
        base(target, *damage, frame);
    }

    if (popup) {
        // `damage` holds a value here: both ways past the view leave it set.
        if (auto part = intersect(*popup, *damage)) {
            frames::take_frame(
                store, frames::POPUP_SLOT, [&](const frames::PendingFrame& f) -> std::uint64_t {
                    if (!whole(f)) return 0;
                    // The source rectangle counts from the popup's corner: a part at 120,60 of a
                    // popup at 100,50 starts at 20,10.
                    const gl::Rect in_popup{part->x - popup->x, part->y - popup->y, part->width,
                                            part->height};
                    cpu::Image to = as_image(target);
                    cpu::blend_over(as_const(f), {&in_popup, 1}, to, popup->x, popup->y);
                    blended_bytes_ += area_bytes(*part);
                    return 0;
                });
        }
    }
    return damage;
}

}  // namespace render::linux
