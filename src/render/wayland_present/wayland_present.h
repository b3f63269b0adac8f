#pragma once

// The native Wayland presenter: the page layers on a subsurface of the window's own wl_surface,
// drawn by a compositor of its own and paced by the subsurface's frame callbacks instead of GTK's
// frame clock, with the video on a subsurface below it (render/video_subsurface). Wanted only
// with MIRN_DESKTOP_NATIVE_PRESENT (`requested`); any start-up failure but "not ready" gives up
// for the rest of the process and the window stays on the GTK path. libwayland and EGL are looked
// up at run time. GTK's types are only named here.
//
// Threads: the main thread only (its state panics elsewhere); the browser's paint callbacks and
// libmpv's threads only write the wake-up descriptor (render/present_flags), whose main
// loop source draws here. Lock order: none; it takes no lock.

#include <atomic>
#include <cstdint>

#include "render/present_flags/flags.h"

typedef struct _GtkGLArea GtkGLArea;

namespace render::wayland_present {

// A start-up failed for good: `ensure` never tries again in this process.
extern std::atomic<bool> GAVE_UP;
// Page frame callbacks since the last "[present] native …" line.
extern std::atomic<std::uint64_t> CALLBACKS;

// Starts the presenter when it is wanted and can start; whether it runs. Every frame tick of the
// window's GLArea asks.
bool ensure(GtkGLArea* area);
// The page subsurface exists and has no frame in flight: a new page frame may be drawn at once.
bool ui_ready();
// Draws the page layers onto the page subsurface and swaps.
void draw_and_swap();
// The GLArea's frame tick while the presenter runs: the page when it changed and no frame is in
// flight, else one begin-frame for an engine that paints only when asked; then the video's kick.
void tick();
// Follows the GLArea's allocation and scale (size, buffer scale, position in the parent), and
// places the video again when the page moved or changed size.
void note_geometry(GtkGLArea* area);
// Draws the page if it changed and lets the video draw; for libmpv's attach on the video surface.
void tick_backstop();
// Stops the video subsurface and then the page subsurface. The browser host's shutdown.
void stop();

// The video render path's entry points that the presenter calls back. The path sits above the
// presenter, so it hands them in (each time it attaches libmpv) instead of being included here.
struct VideoPath {
    // The page subsurface has started: move libmpv onto the video subsurface.
    void (*on_native_present_started)() = nullptr;
    // Renders libmpv into the current window surface (framebuffer 0) of width × height.
    void (*render_mpv_to_window)(std::int32_t width, std::int32_t height) = nullptr;
};
void set_video_path(VideoPath path);

}  // namespace render::wayland_present
