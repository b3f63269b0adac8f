#include "render/layers/layers.h"

#include <string>
#include <utility>

namespace render::linux {
namespace {

// The layer's pending content into its texture, under the frame's lock.
std::uint64_t upload_pending(PageLayer from, gl::Compositor& compositor, int layer) {
    return browser_ops().upload_frame(from, [&](const PendingFrame& frame) -> std::uint64_t {
        if (!frame.full && frame.rects.empty()) return 0;
        std::span<const gl::Rect> rects;
        if (!frame.full) rects = frame.rects;
        return compositor.layer(layer).upload(compositor.gl(), frame.pixels, frame.width,
                                              frame.height, rects);
    });
}

std::uint64_t update_layer(PageLayer from, gl::Compositor& compositor, int layer, bool accel) {
    if (accel) {
        take_accel(from, compositor, layer);
        return 0;
    }
    return upload_pending(from, compositor, layer);
}

}  // namespace

LayerUpload draw_cef_layers(gl::Compositor& compositor, std::int32_t width, std::int32_t height,
                            std::int32_t scale) {
    const auto start = std::chrono::steady_clock::now();
    const BrowserOps& ops = browser_ops();
    const bool accel = ops.accelerated_paint();
    LayerUpload out;
    out.bytes = update_layer(PageLayer::View, compositor, gl::VIEW_LAYER, accel);
    out.upload_time = std::chrono::steady_clock::now() - start;
    compositor.draw_ui(gl::VIEW_LAYER, {0, 0, width, height}, width, height);

    const std::optional<PopupRect> popup = ops.popup();
    if (!popup || !popup->visible || popup->width <= 0 || popup->height <= 0) return out;
    out.bytes += update_layer(PageLayer::Popup, compositor, gl::POPUP_LAYER, accel);
    compositor.draw_ui(
        gl::POPUP_LAYER,
        {popup->x * scale, popup->y * scale, popup->width * scale, popup->height * scale}, width,
        height);
    return out;
}

void take_accel(PageLayer from, gl::Compositor& compositor, int layer) {
    std::optional<egl::DmabufFrame> frame = browser_ops().take_accelerated(from);
    if (!frame) return;
    auto imported = compositor.import_accelerated(layer, std::move(*frame));
    if (imported) {
        browser_ops().mark_painted();
    } else {
        browser_ops().warn_once("cef dmabuf import failed: " + imported.error());
    }
}

}  // namespace render::linux
