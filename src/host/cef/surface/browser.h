#pragma once

// The browser host's operations that the window's surface stack and the native presenter call:
// view geometry, refresh rate, external begin-frames and the accelerated-paint switch. GTK-free.
//
// There is no browser yet: the view and the frame rate are recorded for the browser to be
// created with, a begin-frame has nobody to go to, and paint stays on the CPU.

#include <atomic>
#include <cstdint>

#include "host/cef/surface/view_state.h"

namespace host::cef::surface {

// The windowless frame rate last chosen: 60 until the first monitor report, then 30 to 240.
extern std::atomic<std::int32_t> FRAME_RATE;

// Records `view` as the view geometry in the frame store (`Osr::view`). Main thread: the surface
// stack's size and scale handlers.
void note_view(const ViewState& view);
// The monitor's refresh rate in whole hertz as the windowless frame rate, raised to 30 and
// capped at 240; a change prints "mirn: cef frame rate {new} (was {old})". Main thread.
void note_refresh_rate(std::int32_t hertz);
// One external begin-frame when the window's frame clock drives the browser. Every frame tick.
void tick_external_begin_frame();
// The browser paints through shared dmabuf textures (fixed for the process); false: CPU paint.
bool accelerated_paint();

}  // namespace host::cef::surface
