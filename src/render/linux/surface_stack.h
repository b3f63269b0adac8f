#pragma once

// The window surface stack: the framework's main window turned into the program's own drawing
// surface. The framework's webview is hidden; a GLArea inside an event box (which takes the
// input) fills the window, is redrawn only when the video or the page changed, and composites
// the libmpv video under the browser's page layers. The stack reports the view geometry and the
// monitor's refresh rate to the browser host, which it reaches only through the table of
// render/browser_ops; the page's frames it takes from its own frame store (render/page_frames).
//
// Everything here runs on the GTK main thread. The three setup entry points may be called from
// any thread (they hop through framework::call_main); the rest is main thread only. GTK's types are
// only named here.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "base/result.h"
#include "framework/window.h"
#include "render/browser_ops/browser_ops.h"
#include "render/main_thread/main_thread.h"
#include "render/page_frames/geometry.h"

// The GNU dialects predefine `linux` as a macro; the build is plain ISO C++ for this namespace's
// sake (CMAKE_CXX_EXTENSIONS in the top-level CMakeLists.txt).
#ifdef linux
#error "`linux` is a macro: build with GNU extensions off (CMAKE_CXX_EXTENSIONS OFF)"
#endif

typedef struct _GtkGLArea GtkGLArea;
typedef struct _GtkWidget GtkWidget;

namespace render::linux {

// The view as the stack measures it: the frame store's record, which the browser host reads.
using page_frames::ViewGeometry;

inline constexpr char NOT_ATTACHED[] = "the video surface is not attached";

struct Surfaces {
    GtkGLArea* area = nullptr;
    GtkWidget* event_box = nullptr;  // holds the area, takes the input
};

// Clear to magenta instead of black (MIRN_DESKTOP_TEST_LAYER=1). Set once.
extern std::atomic<bool> TEST_LAYER;
// Frame-clock ticks since the last paint-bandwidth report.
extern std::atomic<std::uint64_t> TICKS;

// Setup entry points. Each records the calling thread as the main thread the first time (when it
// is), then does its work there; each builds the stack first.
// Marks the toplevel opaque (following every resize) and, with MIRN_DESKTOP_TRACE_LAYOUT, traces
// its scroll events.
base::Result<void> make_window_opaque(const framework::Window& window);
// Clears the surface to magenta from now on and redraws it.
base::Result<void> install_test_layer(const framework::Window& window);
// The browser view geometry measured from the GLArea.
base::Result<ViewGeometry> cef_view_state(const framework::Window& window);

// Builds the stack in `window` once; later calls succeed at once, and fail once the area has
// been destroyed with its window. Main thread.
base::Result<void> build_surfaces(const framework::Window& window);
// The built stack; none before `build_surfaces` succeeded or after the area was destroyed. When
// the area is unrealized, libmpv's render context is freed on it first. Main thread (a panic
// elsewhere).
const std::optional<Surfaces>& built_surfaces();

// `op(surfaces)` as a base::Result, or NOT_ATTACHED when there is no stack. Main thread.
template <class F>
base::ResultOf<F, const Surfaces> with_surfaces(F&& op) {
    const std::optional<Surfaces>& built = built_surfaces();
    if (!built) return base::err(NOT_ATTACHED);
    return base::invoke_as_result(op, *built);
}

// Asks for the area's redraw: from GTK, or at the next frame tick where the frames go to a window
// of their own (render/linux/x11_output.h). Main thread.
void queue_redraw(GtkGLArea* area);

// The area's size in device pixels (its allocation, at least 1 × 1, times its scale factor) and
// that scale factor (at least 1).
struct DeviceSize {
    std::int32_t scale, width, height;
};
DeviceSize device_size(GtkGLArea* area);

// The area's allocation (at least 1 × 1, logical pixels), its scale factor (at least 1) and its
// origin on the screen ((0, 0) without a GdkWindow).
ViewGeometry view_state_of(GtkGLArea* area);
// Hands the area's view state and its monitor's refresh rate (whole hertz) to the browser host.
void push_view_state(GtkGLArea* area);
// A refresh rate in millihertz to the nearest whole hertz (0 stays 0).
std::int32_t refresh_hz(std::int32_t millihertz);

// The "[scroll] toplevel saw …" line of the layout trace; `direction` is GdkScrollDirection.
std::string scroll_line(int direction, double delta_x, double delta_y);

}  // namespace render::linux
