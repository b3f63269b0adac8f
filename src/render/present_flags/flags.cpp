/*
 * Holds the presenter's two running flags, both false at start, and keeps the environment's first
 * answer on whether it is wanted.
 */
#include "render/present_flags/flags.h"

#include "base/env.h"

namespace render::wayland_present {

std::atomic<bool> ACTIVE{false};
std::atomic<bool> VIDEO_ACTIVE{false};

bool requested() {
    static constexpr base::Switch NATIVE_PRESENT{"MIRN_DESKTOP_NATIVE_PRESENT"};
    static const bool ON = NATIVE_PRESENT.equals("1") || NATIVE_PRESENT.equals("true");
    return ON;
}

}  // namespace render::wayland_present
