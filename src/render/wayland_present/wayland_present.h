#pragma once

// The native Wayland presenter: the page layers, and the video, on subsurfaces of the window's
// own wl_surface, paced by their frame callbacks instead of GTK's frame clock. All of it runs on
// the GTK main thread. GTK's types are only named here.
//
// Not built yet: `ensure` never starts it, so the window stays on the GTK path and the other
// operations have nothing to act on.

#include "render/wayland_present/flags.h"

typedef struct _GtkGLArea GtkGLArea;

namespace render::wayland_present {

// Starts the presenter when it is wanted and can start; whether it runs. Every frame tick of the
// window's GLArea asks.
bool ensure(GtkGLArea* area);
// The page subsurface exists and has no frame in flight: a new page frame may be drawn at once.
bool ui_ready();
// Draws the page layers onto the page subsurface and swaps.
void draw_and_swap();
// Follows the GLArea's allocation and scale (size, buffer scale, position in the parent).
void note_geometry(GtkGLArea* area);
// Lets the video subsurface draw when libmpv has a new frame.
void kick_video();

}  // namespace render::wayland_present
