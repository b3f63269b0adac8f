#pragma once

// The surface stack's table of browser operations (render/browser_ops), filled from the
// browser host: its operations (host/cef/browser) and its input (host/cef/gdk_input). The
// start-up installs it before the stack is built.

#include "render/browser_ops/browser_ops.h"

namespace shell {

// The table, every slot set.
render::linux::BrowserOps browser_ops();

}  // namespace shell
