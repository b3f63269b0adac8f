// The surface stack's reports, without a display: the paint-bandwidth line, the refresh rate in
// whole hertz and the scroll trace's line.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "render/linux/paint_report.h"
#include "render/linux/surface_stack.h"
#include "render/page_frames/frame_store.h"

namespace {

using namespace std::chrono_literals;
using render::linux::PaintReport;

struct Composite {
    std::chrono::milliseconds at;      // since the first
    std::chrono::milliseconds signal;  // render start to the report
    std::chrono::microseconds texture;
};

class PaintReportTest : public testing::Test {
  protected:
    std::optional<std::string> composite(const Composite& c) {
        const PaintReport::Clock::time_point now = t0_ + c.at;
        return report_.composite(now, now - c.signal, c.texture, render::page_frames::take_counts,
                                 ticks_);
    }

    PaintReport report_;
    // The process's store, whose counts the report takes.
    render::page_frames::Store& store_ = render::page_frames::store();
    std::atomic<std::uint64_t> ticks_{0};
    PaintReport::Clock::time_point t0_ = PaintReport::Clock::time_point() + 1h;
};

TEST_F(PaintReportTest, OneLinePerSecondWithPaintsAndTheFrameRateFollowsTheTicks) {
    EXPECT_FALSE(composite({0ms, 2ms, 1000us}));
    EXPECT_FALSE(composite({10ms, 2ms, 1000us}));
    // Over two frame periods at the initial 60 Hz: a stall.
    EXPECT_FALSE(composite({60ms, 2ms, 1000us}));
    store_.uploaded_bytes = 2 * 1048576;
    store_.frames_delivered = 5;
    ticks_ = 120;
    EXPECT_EQ(composite({1000ms, 4ms, 3000us}),
              "[render] cef paint upload 2.0 MB/s over 1.00s (5 paints, 120 ticks, 4 composites, "
              "2 stalls, worst gap 940.0 ms, signal 2.5 ms avg of which texture 1.5 ms)");
    EXPECT_EQ(store_.uploaded_bytes, 0u);
    EXPECT_EQ(store_.frames_delivered, 0u);
    EXPECT_EQ(ticks_, 0u);
    EXPECT_EQ(report_.frame_rate(), 120.0);

    // A second without paints prints nothing, yet the window restarts and the estimate follows.
    EXPECT_FALSE(composite({1010ms, 1ms, 0us}));  // under two periods at 120 Hz
    ticks_ = 30;
    EXPECT_FALSE(composite({2000ms, 1ms, 0us}));
    EXPECT_EQ(ticks_, 0u);
    EXPECT_EQ(report_.frame_rate(), 30.0);

    // Counts start again from the restart; no ticks keep the last estimate.
    EXPECT_FALSE(composite({2040ms, 1ms, 500us}));  // under two periods at 30 Hz
    store_.frames_delivered = 1;
    EXPECT_EQ(composite({3020ms, 1ms, 500us}),
              "[render] cef paint upload 0.0 MB/s over 1.02s (1 paints, 0 ticks, 2 composites, "
              "1 stalls, worst gap 980.0 ms, signal 1.0 ms avg of which texture 0.5 ms)");
    EXPECT_EQ(report_.frame_rate(), 30.0);
}

TEST(SurfaceReports, RefreshRateInWholeHertz) {
    const std::pair<std::int32_t, std::int32_t> cases[] = {
        {59940, 60}, {59499, 59}, {60000, 60}, {143856, 144}, {499, 0}, {500, 1}, {0, 0}};
    for (auto [millihertz, hertz] : cases) {
        EXPECT_EQ(render::linux::refresh_hz(millihertz), hertz) << millihertz;
    }
}

TEST(SurfaceReports, ScrollTraceLine) {
    struct Case {
        GdkScrollDirection direction;
        double dx, dy;
        const char* line;
    };
    const Case cases[] = {
        {GDK_SCROLL_UP, 0, 0, "[scroll] toplevel saw Up delta (0.0, 0.0)"},
        {GDK_SCROLL_DOWN, 0, 1, "[scroll] toplevel saw Down delta (0.0, 1.0)"},
        {GDK_SCROLL_LEFT, -1, 0, "[scroll] toplevel saw Left delta (-1.0, 0.0)"},
        {GDK_SCROLL_RIGHT, 0, 0, "[scroll] toplevel saw Right delta (0.0, 0.0)"},
        {GDK_SCROLL_SMOOTH, 0.25, -2.5, "[scroll] toplevel saw Smooth delta (0.25, -2.5)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(render::linux::scroll_line(c.direction, c.dx, c.dy), c.line);
    }
}

}  // namespace
