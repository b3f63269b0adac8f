#include "lib/browser_ops/browser_ops.h"

#include <utility>

#include "host/cef/browser/browser.h"
#include "host/cef/gdk_input/gdk_input.h"
#include "render/page_frames/frame_store.h"

namespace shell {
namespace {

namespace surface = host::cef::surface;
using render::linux::PageLayer;

std::size_t slot_of(PageLayer layer) {
    return layer == PageLayer::View ? surface::VIEW_SLOT : surface::POPUP_SLOT;
}

bool page_dirty() {
    return surface::osr().dirty.load();
}

bool take_page_dirty() {
    return surface::osr().dirty.exchange(false);
}

std::uint64_t upload_frame(
    PageLayer layer,
    const std::function<std::uint64_t(const render::linux::PendingFrame&)>& upload) {
    auto buf = surface::osr().frames[slot_of(layer)].lock();
    if (!buf) return 0;
    const std::uint64_t sent =
        upload({buf->pixels, buf->width, buf->height, buf->full, buf->rects});
    buf->full = false;
    buf->rects.clear();
    return sent;
}

std::optional<render::egl::DmabufFrame> take_accelerated(PageLayer layer) {
    auto held = surface::osr().accel[slot_of(layer)].lock();
    if (!held) return std::nullopt;
    return std::exchange(*held, std::nullopt);
}

std::optional<render::linux::PopupRect> popup() {
    auto state = surface::osr().popup.lock();
    if (!state) return std::nullopt;
    return *state;
}

void mark_painted() {
    surface::osr().painted.store(true, std::memory_order_release);
}

void mark_page_whole() {
    for (auto& frame : surface::osr().frames) {
        auto buf = frame.lock();
        if (!buf || buf->pixels.empty()) continue;
        buf->full = true;
        buf->rects.clear();
    }
    surface::osr().dirty.store(true);
}

void add_uploaded(std::uint64_t bytes) {
    surface::osr().uploaded_bytes.fetch_add(bytes);
}

render::linux::PaintCounts take_paint_counts() {
    const std::uint64_t bytes = surface::osr().uploaded_bytes.exchange(0);
    const std::uint64_t paints = surface::osr().frames_delivered.exchange(0);
    return {bytes, paints};
}

void warn_once(std::string_view text) {
    surface::warn_once(text);
}

}  // namespace

render::linux::BrowserOps browser_ops() {
    render::linux::BrowserOps ops;
    ops.note_view = surface::note_view;
    ops.note_refresh_rate = surface::note_refresh_rate;
    ops.tick_begin_frame = surface::tick_external_begin_frame;
    ops.connect_input = host::cef::gdk_input::connect;
    ops.page_dirty = page_dirty;
    ops.take_page_dirty = take_page_dirty;
    ops.accelerated_paint = surface::accelerated_paint;
    ops.upload_frame = upload_frame;
    ops.take_accelerated = take_accelerated;
    ops.popup = popup;
    ops.mark_painted = mark_painted;
    ops.mark_page_whole = mark_page_whole;
    ops.add_uploaded = add_uploaded;
    ops.take_paint_counts = take_paint_counts;
    ops.warn_once = warn_once;
    return ops;
}

}  // namespace shell
