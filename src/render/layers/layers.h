#pragma once

// The page layers of one composite: the browser's view and its popup, taken from the frame store
// (render/page_frames: uploaded from CPU frames or imported as dmabufs) and drawn premultiplied
// over whatever the target holds. The GLArea's render handler and the native presenter's page
// surface both draw them. Main thread, with the compositor's context current.
//
// Frame-store locks are taken one at a time: a CPU frame for its whole upload, an accelerated
// frame and the popup state only to take or copy their content.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "render/gl/compositor.h"

namespace render::linux {

struct LayerUpload {
    std::uint64_t bytes = 0;  // sent to textures
    std::chrono::steady_clock::duration upload_time{};
};

// Updates and draws the view layer over the whole `width` × `height` target (device pixels) and,
// while the popup is visible with a size, the popup layer at its rectangle times `scale`. A CPU
// slot uploads its whole frame when marked full, else its pending rectangles, else nothing (the
// layer keeps its texture); a poisoned slot skips its upload, a poisoned popup state the popup.
// The upload time covers the view layer's update.
LayerUpload draw_cef_layers(gl::Compositor& compositor, std::int32_t width, std::int32_t height,
                            std::int32_t scale);

// Takes the accelerated frame of the store's `slot` (leaving none) and imports it into `layer`.
// Success marks the store painted; a failure is warned about once per distinct text (through the
// browser table) and the layer keeps its image. No frame to take does nothing.
void take_accel(std::size_t slot, gl::Compositor& compositor, int layer);

}  // namespace render::linux
