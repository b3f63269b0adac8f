#pragma once

// The video render path: libmpv's OpenGL render context on the window's GLArea (or on the native
// presenter's video subsurface), the video rectangle the page sets, and rendering libmpv into
// the compositor's video framebuffer.
//
// Threads: `pre_init`, `attach`, `detach` (any thread) do their work on the main thread through
// framework::call_main, whose late jobs still run; `set_geometry` (any thread) only queues;
// libmpv's update callback runs on libmpv's threads and only sets flags and writes to eventfds.
// Everything else is main thread only.
//
// Lifetimes: the render state holds a reference to the libmpv core it renders for, so the core is
// destroyed only after its render context has been freed, whichever side lets go last. A late
// main-thread job (its caller timed out) therefore frees the context and then the core itself,
// and a late attach whose caller has left creates nothing.
//
// Lock order: VIDEO_RECT and PENDING are each taken alone, never one inside the other.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"
#include "mpv/ffi/ffi.h"
#include "mpv/types/types.h"
#include "render/gl/compositor.h"
#include "render/linux/soft_output.h"

typedef struct _GtkGLArea GtkGLArea;

namespace render::linux {

inline constexpr char MAIN_WINDOW_GONE[] = "the main window is gone";
inline constexpr char GEOMETRY_UNUSABLE[] = "the geometry queue is unusable";

// Builds the surface stack in the main window, on the main thread, before libmpv initialises.
base::Result<void> pre_init(const framework::AppHandle& app);
// Creates libmpv's render context for `core` on the window's surface, on the main thread. When
// the wait times out, the job still queued learns that its caller left and creates nothing.
base::Result<void> attach(const framework::AppHandle& app, mpv::ffi::Core core);
// Frees the render context of `core` (nothing when another core's, or none, is attached), on the
// main thread. A job that runs after its caller timed out still frees it, then lets go of the core.
base::Result<void> detach(mpv::ffi::Core core);
// Queues the video rectangle for the main thread; never waits for it. The latest one wins.
base::Result<void> set_geometry(const mpv::MpvRect& rect);

// The current rectangle in device pixels of a `width` × `height` surface at integer `scale`, cut
// to the surface; none without a rectangle of positive size inside it.
std::optional<gl::Rect> video_rect(std::int32_t width, std::int32_t height, std::int32_t scale);
// The same for a given rectangle. All sums and products in 64 bits, clamped before narrowing:
// the page's numbers may be anything.
std::optional<gl::Rect> device_rect(const mpv::MpvRect& rect, std::int32_t width,
                                    std::int32_t height, std::int32_t scale);
// The current rectangle in whole logical pixels, at least 1 × 1; (0, 0, 1, 1) without one.
gl::Rect video_rect_logical();
gl::Rect logical_rect(const mpv::MpvRect& rect);
// The current rectangle as the page last set it; none before the first or after teardown.
std::optional<mpv::MpvRect> current_rect();

// Renders libmpv's current frame into `framebuffer` of `width` × `height`, first row at the
// bottom; nothing without a render context. The surface stack's redraw calls it.
void render_mpv_into(unsigned framebuffer, std::int32_t width, std::int32_t height);
// libmpv's current frame scaled into `image` (B G R X, top row first) by its software renderer;
// nothing without a software render context (the CPU path's). Main thread.
void render_mpv_software(SoftImage& image);
// The software render context has a new frame that `render_mpv_software` has not drawn yet.
bool mpv_frame_due();
// The same into the current window surface (framebuffer 0) with the flip of
// MIRN_DESKTOP_MPV_FLIP; the presenter's video subsurface calls it.
void render_mpv_to_window(std::int32_t width, std::int32_t height);
// Takes libmpv off the native presenter's video subsurface and stops the presenter. Called once
// by the browser host's shutdown.
void stop_native_present();
// The presenter's page subsurface has started: moves libmpv's render context onto the video
// subsurface (back onto the GLArea when that fails).
void on_native_present_started();

// Does what libmpv's update callback asked for: mpv_render_context_update, and, when a new frame
// will not be drawn (no rectangle, or the surface is not shown), consumes it without rendering.
// libmpv's core blocks until this happens, so it runs from a main-loop source of its own, not
// only from redraws; main-thread code that waits for a thread that may wait for the core calls it
// while it waits.
void service_mpv();
// The window's GLArea is about to lose its GL context (the window goes): frees libmpv's render
// context while that context can still be made current. The player keeps its core, without
// video output, until it is destroyed. Main thread.
void release_on_unrealize(GtkGLArea* area);
// Gives up the attached render context unfreed, with its core: for a core left behind at the
// exit, whose context's free would wait for it. Nothing renders it any more. Main thread.
void abandon();
// A render context is attached. Main thread.
bool mpv_attached();

// 0 when `value` is exactly "0" or "false", else 1 (also when unset).
int flip_of(std::optional<std::string_view> value);

}  // namespace render::linux
