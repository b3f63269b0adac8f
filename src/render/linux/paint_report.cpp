/*
 * Gathers composite timings over windows of at least one second and sums each up in one log line.
 * Each call adds to the running totals; the call that ends a window also takes the paint and tick
 * counts, builds the line and resets the totals.
 */
#include "render/linux/paint_report.h"

#include <algorithm>
#include <cstdio>

namespace render::linux {
namespace {

double milliseconds(PaintReport::Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

std::optional<std::string> PaintReport::composite(Clock::time_point now,
                                                  Clock::time_point render_start,
                                                  Clock::duration upload,
                                                  page_frames::PaintCounts (*take_counts)(),
                                                  std::atomic<std::uint64_t>& ticks) {
    // The floor of 1 keeps the division sound. At 60 frames a second the period is about 16.7 ms,
    // so a gap over 33.3 ms counts as a stall.
    const std::chrono::duration<double> period(1.0 / std::max(frame_rate_, 1.0));
    if (last_composite_) {
        const Clock::duration gap = now - *last_composite_;
        if (gap > 2 * period) ++stalls_;
        worst_gap_ = std::max(worst_gap_, gap);
    }
    last_composite_ = now;
    ++composites_;
    signal_total_ += now - render_start;
    texture_total_ += upload;

    // The first call opens the window at its own time, so it cannot report yet.
    if (!window_start_) window_start_ = now;
    if (now - *window_start_ < std::chrono::seconds(1)) return std::nullopt;

    const auto [bytes, paints] = take_counts();
    // Swapped to zero even when no line results, so the next window counts only its own ticks.
    const std::uint64_t tick_count = ticks.exchange(0);
    const double seconds = std::chrono::duration<double>(now - *window_start_).count();
    // 120 ticks over 2 s give 60; a window without ticks keeps the earlier rate.
    const double rate = tick_count > 0 ? static_cast<double>(tick_count) / seconds : frame_rate_;

    std::optional<std::string> line;
    // A window without paints yields no line, but its totals are still reset below.
    if (paints > 0) {
        const double per = static_cast<double>(std::max<std::uint64_t>(composites_, 1));
        char text[320];
        std::snprintf(text, sizeof text,
                      "[render] cef paint upload %.1f MB/s over %.2fs (%llu paints, %llu ticks, "
                      "%llu composites, %llu stalls, worst gap %.1f ms, signal %.1f ms avg of "
                      "which texture %.1f ms)",
                      static_cast<double>(bytes) / seconds / 1048576.0, seconds,
                      static_cast<unsigned long long>(paints),
                      static_cast<unsigned long long>(tick_count),
                      static_cast<unsigned long long>(composites_),
                      static_cast<unsigned long long>(stalls_), milliseconds(worst_gap_),
                      milliseconds(signal_total_) / per, milliseconds(texture_total_) / per);
        line = text;
    }

    window_start_ = now;
    last_composite_ = now;
    composites_ = 0;
    stalls_ = 0;
    // The measured rate sets the stall limit for the next window.
    frame_rate_ = rate;
    worst_gap_ = {};
    signal_total_ = {};
    texture_total_ = {};
    return line;
}

}  // namespace render::linux
