#pragma once

// What the native presenter's page and video subsurfaces are both made of: a desynchronised
// wl_subsurface of the toplevel's wl_surface with an empty input region, an EGL window with a
// context of its own on it, its place, size and buffer scale, and its frame pacing (at most one
// frame in flight, the next one drawn when the compositor has released the last).
//
// Threads: the main thread only, like everything of the presenter; a Subsurface lives in its
// owner's main-thread state and is never shared. Lock order: none; it takes no lock.

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "render/subsurface/egl_setup.h"
#include "render/subsurface/protocol.h"
#include "render/texture/rect.h"

namespace render::wayland_present {

// The objects a subsurface is made on. GDK owns all but the subcompositor, which is bound once.
struct Parent {
    wl_proxy* compositor = nullptr;
    wl_proxy* subcompositor = nullptr;
    // The toplevel GdkWindow's wl_surface.
    wl_proxy* surface = nullptr;
};

// What a subsurface's Wayland half says when it cannot be made.
struct SubsurfaceTexts {
    const char* create_failed = "";
    const char* role_failed = "";
};

// Plain handles: moving or copying one shares its objects, which only `close_drawing` and
// `close_surface` end. Dropping one ends nothing.
struct Subsurface {
    // Its own wl_surface and that surface's wl_subsurface role.
    wl_proxy* surface = nullptr;
    wl_proxy* role = nullptr;
    // The parent's wl_surface; a new position takes effect with its commit.
    wl_proxy* parent = nullptr;
    // Place in the parent and size, logical pixels (size at least 1 × 1).
    gl::Rect at{0, 0, 1, 1};
    // Integer buffer scale, at least 1.
    std::int32_t scale = 1;
    EglWindow egl;
    // The frame callback asked for by the last draw; null once it is done.
    wl_proxy* pending = nullptr;
    // No frame in flight: a new one may be drawn at once.
    bool ready = false;
    // A draw could not make the context current: nothing is in flight, the next tick draws.
    bool missed = false;

    // The buffer's size: the logical size times the scale, at least 1.
    std::int32_t device_width() const;
    std::int32_t device_height() const;

    // Starts a draw: not ready until its frame callback, the context current. When EGL refuses,
    // says so the first time `warned` is false ("[present] eglMakeCurrent failed for the {which}
    // surface …"), and the draw is missed: the surface stays ready.
    bool begin_draw(bool& warned, std::string_view which);
    // wl_surface.frame with `listener` added, kept as the pending callback.
    void request_frame(const CallbackListener& listener);

    // What `place` changed.
    struct Change {
        bool moved = false;
        bool resized = false;
    };
    // Moves (wl_subsurface.set_position) and resizes (the EGL window and the buffer scale) to
    // `to` at `scale`; the caller commits the parent when it moved.
    Change place(const gl::Rect& to, std::int32_t scale);

    // Makes nothing current, destroys the EGL window and frees the pending callback.
    void close_drawing();
    // Destroys the role, then the surface (each when made).
    void close_surface();
};

// A subsurface at `at` (logical pixels) and `scale` under `parent`, desynchronised, placed below
// `below` when that is not null, with an empty input region and its buffer scale. No EGL window
// yet. On failure nothing is left.
base::Result<Subsurface> open_subsurface(const Parent& parent, wl_proxy* below, const gl::Rect& at,
                                         std::int32_t scale, const SubsurfaceTexts& texts);

// Gives `s` its EGL window on `display`, of the subsurface's device size and current on success.
base::Result<void> attach_egl(Subsurface& s, void* display, const EglWindowKind& kind);

}  // namespace render::wayland_present
