/*
 * Builds what a subsurface draws into. open_egl_display comes first; create_egl_window then picks
 * a config, makes a context, wraps the wl_surface in an EGL window, puts an EGL surface on that
 * and makes the result current, undoing the earlier steps when a later one fails. The methods of
 * EglWindow pass its plain handles on to the shared EGL and libwayland tables. Both tables are
 * dereferenced unchecked, so they must be loaded before a call that uses them.
 */
#include "render/subsurface/egl_setup.h"

#include <cstdio>
#include <optional>
#include <string>

#include "render/egl/egl.h"
#include "render/egl/egl_api.h"
#include "render/libwayland/libwayland.h"

namespace render::wayland_present {
namespace {

using render::egl::EglApi;

const EglApi& egl() {
    return *render::egl::api();
}

const libwayland::WlApi& wl_egl() {
    return *libwayland::api();
}

// Name and value pairs, closed by EGL_NONE. The profile mask has a meaning for desktop OpenGL, so
// that API must be bound on the thread when the context is made.
constexpr EGLint CONTEXT_ATTRS[] = {EGL_CONTEXT_MAJOR_VERSION,
                                    3,
                                    EGL_CONTEXT_MINOR_VERSION,
                                    3,
                                    EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                    EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                    EGL_NONE};

// eglChooseConfig treats these sizes as minimums, and alpha is not named, so configs with alpha or
// with deeper colours can match too; exact_config sorts them out.
constexpr EGLint OPAQUE_CONFIG[] = {EGL_SURFACE_TYPE,
                                    EGL_WINDOW_BIT,
                                    EGL_RENDERABLE_TYPE,
                                    EGL_OPENGL_BIT,
                                    EGL_RED_SIZE,
                                    8,
                                    EGL_GREEN_SIZE,
                                    8,
                                    EGL_BLUE_SIZE,
                                    8,
                                    EGL_NONE};

constexpr EGLint ALPHA_CONFIG[] = {EGL_SURFACE_TYPE,
                                   EGL_WINDOW_BIT,
                                   EGL_RENDERABLE_TYPE,
                                   EGL_OPENGL_BIT,
                                   EGL_RED_SIZE,
                                   8,
                                   EGL_GREEN_SIZE,
                                   8,
                                   EGL_BLUE_SIZE,
                                   8,
                                   EGL_ALPHA_SIZE,
                                   8,
                                   EGL_NONE};

// The EGL config among those matching `attrs` whose red, green and blue sizes are exactly 8 and
// whose alpha size is `alpha` (Mesa offers 10-bit configs first); none when there is no such one.
std::optional<EGLConfig> exact_config(EGLDisplay display, const EGLint* attrs, EGLint alpha) {
    EGLConfig configs[64];
    EGLint count = 0;
    // `count` is the number of configs written, at most 64, so the loop stays inside the array.
    // The call also succeeds when nothing matches, with a count of 0, hence the second test.
    if (egl().eglChooseConfig(display, attrs, configs, 64, &count) != EGL_TRUE || count <= 0) {
        return std::nullopt;
    }
    for (EGLint i = 0; i < count; ++i) {
        EGLint r = 0, g = 0, b = 0, a = 0;
        egl().eglGetConfigAttrib(display, configs[i], EGL_RED_SIZE, &r);
        egl().eglGetConfigAttrib(display, configs[i], EGL_GREEN_SIZE, &g);
        egl().eglGetConfigAttrib(display, configs[i], EGL_BLUE_SIZE, &b);
        egl().eglGetConfigAttrib(display, configs[i], EGL_ALPHA_SIZE, &a);
        // A config of 10, 10, 10 and 2 bits meets the minimums of OPAQUE_CONFIG but is passed over
        // here.
        if (r == 8 && g == 8 && b == 8 && a == alpha) return configs[i];
    }
    return std::nullopt;
}

// An opaque surface takes an 8-bit alpha config when the display has no config without alpha.
std::optional<EGLConfig> choose_config(EGLDisplay display, bool alpha) {
    if (alpha) return exact_config(display, ALPHA_CONFIG, 8);
    if (auto config = exact_config(display, OPAQUE_CONFIG, 0)) return config;
    // The same list serves again because it leaves alpha open; what changes is the exact alpha
    // size compared, from 0 to 8.
    return exact_config(display, OPAQUE_CONFIG, 8);
}

// `text` and the EGL error code read now, before anything is released.
base::Result<EglWindow> egl_failure_with_code(const char* text) {
    return base::err(std::string(text) + " (" + egl_error_text(last_egl_error()) + ")");
}

}  // namespace

std::string egl_error_text(std::int32_t code) {
    char text[16];
    // The cast prints a negative code as its unsigned bits. Eight digits after "0x" and the
    // terminator take 11 bytes, so 16 are enough.
    std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(code));
    return text;
}

