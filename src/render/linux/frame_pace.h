#pragma once

// When a change of the page alone is drawn. While the video plays, each of its frames is a whole
// composite anyway (libmpv's render of the window, the page's blend, the swap); a page change
// drawn on its own costs another whole one, where its own part is only the upload and blend of a
// few tiles. So while the video's frames come steadily, a page change waits for the next of them,
// a little more than one frame interval at most. Main thread (one instance, fed by libmpv's
// updates).

#include <chrono>
#include <optional>

namespace render::linux {

class FramePace {
  public:
    using Clock = std::chrono::steady_clock;
    // Video with fewer frames a second is not waited for: the page would lag visibly.
    static constexpr Clock::duration LONGEST_INTERVAL = std::chrono::milliseconds(50);

    // A new video frame, to be drawn, arrived at `at`.
    void note_frame(Clock::time_point at);
    // Until when a page change seen at `now` waits for the video's next frame: the last frame
    // plus 1.25 intervals, for jitter. None before two frames, while they come further apart
    // than LONGEST_INTERVAL, and once the next one is overdue (paused, stopped, stalled).
    std::optional<Clock::time_point> hold_until(Clock::time_point now) const;

  private:
    std::optional<Clock::time_point> last_;
    Clock::duration interval_{};
};

// The window's video. Main thread (a panic elsewhere).
FramePace& video_pace();

}  // namespace render::linux
