/*
 * Brings the view and popup textures up to date from the frame store and blends them over the
 * target, view first so that the popup lands on top. Each layer goes one of two ways, chosen once
 * per composite: an upload of CPU pixels, or an import of an accelerated frame. Only the upload
 * way adds to the byte count.
 */
#include "render/layers/layers.h"

#include <optional>
#include <string>
#include <utility>

#include "render/browser_ops/browser_ops.h"
#include "render/page_frames/frame_store.h"

namespace render::linux {
namespace {

namespace frames = page_frames;

// The slot's pending content into the layer's texture, under the slot's lock.
std::uint64_t upload_pending(std::size_t slot, gl::Compositor& compositor, int layer) {
    return frames::take_frame(
        frames::store(), slot, [&](const frames::PendingFrame& frame) -> std::uint64_t {
            // This return must come before the upload, because an empty rectangle list passed on
            // from here stands for the whole frame.
            if (!frame.full && frame.rects.empty()) return 0;
            std::span<const gl::Rect> rects;
            if (!frame.full) rects = frame.rects;
            return compositor.layer(layer).upload(compositor.gl(), frame.pixels, frame.width,
                                                  frame.height, rects);
        });
}

std::uint64_t update_layer(std::size_t slot, gl::Compositor& compositor, int layer, bool accel) {
    if (accel) {
        // An import sends no pixels from the CPU, so it counts as zero bytes.
        take_accel(slot, compositor, layer);
        return 0;
    }
    return upload_pending(slot, compositor, layer);
}

}  // namespace

LayerUpload draw_cef_layers(gl::Compositor& compositor, std::int32_t width, std::int32_t height,
                            std::int32_t scale) {
    const auto start = std::chrono::steady_clock::now();
    frames::Store& store = frames::store();
    // Read once, so both layers of this composite take the same way.
    const bool accel = store.accelerated.load(std::memory_order_acquire);
    LayerUpload out;
    out.bytes = update_layer(frames::VIEW_SLOT, compositor, gl::VIEW_LAYER, accel);
    out.upload_time = std::chrono::steady_clock::now() - start;
    compositor.draw_ui(gl::VIEW_LAYER, {0, 0, width, height}, width, height);

    const std::optional<frames::PopupRect> popup = frames::popup(store);
    // With no popup to show, its slot is left untouched and the result covers the view alone.
    if (!popup || !popup->visible || popup->width <= 0 || popup->height <= 0) return out;
    out.bytes += update_layer(frames::POPUP_SLOT, compositor, gl::POPUP_LAYER, accel);
    // At scale 2 a popup at (10, 20) of 100 × 50 is drawn at (20, 40) as 200 × 100.
    compositor.draw_ui(
        gl::POPUP_LAYER,
        {popup->x * scale, popup->y * scale, popup->width * scale, popup->height * scale}, width,
        height);
    return out;
}

void take_accel(std::size_t slot, gl::Compositor& compositor, int layer) {
    frames::Store& store = frames::store();
    std::optional<egl::DmabufFrame> frame = frames::take_accelerated(store, slot);
    if (!frame) return;
    auto imported = compositor.import_accelerated(layer, std::move(*frame));
    if (imported) {
        // Reached only after a successful import; a failed one leaves the flag as it was.
        store.painted.store(true, std::memory_order_release);
    } else {
        browser_ops().warn_once("cef dmabuf import failed: " + imported.error());
    }
}

}  // namespace render::linux
