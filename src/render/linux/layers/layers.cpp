/*
 * Draws the browser's view and then its popup from the shared frame slots, after bringing each
 * layer's texture up to date. A CPU slot stays locked while its pixels are uploaded, and its
 * pending marks are then cleared; an accelerated slot is emptied under its lock and imported after
 * the lock is gone. A slot that cannot be locked is skipped, and the layer is still drawn with
 * what it holds.
 */
#include "render/linux/layers/layers.h"

#include <string>
#include <utility>
#include <vector>

#include "host/cef/surface/browser/browser.h"
#include "host/cef/surface/frame_store/frame_store.h"

namespace render::linux {
namespace {

namespace surface = host::cef::surface;

// The slot's pending content into the layer's texture, under the slot's lock.
std::uint64_t upload_slot(base::Slot<surface::FrameBuf>& slot, gl::Compositor& compositor,
                          int layer) {
    auto buf = slot.lock();
    if (!buf) return 0;
    // Without this return a slot with nothing pending would pass an empty list below, which is how
    // a full upload is asked for.
    if (!buf->full && buf->rects.empty()) return 0;
    std::vector<gl::Rect> rects;
    if (!buf->full) {
        for (const surface::DirtyRect& r : buf->rects)
            rects.push_back({r.x, r.y, r.width, r.height});
    }
    const std::uint64_t sent = compositor.layer(layer).upload(compositor.gl(), buf->pixels,
                                                              buf->width, buf->height, rects);
    // Cleared under the same lock as the upload, so content painted later cannot lose its marks,
    // and the next composite does not send this content again.
    buf->full = false;
    buf->rects.clear();
    return sent;
}

std::uint64_t update_layer(std::size_t slot, gl::Compositor& compositor, int layer, bool accel) {
    surface::Osr& store = surface::osr();
    if (accel) {
        take_accel(store.accel[slot], compositor, layer);
        return 0;
    }
    return upload_slot(store.frames[slot], compositor, layer);
}

}  // namespace

LayerUpload draw_cef_layers(gl::Compositor& compositor, std::int32_t width, std::int32_t height,
                            std::int32_t scale) {
    const auto start = std::chrono::steady_clock::now();
    const bool accel = surface::accelerated_paint();
    LayerUpload out;
    out.bytes = update_layer(surface::VIEW_SLOT, compositor, gl::VIEW_LAYER, accel);
    out.upload_time = std::chrono::steady_clock::now() - start;
    compositor.draw_ui(gl::VIEW_LAYER, {0, 0, width, height}, width, height);

    std::optional<surface::PopupState> popup;
    // Copies the state and drops its lock at the end of this statement, before the popup's frame
    // slot is locked.
    if (auto state = surface::osr().popup.lock()) popup = *state;
    if (!popup || !popup->visible || popup->width <= 0 || popup->height <= 0) return out;
    out.bytes += update_layer(surface::POPUP_SLOT, compositor, gl::POPUP_LAYER, accel);
    compositor.draw_ui(
        gl::POPUP_LAYER,
        {popup->x * scale, popup->y * scale, popup->width * scale, popup->height * scale}, width,
        height);
    return out;
}

void take_accel(base::Slot<std::optional<egl::DmabufFrame>>& slot, gl::Compositor& compositor,
                int layer) {
    std::optional<egl::DmabufFrame> frame;
    {
        auto held = slot.lock();
        if (!held) return;
        // Moving out of the optional alone would leave it engaged with a moved-from frame; the
        // exchange leaves the slot empty, so no frame is imported twice.
        frame = std::exchange(*held, std::nullopt);
    }
    if (!frame) return;
    auto imported = compositor.import_accelerated(layer, std::move(*frame));
    if (imported) {
        surface::osr().painted.store(true, std::memory_order_release);
    } else {
        surface::warn_once("cef dmabuf import failed: " + imported.error());
    }
}

}  // namespace render::linux
