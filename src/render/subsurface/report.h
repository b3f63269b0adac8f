#pragma once

// The native presenter's once-a-second lines: the page subsurface's composites ("[present] native
// …") and the video subsurface's swaps ("[present] video …"). Each is a window of counts that a
// gap of over half a second restarts, so time the window sat hidden or paused counts apart.
// Main thread (one instance of each, fed by the draws and frame callbacks).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "render/page_frames/frame_store.h"

namespace render::wayland_present {

class PageReport {
  public:
    using Clock = std::chrono::steady_clock;

    // One page composite, seen at `now`, whose draw began at `draw_start`. A gap since the last
    // composite of over 0.5 s restarts the window (the page counts taken by `take_counts` and
    // `callbacks` are set back to 0, and the gap is reported as undriven); a shorter one of over
    // two frame periods counts as a stall. Once the window has lasted a whole second, the counts
    // are taken, the frame-rate estimate follows the frame callbacks, the window restarts, and
    // the line is returned.
    std::optional<std::string> composite(Clock::time_point now, Clock::time_point draw_start,
                                         render::page_frames::PaintCounts (*take_counts)(),
                                         std::atomic<std::uint64_t>& callbacks);
    // The page went idle: the time until the next composite is neither a stall nor undriven.
    void forget_last() { last_composite_.reset(); }

    double frame_rate() const { return frame_rate_; }

  private:
    std::optional<Clock::time_point> window_start_;
    std::optional<Clock::time_point> last_composite_;
    std::uint64_t composites_ = 0;
    std::uint64_t stalls_ = 0;
    double frame_rate_ = 60.0;
    Clock::duration worst_gap_{};
    Clock::duration signal_total_{};
    Clock::duration undriven_gap_{};
};

// The video subsurface's counters, each swapped to 0 by its report.
struct VideoCounters {
    std::atomic<std::uint64_t> swaps{0};
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::uint64_t> parks{0};
    std::atomic<std::uint64_t> wakes{0};
};

class VideoReport {
  public:
    using Clock = std::chrono::steady_clock;

    // A call at `now` (after every video draw or frame callback). A gap since the last call of
    // over 0.5 s restarts the window and its counts, and is reported as stopped time; once the
    // window has lasted a whole second the counts are taken and the line is returned when
    // anything was swapped or woken meanwhile.
    std::optional<std::string> call(Clock::time_point now, VideoCounters& counters);

  private:
    std::optional<Clock::time_point> window_start_;
    std::optional<Clock::time_point> last_call_;
    Clock::duration stopped_gap_{};
};

}  // namespace render::wayland_present
