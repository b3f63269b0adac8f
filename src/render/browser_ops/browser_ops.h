#pragma once

// What the surface stack needs of the browser host: its operations, as a table of function
// pointers the start-up fills (`set_browser_ops`). The browser host sits above the whole surface
// stack, which knows it only through this table; the page's frames come through the stack's own
// frame store (render/page_frames), which the host writes.
//
// Threads: the table is set once on the main thread before the surface stack is built, and every
// slot is called on the main thread. Until it is set, every slot does nothing: there is no
// browser.

#include <cstdint>
#include <string_view>

#include "render/page_frames/geometry.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace render::linux {

struct BrowserOps {
    // Stores the view geometry and, when it changed, has the browser ask for it again.
    void (*note_view)(const page_frames::ViewGeometry& view) = nullptr;
    // The monitor's refresh rate in whole hertz (0 when unknown) for the browser's frame rate.
    void (*note_refresh_rate)(std::int32_t hertz) = nullptr;
    // One external begin-frame when the window's frame clock drives the browser; every tick.
    void (*tick_begin_frame)() = nullptr;
    // Wires the browser's keyboard, pointer and wheel input on the event box over the view and on
    // the toplevel; once, when the stack is built.
    void (*connect_input)(GtkWidget* event_box, GtkWindow* toplevel) = nullptr;
    // Prints "mirn: " + text the first time the text is given in the run.
    void (*warn_once)(std::string_view text) = nullptr;
};

// Installs the table (every slot set, else a panic). Start-up, main thread, before the stack.
void set_browser_ops(const BrowserOps& ops);
// The installed table, or the one that does nothing.
const BrowserOps& browser_ops();

}  // namespace render::linux
