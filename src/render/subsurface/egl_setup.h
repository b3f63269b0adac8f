#pragma once

// The EGL set-up of the native presenter's subsurfaces, on the program's one EGL table
// (render/egl): the Wayland platform display, an exact 8-bit window config, an OpenGL 3.3 core
// context and a window surface on a wl_egl_window of the subsurface's own wl_surface. EGL's
// headers stay in the .cpp file: its handles are plain pointers here. Callers check that the
// table is loaded (render::egl::api()) first.
//
// Threads: the main thread only (EGL binds a context to the calling thread, and the presenter
// draws there); the table itself may be loaded from any thread. Lock order: none; it takes no
// lock.

#include <cstdint>
#include <string>

#include "base/result.h"

struct wl_display;
struct wl_egl_window;
struct wl_proxy;

namespace render::wayland_present {

// An EGL error code in lower-case hexadecimal, at least four digits, after "0x": "0x300b".
std::string egl_error_text(std::int32_t code);
// The calling thread's last EGL error code.
std::int32_t last_egl_error();

// The EGL display of `display` (EGL_PLATFORM_WAYLAND_KHR, the same one GDK's GL context uses),
// initialised, with desktop OpenGL bound on this thread for the contexts made next.
base::Result<void*> open_egl_display(wl_display* display);

// Makes no surface and no context current on this thread for `display`.
void release_current(void* display);

// What one subsurface draws into: its context, its window surface and the wl_egl_window under
// that, on a display it does not own. Plain handles: a copy shares them, `destroy` ends them.
struct EglWindow {
    void* display = nullptr;
    void* context = nullptr;
    void* surface = nullptr;
    wl_egl_window* window = nullptr;

    bool made() const { return context != nullptr; }
    // eglMakeCurrent with this surface and context; false when EGL refuses.
    bool make_current() const;
    // eglSwapBuffers: shows the frame and commits the wl_surface with its pending requests.
    void swap() const;
    // A new buffer size in device pixels, taken by the next frame.
    void resize(std::int32_t width, std::int32_t height) const;
    // Makes nothing current, then destroys the surface, the context and the EGL window.
    void destroy() const;
};

// How one kind of subsurface is set up, and its failure texts.
struct EglWindowKind {
    // With an 8-bit alpha channel (blended over what is below); else opaque, preferring a config
    // without alpha.
    bool alpha = false;
    const char* no_config = "";
    // These three are followed by " (0x…)" with the EGL error.
    const char* context_failed = "";
    const char* surface_failed = "";
    const char* current_failed = "";
    const char* window_failed = "";
};

// A window of width × height device pixels on `surface`, current on this thread with swap
// interval 0 (a swap never waits for the compositor). A failure releases what it made, in the
// order surface, EGL window, context, and leaves the current context alone.
base::Result<EglWindow> create_egl_window(void* display, wl_proxy* surface, std::int32_t width,
                                          std::int32_t height, const EglWindowKind& kind);

}  // namespace render::wayland_present
