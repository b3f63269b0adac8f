#pragma once

// The window surface stack as start-up uses it.

#include "base/result.h"
#include "framework/window.h"
#include "host/cef/surface/frame_store.h"

// The GNU dialects predefine `linux` as a macro; the build is plain ISO C++ for this namespace's
// sake (CMAKE_CXX_EXTENSIONS in the top-level CMakeLists.txt).
#ifdef linux
#error "`linux` is a macro: build with GNU extensions off (CMAKE_CXX_EXTENSIONS OFF)"
#endif

namespace render::linux {

base::Result<void> make_window_opaque(const framework::Window& window);
base::Result<void> install_test_layer(const framework::Window& window);
// The browser view geometry measured from the window's GL surface.
base::Result<host::cef::surface::ViewState> cef_view_state(const framework::Window& window);

}  // namespace render::linux
