#pragma once

// The browser view's geometry, as the window's GL surface measures it and the engine is told: the
// surface stack's own record, kept by the frame store.

#include "render/browser_ops/geometry.h"

namespace host::cef::surface {

using ViewState = render::linux::ViewGeometry;

}  // namespace host::cef::surface
