/*
 * Turns the presenter's events into one log line about every second. Both reports gather counts in
 * a window whose age is tested only when an event comes, so it closes a little late and rates are
 * divided by its real length. A long silence throws the counts away and starts the window again,
 * keeping the gap's length for the next line's suffix. The atomic counters belong to the caller,
 * and a report zeroes them when it closes or restarts a window.
 */
#include "render/subsurface/report.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace render::wayland_present {
namespace {

using namespace std::chrono_literals;

// A longer silence is not a slow frame: the window was hidden, idle or paused.
constexpr auto RESTART_GAP = 500ms;

double milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double seconds_of(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// %llu takes an unsigned long long, while std::uint64_t is unsigned long on 64-bit Linux, so the
// variadic calls need the cast.
unsigned long long ull(std::uint64_t v) {
    return static_cast<unsigned long long>(v);
}

}  // namespace

std::optional<std::string> PageReport::composite(Clock::time_point now,
                                                 Clock::time_point draw_start,
                                                 render::page_frames::PaintCounts (*take_counts)(),
                                                 std::atomic<std::uint64_t>& callbacks) {
    // The stall limit follows the measured rate: at 60 frames a second a period is 16.7 ms, so a
    // gap of 40 ms is a stall and one of 30 ms is not. At 4 a second or fewer, two periods reach
    // the restart gap and nothing counts as a stall.
    const std::chrono::duration<double> period(1.0 / std::max(frame_rate_, 1.0));
    if (last_composite_) {
        const Clock::duration gap = now - *last_composite_;
        if (gap > RESTART_GAP) {
            (void)take_counts();
            callbacks.store(0);
            window_start_ = now;
            composites_ = 0;
            stalls_ = 0;
            worst_gap_ = {};
            signal_total_ = {};
            undriven_gap_ = gap;
        } else {
            if (gap > 2 * period) ++stalls_;
            worst_gap_ = std::max(worst_gap_, gap);
        }
    }
    last_composite_ = now;
    ++composites_;
    signal_total_ += now - draw_start;

    if (!window_start_) window_start_ = now;
    if (now - *window_start_ < 1s) return std::nullopt;

    const auto [bytes, paints] = take_counts();
    const std::uint64_t frame_callbacks = callbacks.exchange(0);
    const double seconds = seconds_of(now - *window_start_);
    char suffix[64] = "";
    if (undriven_gap_ > RESTART_GAP) {
        std::snprintf(suffix, sizeof suffix, ", after %.1fs undriven", seconds_of(undriven_gap_));
    }
    char text[400];
    // MB is 1,048,576 bytes here: 8,388,608 bytes in 1.00 s print as 8.0 MB/s.
    std::snprintf(
        text, sizeof text,
        "[present] native %.1f MB/s over %.2fs (%llu paints, %llu frame callbacks, %llu "
        "composites, %llu stalls, worst gap %.1f ms, signal %.2f ms avg%s)",
        static_cast<double>(bytes) / seconds / 1048576.0, seconds, ull(paints),
        ull(frame_callbacks), ull(composites_), ull(stalls_), milliseconds(worst_gap_),
        milliseconds(signal_total_) / static_cast<double>(std::max<std::uint64_t>(composites_, 1)),
        suffix);

    // Without frame callbacks the last estimate stands. 120 callbacks in 1.00 s set it to 120,
    // which brings the stall limit from 33.3 ms down to 16.7 ms.
    if (frame_callbacks > 0) frame_rate_ = static_cast<double>(frame_callbacks) / seconds;
    window_start_ = now;
    last_composite_ = now;
    composites_ = 0;
    stalls_ = 0;
    worst_gap_ = {};
    signal_total_ = {};
    undriven_gap_ = {};
    return std::string(text);
}

std::optional<std::string> VideoReport::call(Clock::time_point now, VideoCounters& counters) {
    if (last_call_ && now - *last_call_ > RESTART_GAP) {
        counters.swaps.store(0);
        counters.callbacks.store(0);
        counters.parks.store(0);
        counters.wakes.store(0);
        window_start_ = now;
        stopped_gap_ = now - *last_call_;
    }
    last_call_ = now;
    if (!window_start_) window_start_ = now;
    if (now - *window_start_ < 1s) return std::nullopt;

    const double seconds = seconds_of(now - *window_start_);
    window_start_ = now;
    // Taken before the early return below, so a window without a line also uses up the stopped
    // time.
    const Clock::duration stopped = std::exchange(stopped_gap_, Clock::duration{});
    const std::uint64_t swaps = counters.swaps.exchange(0);
    const std::uint64_t callbacks = counters.callbacks.exchange(0);
    const std::uint64_t parks = counters.parks.exchange(0);
    const std::uint64_t wakes = counters.wakes.exchange(0);
    // Callbacks or parks alone give no line, but their counts have been taken all the same.
    if (swaps == 0 && wakes == 0) return std::nullopt;
    char suffix[64] = "";
    if (stopped > RESTART_GAP) {
        std::snprintf(suffix, sizeof suffix, ", after %.1fs stopped", seconds_of(stopped));
    }
    char text[320];
    std::snprintf(text, sizeof text,
                  "[present] video %.1f swaps/s over %.2fs (%llu swaps, %llu frame callbacks, "
                  "%llu parks, %llu wakes%s)",
                  static_cast<double>(swaps) / seconds, seconds, ull(swaps), ull(callbacks),
                  ull(parks), ull(wakes), suffix);
    return std::string(text);
}

}  // namespace render::wayland_present
