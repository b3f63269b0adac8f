#pragma once

// The surface stack's table of browser operations (render/linux/browser_ops), filled from the
// browser host: its operations (host/cef/surface/browser), its input (host/cef/gdk_input) and its
// frame store (host/cef/surface/frame_store). The start-up installs it before the stack is built.

#include "host/cef/surface/frame_store/view_state.h"
#include "render/linux/browser_ops/browser_ops.h"

namespace shell {

// The table, every slot set.
render::linux::BrowserOps browser_ops();

// The surface's view geometry as the browser host keeps it.
host::cef::surface::ViewState view_state(const render::linux::ViewGeometry& view);

}  // namespace shell