// Reading also resets the thread's code to EGL_SUCCESS, so a second call does not repeat the first
// answer.
std::int32_t last_egl_error() {
    return egl().eglGetError();
}

base::Result<void*> open_egl_display(wl_display* display) {
    EGLDisplay found = egl().eglGetPlatformDisplay(EGL_PLATFORM_WAYLAND_KHR, display, nullptr);
    if (found == EGL_NO_DISPLAY) {
        return base::err("eglGetPlatformDisplay(EGL_PLATFORM_WAYLAND_KHR) failed");
    }
    // Initialising a display that is already initialised succeeds and changes nothing, so sharing
    // it with GDK is no conflict.
    if (egl().eglInitialize(found, nullptr, nullptr) != EGL_TRUE) {
        return base::err("eglInitialize failed");
    }
    // The binding belongs to the calling thread, so create_egl_window has to run on this same
    // thread.
    if (egl().eglBindAPI(EGL_OPENGL_API) != EGL_TRUE) {
        return base::err("eglBindAPI(EGL_OPENGL_API) failed");
    }
    return found;
}

void release_current(void* display) {
    egl().eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

bool EglWindow::make_current() const {
    return egl().eglMakeCurrent(display, surface, surface, context) == EGL_TRUE;
}

void EglWindow::swap() const {
    egl().eglSwapBuffers(display, surface);
}

void EglWindow::resize(std::int32_t width, std::int32_t height) const {
    // The two zeros are the offset of the new buffer from the old one: the top left corner stays
    // in place.
    wl_egl().wl_egl_window_resize(window, width, height, 0, 0);
}

// EGL puts off destroying a surface or context while it is current, so both are released first.
// The EGL window goes after the surface built on it. The handles keep their values, so `made`
// still answers true and a second call on them, or on a copy, would destroy them twice. The
// display stays initialised.
void EglWindow::destroy() const {
    release_current(display);
    egl().eglDestroySurface(display, surface);
    egl().eglDestroyContext(display, context);
    wl_egl().wl_egl_window_destroy(window);
}

base::Result<EglWindow> create_egl_window(void* display, wl_proxy* surface, std::int32_t width,
                                          std::int32_t height, const EglWindowKind& kind) {
    const std::optional<EGLConfig> config = choose_config(display, kind.alpha);
    if (!config) return base::err(kind.no_config);
    EglWindow w;
    w.display = display;
    w.context = egl().eglCreateContext(display, *config, EGL_NO_CONTEXT, CONTEXT_ATTRS);
    if (w.context == EGL_NO_CONTEXT) return egl_failure_with_code(kind.context_failed);
    w.window = wl_egl().wl_egl_window_create(reinterpret_cast<wl_surface*>(surface), width, height);
    if (!w.window) {
        egl().eglDestroyContext(display, w.context);
        // Carries no EGL code, because wl_egl_window_create belongs to libwayland-egl and sets
        // none.
        return base::err(kind.window_failed);
    }
    // Takes the same config as the context, since eglMakeCurrent refuses a surface and context
    // that are not compatible.
    w.surface = egl().eglCreateWindowSurface(
        display, *config, reinterpret_cast<EGLNativeWindowType>(w.window), nullptr);
    if (w.surface == EGL_NO_SURFACE) {
        auto failed = egl_failure_with_code(kind.surface_failed);
        wl_egl().wl_egl_window_destroy(w.window);
        egl().eglDestroyContext(display, w.context);
        return failed;
    }
    // The swap interval set below applies to the surface that is current on the thread, so this
    // has to come first.
    if (!w.make_current()) {
        auto failed = egl_failure_with_code(kind.current_failed);
        egl().eglDestroySurface(display, w.surface);
        wl_egl().wl_egl_window_destroy(w.window);
        egl().eglDestroyContext(display, w.context);
        return failed;
    }
    // Interval 1 would block the main loop in eglSwapBuffers until the compositor's release.
    egl().eglSwapInterval(display, 0);
    return w;
}

}  // namespace render::wayland_present
