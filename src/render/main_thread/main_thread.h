#pragma once

// The video's redraw flag, shared by the surface stack's frame tick, the video render path and
// the native presenter beneath them. Other threads reach the main thread through
// framework::call_main.

#include <atomic>

namespace render::linux {

// The video needs a redraw: set by libmpv's update callback and the video render path (any
// thread), swapped off by the frame tick.
extern std::atomic<bool> DIRTY;

}  // namespace render::linux
