/*
 * Predicts the next video frame from the gap between the last two.
 */
#include "render/linux/frame_pace.h"

#include "base/immortal.h"
#include "base/panic.h"

namespace render::linux {

void FramePace::note_frame(Clock::time_point at) {
    // A first frame, or one not later than the last, gives zero, which hold_until takes as no
    // pace.
    interval_ = last_ && at > *last_ ? at - *last_ : Clock::duration::zero();
    last_ = at;
}

std::optional<FramePace::Clock::time_point> FramePace::hold_until(Clock::time_point now) const {
    if (!last_ || interval_ <= Clock::duration::zero() || interval_ > LONGEST_INTERVAL) {
        return std::nullopt;
    }
    // With frames 40 ms apart, the wait ends 50 ms after the last.
    const Clock::time_point due = *last_ + interval_ + interval_ / 4;
    if (now >= due) return std::nullopt;
    return due;
}

FramePace& video_pace() {
    if (!base::is_main_thread()) base::panic("the video's frame pace used off the main thread");
    static base::Immortal<FramePace> PACE;
    return PACE.get();
}

}  // namespace render::linux
