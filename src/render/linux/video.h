#pragma once

// The video render path: libmpv's OpenGL render context on the window's GLArea (or on the native
// presenter's video subsurface), the video rectangle the page sets, and rendering libmpv into
// the compositor's video framebuffer. Main thread.
//
// Not built yet: there is no render context and no rectangle, so the window shows no video.

#include <cstdint>
#include <optional>

#include "render/gl/compositor.h"

namespace render::linux {

// The video rectangle in device pixels of a `width` × `height` surface at `scale`, cut to the
// surface; none while there is no rectangle with a size inside it.
std::optional<gl::Rect> video_rect(std::int32_t width, std::int32_t height, std::int32_t scale);
// Renders libmpv's current frame into `framebuffer` of `width` × `height`, first row at the
// bottom; nothing without a render context.
void render_mpv_into(unsigned framebuffer, std::int32_t width, std::int32_t height);
// Takes libmpv off the native presenter's video subsurface and stops the presenter. Called once
// by the browser host's shutdown.
void stop_native_present();

}  // namespace render::linux
