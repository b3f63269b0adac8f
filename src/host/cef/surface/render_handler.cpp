/*
 * Answers the engine's questions about the off-screen view and passes what it paints on to the
 * shared frame store. Geometry callbacks compute from a copy of the stored view; paint and popup
 * callbacks translate the engine's types into the store's. A shared-texture frame goes through
 * accelerated_frame first, to gain descriptors that outlast the callback. Reports on selection and
 * text input end in SELECTION and EDITABLE. Engine objects passed as arguments bring a reference
 * with them, which is why even a callback with nothing to do releases its browser.
 */
#include "host/cef/surface/render_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/env.h"
#include "base/io.h"
#include "host/cef/abi/abi.h"
#include "host/cef/browser/browser.h"
#include "render/dmabuf_frame/dmabuf_frame.h"
#include "render/page_frames/frame_store.h"

// Every callback runs on the engine's UI thread. Each takes one frame-store lock at a time
// (render/page_frames); the view geometry is copied out under its lock and answered from the copy.

namespace host::cef::surface {

constexpr base::Switch TRACE_INPUT{"MIRN_DESKTOP_TRACE_INPUT"};

namespace {

namespace frames = render::page_frames;

// When the lock gives nothing, the default view stands in (1 by 1 at scale 1), so the geometry
// callbacks still have an answer.
ViewState view() {
    if (auto stored = frames::store().view.lock()) return *stored;
    return ViewState{};
}

cef_accessibility_handler_t* get_accessibility_handler(cef_render_handler_t*) noexcept {
    return nullptr;
}

// With 0 the rectangle stays unfilled and the engine falls back on the view rectangle.
int get_root_screen_rect(cef_render_handler_t*, cef_browser_t* browser, cef_rect_t*) noexcept {
    abi::release(browser);
    return 0;
}

void get_view_rect(cef_render_handler_t*, cef_browser_t* browser, cef_rect_t* rect) noexcept {
    abi::release(browser);
    const ViewState v = view();
    // The engine requires a rectangle that is not empty, so a view of 0 by 300 is reported as 1 by
    // 300. The origin is 0, 0 because the place on the screen is told through get_screen_point and
    // get_screen_info.
    if (rect) *rect = {0, 0, std::max(v.width, 1), std::max(v.height, 1)};
}

int get_screen_point(cef_render_handler_t*, cef_browser_t* browser, int view_x, int view_y,
                     int* screen_x, int* screen_y) noexcept {
    abi::release(browser);
    const ViewState v = view();
    // The view's origin is added to the point: (10, 20) in a view placed at (100, 50) becomes
    // (110, 70).
    if (screen_x) *screen_x = view_x + v.screen_x;
    if (screen_y) *screen_y = view_y + v.screen_y;
    return 1;
}

int get_screen_info(cef_render_handler_t*, cef_browser_t* browser,
                    cef_screen_info_t* info) noexcept {
    abi::release(browser);
    if (!info) return 0;
    const ViewState v = view();
    // The view stands in for the whole screen, with nothing set aside for panels, so the page sees
    // a screen exactly as large as its view.
    const cef_rect_t screen{v.screen_x, v.screen_y, std::max(v.width, 1), std::max(v.height, 1)};
    info->device_scale_factor = v.scale;
    // Four channels of 8 bits each.
    info->depth = 32;
    info->depth_per_component = 8;
    info->is_monochrome = 0;
    info->rect = screen;
    info->available_rect = screen;
    return 1;
}

void on_popup_show(cef_render_handler_t*, cef_browser_t* browser, int show) noexcept {
    abi::release(browser);
    frames::popup_show(frames::store(), show != 0);
}

void on_popup_size(cef_render_handler_t*, cef_browser_t* browser, const cef_rect_t* rect) noexcept {
    abi::release(browser);
    if (!rect) return;
    frames::popup_size(frames::store(), rect->x, rect->y, rect->width, rect->height);
}

// Handles a CPU paint. The pixel buffer belongs to the engine and is valid only during this call,
// so it goes to the store here and its pointer is not kept.
void on_paint(cef_render_handler_t*, cef_browser_t* browser, cef_paint_element_type_t type,
              size_t dirty_rects_count, const cef_rect_t* dirty_rects, const void* buffer,
              int width, int height) noexcept {
    abi::release(browser);
    if (width <= 0 || height <= 0 || !buffer) return;
    // Reused across paints: the UI thread is the only caller.
    thread_local std::vector<frames::DirtyRect> rects;
    // Clearing keeps the capacity, so repeated paints soon stop allocating.
    rects.clear();
    // Without rectangles the store receives an empty list along with the full buffer.
    if (dirty_rects) {
        for (std::size_t i = 0; i < dirty_rects_count; ++i) {
            const cef_rect_t& r = dirty_rects[i];
            rects.push_back({r.x, r.y, r.width, r.height});
        }
    }
    frames::store_paint(frames::store(), frames::slot_for(type), buffer, width, height, rects);
}

// Handles a shared-texture paint. The dirty rectangles are ignored and the frame is passed on
// whole; one that cannot be described is dropped, which leaves the store as it was.
void on_accelerated_paint(cef_render_handler_t*, cef_browser_t* browser,
                          cef_paint_element_type_t type, size_t, const cef_rect_t*,
                          const cef_accelerated_paint_info_t* info) noexcept {
    abi::release(browser);
    if (!info || info->plane_count <= 0) return;
    auto frame = accelerated_frame(*info);
    if (!frame) return;
    // Moving the frame hands its duplicated descriptors to the store, so nothing is left to close
    // here.
    frames::store_accelerated(frames::store(), frames::slot_for(type), std::move(*frame));
}

void get_touch_handle_size(cef_render_handler_t*, cef_browser_t* browser, int,
                           cef_size_t*) noexcept {
    abi::release(browser);
}

void on_touch_handle_state_changed(cef_render_handler_t*, cef_browser_t* browser,
                                   const cef_touch_handle_state_t*) noexcept {
    abi::release(browser);
}

int start_dragging(cef_render_handler_t*, cef_browser_t* browser, cef_drag_data_t* drag_data,
                   uint32_t, int, int) noexcept {
    abi::release(browser);
    abi::release(drag_data);
    return 0;  // the page starts no drag and drop
}

void update_drag_cursor(cef_render_handler_t*, cef_browser_t* browser, uint32_t) noexcept {
    abi::release(browser);
}

void on_scroll_offset_changed(cef_render_handler_t*, cef_browser_t* browser, double,
                              double) noexcept {
    abi::release(browser);
}

void on_ime_composition_range_changed(cef_render_handler_t*, cef_browser_t* browser,
                                      const cef_range_t*, size_t, const cef_rect_t*) noexcept {
    abi::release(browser);
}

void on_text_selection_changed(cef_render_handler_t*, cef_browser_t* browser,
                               const cef_string_t* selected_text, const cef_range_t*) noexcept {
    abi::release(browser);
    // Converted before the lock is taken, which keeps the locked part down to one move.
    std::string text = abi::utf8(selected_text);
    if (auto selection = SELECTION->lock()) *selection = std::move(text);
}

void on_virtual_keyboard_requested(cef_render_handler_t*, cef_browser_t* browser,
                                   cef_text_input_mode_t input_mode) noexcept {
    abi::release(browser);
    const bool editable = input_mode != CEF_TEXT_INPUT_MODE_NONE;
    // Relaxed order is enough because the flag stands alone: no other data is published through
    // it.
    EDITABLE.store(editable, std::memory_order_relaxed);
    if (TRACE_INPUT.present())
        base::log_line("[input] editable field focused: ", editable ? "true" : "false");
}

}  // namespace

std::optional<render::egl::DmabufFrame> accelerated_frame(
    const cef_accelerated_paint_info_t& info) {
    std::uint32_t fourcc = 0;
    // The engine names channels in memory order, DRM from the high end of a little-endian word, so
    // the letters appear reversed: bytes R, G, B, A are AB24 and bytes B, G, R, A are AR24.
    switch (info.format) {
        case CEF_COLOR_TYPE_RGBA_8888:
            fourcc = render::egl::FOURCC_AB24;
            break;
        case CEF_COLOR_TYPE_BGRA_8888:
            fourcc = render::egl::FOURCC_AR24;
            break;
        default:
            warn_once("cef accelerated paint delivered colour type ColorType(" +
                      std::to_string(static_cast<int>(info.format)) +
                      "), which has no DRM fourcc here");
            return std::nullopt;
    }
    const cef_rect_t& visible = info.visible_rect;
    // The frame carries a size but no offset, so the visible rectangle can only be used when it
    // starts at the origin. A coded size of 1920 by 1088 with 1920 by 1080 visible at (0, 0) gives
    // a height of 1080; the same rectangle at (0, 8) gives 1088.
    const bool use_visible =
        visible.x == 0 && visible.y == 0 && visible.width > 0 && visible.height > 0;
    const int width = use_visible ? visible.width : info.coded_size.width;
    const int height = use_visible ? visible.height : info.coded_size.height;

    // The engine's descriptors live for the callback only: the frame owns duplicates, which no
    // child process inherits.
    std::vector<render::egl::Plane> planes;
    // The count comes from the engine and is capped at the length of the planes array.
    const int count = std::min(info.plane_count, CEF_ACCELERATED_PAINT_MAX_PLANES);
    for (int i = 0; i < count; ++i) {
        const cef_accelerated_paint_plane_t& plane = info.planes[i];
        const int fd = ::fcntl(plane.fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            warn_once("cef accelerated paint: dup of a dmabuf descriptor failed");
            // No frame owns the earlier duplicates yet, so they are closed by hand: if the third
            // plane fails, the first two would otherwise stay open.
            for (const auto& made : planes) ::close(made.fd);
            return std::nullopt;
        }
        planes.push_back({fd, plane.offset, plane.stride});
    }
    return render::egl::DmabufFrame(fourcc, info.modifier, width, height, std::move(planes));
}

// The handler has no state of its own. Its callbacks ignore their first argument and work on the
// frame store and on process-wide values.
cef_render_handler_t* new_render_handler() {
    cef_render_handler_t* h = abi::Counted<cef_render_handler_t>::create();
    h->get_accessibility_handler = &get_accessibility_handler;
    h->get_root_screen_rect = &get_root_screen_rect;
    h->get_view_rect = &get_view_rect;
    h->get_screen_point = &get_screen_point;
    h->get_screen_info = &get_screen_info;
    h->on_popup_show = &on_popup_show;
    h->on_popup_size = &on_popup_size;
    h->on_paint = &on_paint;
    h->on_accelerated_paint = &on_accelerated_paint;
    h->get_touch_handle_size = &get_touch_handle_size;
    h->on_touch_handle_state_changed = &on_touch_handle_state_changed;
    h->start_dragging = &start_dragging;
    h->update_drag_cursor = &update_drag_cursor;
    h->on_scroll_offset_changed = &on_scroll_offset_changed;
    h->on_ime_composition_range_changed = &on_ime_composition_range_changed;
    h->on_text_selection_changed = &on_text_selection_changed;
    h->on_virtual_keyboard_requested = &on_virtual_keyboard_requested;
    return h;
}

}  // namespace host::cef::surface
