#pragma once

// What the X child windows the frames go to (render/linux/x11_output.h, render/linux/soft_output.h)
// share. Xlib stays out of this header. Main thread only.

typedef struct _GtkGLArea GtkGLArea;

namespace render::linux {

// Moves and sizes the child window `window` (an X window of the area's toplevel) over `area`, in
// device pixels; X errors are ignored (the window may be going).
void place_over(GtkGLArea* area, unsigned long window);

}  // namespace render::linux
