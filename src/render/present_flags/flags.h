#pragma once

// The native Wayland presenter's process-wide flags and its wake-up descriptor: what the surface
// stack, the video render path and the browser host's paint callbacks read or write of the
// presenter without depending on it. Plain atomics, no GTK.

#include <atomic>
#include <cstdint>

namespace render::wayland_present {

// The page subsurface runs (set when the presenter starts, cleared when it stops).
extern std::atomic<bool> ACTIVE;
// The video subsurface runs: libmpv renders straight into it instead of the GLArea.
extern std::atomic<bool> VIDEO_ACTIVE;
// The eventfd that wakes the main loop for the presenter; -1 until the presenter creates it, then
// that descriptor for the rest of the process (never closed). Writers add an 8-byte 1 to it when
// it is 0 or more and ignore the result.
extern std::atomic<std::int32_t> WAKE_FD;

// The native presenter was asked for: MIRN_DESKTOP_NATIVE_PRESENT is exactly "1" or "true". Read
// once; the browser host's begin-frame choice depends on it.
bool requested();

}  // namespace render::wayland_present
