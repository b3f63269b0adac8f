/*
 * Defines the presenter's shared atomics; both flags start off.
 */
#include "render/wayland_present/flags.h"

namespace render::wayland_present {

std::atomic<bool> ACTIVE{false};
std::atomic<bool> VIDEO_ACTIVE{false};
std::atomic<std::int32_t> WAKE_FD{-1};

}  // namespace render::wayland_present
