#pragma once

// The native presenter's video subsurface: an opaque wl_subsurface right below the page's, at the
// video rectangle the page asks for, with an EGL context of its own on which libmpv's render
// context lives. Each video frame is rendered straight into it, paced by its frame callbacks and
// libmpv's update flag (render::linux::DIRTY): one frame at a time, nothing while paused. The page
// subsurface (render/wayland_present) tells it where the page is; the video render path
// (render/linux) starts, moves and stops it.
//
// Threads: the main thread only (its state panics elsewhere). libmpv's threads only set DIRTY
// and write the wake-up descriptor, whose source kicks the video here. Lock order: none; it
// takes no lock.

#include <cstdint>
#include <functional>

#include "base/result.h"
#include "render/subsurface/subsurface.h"
#include "render/texture/rect.h"

namespace render::wayland_present {

// What the page subsurface gives the video subsurface when it starts: the video goes on the same
// display and parent, below the page surface.
struct Link {
    wl_display* display = nullptr;
    Parent parent;
    wl_proxy* page = nullptr;
    void* egl_display = nullptr;
};

// The page subsurface started: its link, its place in the parent and its buffer scale.
void page_started(const Link& link, const gl::Rect& page, std::int32_t scale);
// The page subsurface moved or changed size or scale: the video, bounded by the page and offset
// with it, is placed again at the rectangle last asked for.
void page_moved(const gl::Rect& page, std::int32_t scale);
// The page subsurface stopped (after `stop_video`).
void page_stopped();

// The video subsurface at the logical rectangle (x, y, width, height) of the page; its EGL
// context is current on success, for libmpv's render context to be made on it.
base::Result<void> start_video(std::int32_t x, std::int32_t y, std::int32_t width,
                               std::int32_t height);
// Destroys the video subsurface; acts only while it runs.
void stop_video();
// Runs `op` with the video subsurface's EGL context current; false (and `op` not run) when there
// is no such context.
bool with_video_context(const std::function<void()>& op);
// Follows a new video rectangle (logical pixels of the page).
void note_video_geometry(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);
// Lets the video subsurface draw when libmpv has a new frame.
void kick_video();

// How a video frame is drawn: libmpv rendered into the current window surface (framebuffer 0) of
// width × height device pixels. The video render path sits above, so it hands this in.
void set_render_to_window(void (*render)(std::int32_t width, std::int32_t height));

}  // namespace render::wayland_present
