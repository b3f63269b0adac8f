#pragma once

// The once-a-second paint-bandwidth line of the GLArea's composites: how many bytes of page frames
// reached textures, how many paints, ticks and composites there were, how many composites came
// late, and what a composite cost. Main thread (one instance, fed by the render handler).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "render/page_frames/frame_store.h"

namespace render::linux {

class PaintReport {
  public:
    using Clock = std::chrono::steady_clock;

    // One composite, seen at `now`, that began at `render_start` and spent `upload` updating
    // textures. A gap since the last one of over two frame periods counts as a stall. Once the
    // window has lasted a whole second, the byte and paint counts are taken (`take_counts`, which
    // sets them back to 0) and `ticks` is swapped to 0, the frame-rate estimate follows the
    // ticks, the window restarts, and the line "[render] cef paint upload …" is returned when
    // paints arrived meanwhile.
    std::optional<std::string> composite(Clock::time_point now, Clock::time_point render_start,
                                         Clock::duration upload,
                                         page_frames::PaintCounts (*take_counts)(),
                                         std::atomic<std::uint64_t>& ticks);

    // Frame-clock ticks per second over the last window; 60 until a window had ticks.
    double frame_rate() const { return frame_rate_; }

  private:
    std::optional<Clock::time_point> window_start_;
    std::optional<Clock::time_point> last_composite_;
    std::uint64_t composites_ = 0;
    std::uint64_t stalls_ = 0;
    double frame_rate_ = 60.0;
    Clock::duration worst_gap_{};
    Clock::duration signal_total_{};
    Clock::duration texture_total_{};
};

}  // namespace render::linux
