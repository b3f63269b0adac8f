#pragma once

// The native Wayland presenter's process-wide flags: what the surface stack, the video render
// path and the browser host read of the presenter without depending on it. Plain atomics, no GTK.
// Its wake-up is the frame store's notice (render/page_frames).

#include <atomic>
#include <cstdint>

namespace render::wayland_present {

// The page subsurface runs (set when the presenter starts, cleared when it stops).
extern std::atomic<bool> ACTIVE;
// The video subsurface runs: libmpv renders straight into it instead of the GLArea.
extern std::atomic<bool> VIDEO_ACTIVE;

// The native presenter was asked for: MIRN_DESKTOP_NATIVE_PRESENT is exactly "1" or "true". Read
// once; the browser host's begin-frame choice depends on it.
bool requested();

}  // namespace render::wayland_present
