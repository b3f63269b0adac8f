#pragma once

// What the surface stack, the page layers and the video path need of the browser host: its
// operations and its frame store, as a table of function pointers the start-up fills
// (`set_browser_ops`). The browser host sits above the whole surface stack, which knows it only
// through this table.
//
// Threads: the table is set once on the main thread before the surface stack is built, and every
// slot is called on the main thread (with the compositor's GL context current where it uploads or
// takes frames). Until it is set, every slot does nothing: there is no browser, the page has no
// frame, the popup is hidden, nothing is accelerated.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "render/browser_ops/geometry.h"
#include "render/dmabuf_frame/dmabuf_frame.h"
#include "render/texture/rect.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace render::linux {

// The page's two layers: the browser's view and its popup (a select list).
enum class PageLayer { View, Popup };

// A CPU page frame and what changed in it since the compositor last took it, lent to the
// compositor under the frame's lock.
struct PendingFrame {
    // Premultiplied BGRA, rows top to bottom, stride width × 4.
    std::span<const std::uint8_t> pixels;
    std::int32_t width = 0;  // device pixels
    std::int32_t height = 0;
    // The whole frame must be uploaded; else only `rects` (none: nothing changed).
    bool full = false;
    std::span<const gl::Rect> rects;
};

// Page bytes sent to textures and frames the browser delivered, since the last take.
struct PaintCounts {
    std::uint64_t bytes = 0;
    std::uint64_t paints = 0;
};

struct BrowserOps {
    // Stores the view geometry and, when it changed, has the browser ask for it again.
    void (*note_view)(const ViewGeometry& view) = nullptr;
    // The monitor's refresh rate in whole hertz (0 when unknown) for the browser's frame rate.
    void (*note_refresh_rate)(std::int32_t hertz) = nullptr;
    // One external begin-frame when the window's frame clock drives the browser; every tick.
    void (*tick_begin_frame)() = nullptr;
    // Wires the browser's keyboard, pointer and wheel input on the event box over the view and on
    // the toplevel; once, when the stack is built.
    void (*connect_input)(GtkWidget* event_box, GtkWindow* toplevel) = nullptr;
    // Something new is in the frame store (read only).
    bool (*page_dirty)() = nullptr;
    // The same, swapped back to false.
    bool (*take_page_dirty)() = nullptr;
    // The browser paints through dmabuf frames, not CPU frames; fixed for the process.
    bool (*accelerated_paint)() = nullptr;
    // Runs `upload` on the layer's CPU frame under its lock, then marks it taken (nothing
    // pending); the bytes `upload` answers. 0, without running it, when the frame's lock is
    // poisoned.
    std::uint64_t (*upload_frame)(
        PageLayer layer, const std::function<std::uint64_t(const PendingFrame&)>& upload) = nullptr;
    // The layer's dmabuf frame not taken yet, taken; none when there is none or its lock is
    // poisoned.
    std::optional<egl::DmabufFrame> (*take_accelerated)(PageLayer layer) = nullptr;
    // The popup's rectangle; none when it cannot be read.
    std::optional<PopupRect> (*popup)() = nullptr;
    // A dmabuf frame was imported: the page has painted.
    void (*mark_painted)() = nullptr;
    // Marks every CPU frame held for a whole upload and the page dirty: a compositor that starts
    // late (the native presenter's) has none of the page that was already taken.
    void (*mark_page_whole)() = nullptr;
    // Counts page bytes sent to textures.
    void (*add_uploaded)(std::uint64_t bytes) = nullptr;
    // The counts since the last take, set back to zero.
    PaintCounts (*take_paint_counts)() = nullptr;
    // Prints "mirn: " + text the first time the text is given in the run.
    void (*warn_once)(std::string_view text) = nullptr;
};

// Installs the table (every slot set, else a panic). Start-up, main thread, before the stack.
void set_browser_ops(const BrowserOps& ops);
// The installed table, or the one that does nothing.
const BrowserOps& browser_ops();

}  // namespace render::linux
