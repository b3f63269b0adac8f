#pragma once

// Where GDK's GL context gets its EGL display, and whether dmabuf import can work there. Calls
// GDK on the thread that runs it (the main thread once GTK runs); the header itself is GTK-free.

#include "base/result.h"

namespace render::egl {

// The EGL display of GDK's default display: only a Wayland GDK display has one (GTK's GL context
// under X11 is GLX).
base::Result<void*> gdk_egl_display();

// Success when GDK's EGL display offers EGL_EXT_image_dma_buf_import, or why not. Computed once
// per process; every caller gets a copy of that answer.
base::Result<void> dmabuf_import_available();

}  // namespace render::egl
