#pragma once

// The native Wayland presenter: the page layers, and the video, on subsurfaces of the window's
// own wl_surface, paced by their frame callbacks instead of GTK's frame clock. Wanted only with
// MIRN_DESKTOP_NATIVE_PRESENT (`requested`); any start-up failure but "not ready" gives up for the
// rest of the process and the window stays on the GTK path. libwayland and EGL are looked up at
// run time. All of it runs on the GTK main thread (its state panics elsewhere). GTK's types are
// only named here.

#include <atomic>
#include <cstdint>
#include <functional>

#include "base/result.h"
#include "render/wayland_present/flags/flags.h"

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
// Follows the GLArea's allocation and scale (size, buffer scale, position in the parent).
void note_geometry(GtkGLArea* area);
// Draws the page if it changed and lets the video draw; for libmpv's attach on the video surface.
void tick_backstop();
// Stops the video subsurface and then the page subsurface. The browser host's shutdown.
void stop();

// The video subsurface at the logical rectangle (x, y, width, height); its EGL context is current
// on success.
base::Result<void> start_video(std::int32_t x, std::int32_t y, std::int32_t width,
                               std::int32_t height);
// Destroys the video subsurface; acts only while it runs.
void stop_video();
// Runs `op` with the video subsurface's EGL context current; false (and `op` not run) when there
// is no such context.
bool with_video_context(const std::function<void()>& op);
// Follows a new video rectangle (logical pixels).
void note_video_geometry(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);
// Lets the video subsurface draw when libmpv has a new frame.
void kick_video();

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
