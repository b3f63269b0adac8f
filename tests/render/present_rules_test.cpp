// The native presenter's pieces that need no compositor: the content-type switch, EGL error
// texts, where the video subsurface goes for the page's rectangle, the once-a-second lines, and
// libwayland's run-time table on this machine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "render/libwayland/libwayland.h"
#include "render/subsurface/egl_setup.h"
#include "render/subsurface/report.h"
#include "render/video_subsurface/rules.h"

namespace {

using namespace std::chrono_literals;
namespace present = render::wayland_present;
using render::gl::Rect;
using Clock = std::chrono::steady_clock;

TEST(ContentTypeMode, ReadsTrimmedLowerCasedWords) {
    struct Case {
        // No value stands for an unset variable, kept apart from an empty one; both give Off.
        std::optional<std::string_view> value;
        present::CtMode mode;
    };
    // Whitespace, tabs included, is trimmed at both ends and case is ignored, but the whole word
    // has to match: "games" is not taken for "game". Unknown words fall back to Off.
    const Case cases[] = {
        {std::nullopt, present::CtMode::Off}, {"", present::CtMode::Off},
        {"off", present::CtMode::Off},        {"0", present::CtMode::Off},
        {"photo", present::CtMode::Off},      {"1", present::CtMode::Video},
        {"ON", present::CtMode::Video},       {" Video\t", present::CtMode::Video},
        {"  Game ", present::CtMode::Game},   {"games", present::CtMode::Off},
    };
    for (const Case& c : cases) {
        // An empty optional must not be dereferenced, so the unset case gets its own text.
        EXPECT_EQ(present::content_type_mode_of(c.value), c.mode)
            << (c.value ? std::string(*c.value) : "(unset)");
    }
}

// Four digits is a minimum width, not a limit: 0x5 is padded to 0x0005, while 0x12345 keeps all
// five digits.
TEST(EglErrorText, LowerCaseHexOfAtLeastFourDigits) {
    EXPECT_EQ(present::egl_error_text(0x300b), "0x300b");
    EXPECT_EQ(present::egl_error_text(0x3000), "0x3000");
    EXPECT_EQ(present::egl_error_text(0x5), "0x0005");
    EXPECT_EQ(present::egl_error_text(0x12345), "0x12345");
}

TEST(PlaceVideo, BoundedByThePageCappedAndOffsetByIt) {
    // With these extremes, origin plus size does not fit in 32 bits (1439 + MAX, for one), so the
    // far corner has to saturate instead of wrapping.
    constexpr std::int32_t MAX = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t MIN = std::numeric_limits<std::int32_t>::min();
    const Rect page{0, 0, 1440, 900};
    const Rect offset_page{12, 34, 1440, 900};
    struct Case {
        const char* what;
        // The video rectangle is relative to the page; the wanted one includes the page's own
        // offset.
        Rect video, page;
        std::int32_t scale;
        Rect want;
    };
    // The origin is clamped into the page, then the size is cut to what remains, with 1 as the
    // minimum: 720 + 1000 passes 1440, so the width becomes 720. An origin of -100 moves to 0 but
    // keeps its width of 400, and one at 5000 lands on 1439 with width 1. The cap of 8192 applies
    // to buffer pixels, so at scale 3 a side may have 8192 / 3 = 2730 logical units. The page's
    // offset is added to the result: 12 + 100 = 112.
    const Case cases[] = {
        {"inside", {100, 50, 640, 360}, page, 1, {100, 50, 640, 360}},
        {"width 0 is 1", {100, 50, 0, 360}, page, 1, {100, 50, 1, 360}},
        {"cut at the far edges", {720, 450, 1000, 1000}, page, 1, {720, 450, 720, 450}},
        {"origin clamped, size kept", {-100, -20, 400, 300}, page, 1, {0, 0, 400, 300}},
        {"the whole logical range", {MIN, MIN, MAX, MAX}, page, 2, {0, 0, 1440, 900}},
        {"saturated far corner", {1439, 899, MAX, MAX}, page, 1, {1439, 899, 1, 1}},
        {"outside: a sliver at the edge", {5000, 5000, 10, 10}, page, 1, {1439, 899, 1, 1}},
        {"page offset added", {100, 50, 640, 360}, offset_page, 1, {112, 84, 640, 360}},
        {"buffer side capped", {0, 0, 10000, 10000}, {0, 0, 20000, 20000}, 1, {0, 0, 8192, 8192}},
        {"cap at scale 3", {0, 0, 5000, 100}, {0, 0, 6000, 4000}, 3, {0, 0, 2730, 100}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(present::place_video(c.video, c.page, c.scale), c.want) << c.what;
    }
}

render::page_frames::PaintCounts g_counts{};
// Reads and zeroes in one step, so that no paint is counted in two lines.
render::page_frames::PaintCounts take_counts() {
    return std::exchange(g_counts, render::page_frames::PaintCounts{});
}

TEST(PageReport, OneLinePerSecondWithStallsAndTheUndrivenGap) {
    present::PageReport report;
    std::atomic<std::uint64_t> callbacks{0};
    // Time is made up and advanced by hand, so seconds pass without waiting and the gaps are
    // exact.
    const Clock::time_point t0{};
    // About 60 composites a second, one of them 50 ms late.
    std::optional<std::string> line;
    Clock::time_point t = t0;
    // Seventy steps span more than a second, enough for one line to come due; the bound keeps a
    // silent report from looping forever.
    for (int i = 0; i < 70 && !line; ++i) {
        // One 50 ms step among 16 ms ones gives the single stall and the worst gap expected below.
        t += i == 30 ? 50ms : 16ms;
        callbacks.fetch_add(1);
        g_counts = {g_counts.bytes + 1048576, g_counts.paints + 1};
        // The second time lies 2 ms before the first, which yields the signal average of 2.00 ms.
        line = report.composite(t, t - 2ms, take_counts, callbacks);
    }
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("[present] native ", 0), 0u) << *line;
    EXPECT_NE(line->find(" paints, "), std::string::npos) << *line;
    EXPECT_NE(line->find(" composites, 1 stalls, worst gap 50.0 ms, signal 2.00 ms avg)"),
              std::string::npos)
        << *line;
    // Printing the line also zeroes the callback counter, so the next interval starts from
    // nothing.
    EXPECT_EQ(callbacks.load(), 0u);
    EXPECT_GT(report.frame_rate(), 50.0);

    // A hidden window: no callback for 2 s while a frame waits, then composites again.
    t += 2s;
    // The counter has not risen since it was zeroed, so this gap counts as undriven rather than as
    // a stall. No line appears yet, although far more than a second has passed; the 2.0 s is kept
    // for the next one.
    EXPECT_FALSE(report.composite(t, t, take_counts, callbacks));
    line.reset();
    for (int i = 0; i < 70 && !line; ++i) {
        t += 16ms;
        line = report.composite(t, t, take_counts, callbacks);
    }
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(", 0 stalls, "), std::string::npos) << *line;
    EXPECT_NE(line->find(", after 2.0s undriven)"), std::string::npos) << *line;

    // An idle page is forgotten: the pause is neither a stall nor undriven.
    report.forget_last();
    t += 3s;
    line.reset();
    for (int i = 0; i < 70 && !line; ++i) {
        // Called before the clock advances, so that the first call falls right after the pause.
        line = report.composite(t, t, take_counts, callbacks);
        t += 16ms;
    }
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(", 0 stalls, "), std::string::npos) << *line;
    EXPECT_EQ(line->find("undriven"), std::string::npos) << *line;
}

TEST(VideoReport, SwapsPerSecondTheStoppedSuffixAndSilenceWithoutWork) {
    present::VideoReport report;
    present::VideoCounters counters;
    Clock::time_point t{};
    std::optional<std::string> line;
    // Forty steps of 33 ms make 1.32 s, so a line comes due before the loop runs out.
    for (int i = 0; i < 40 && !line; ++i) {
        t += 33ms;
        counters.swaps.fetch_add(1);
        counters.wakes.fetch_add(1);
        counters.callbacks.fetch_add(1);
        line = report.call(t, counters);
    }
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("[present] video ", 0), 0u) << *line;
    EXPECT_NE(line->find(" swaps/s over 1.0"), std::string::npos) << *line;
    EXPECT_NE(line->find(" frame callbacks, 0 parks, "), std::string::npos) << *line;
    EXPECT_EQ(line->find("stopped"), std::string::npos) << *line;

    // Paused for 2 s: the next line says so.
    t += 2s;
    counters.parks.fetch_add(1);
    line.reset();
    for (int i = 0; i < 40 && !line; ++i) {
        counters.swaps.fetch_add(1);
        // The first call comes exactly 2 s after the previous loop's last one, hence the 2.0s in
        // the suffix.
        line = report.call(t, counters);
        t += 33ms;
    }
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(", after 2.0s stopped)"), std::string::npos) << *line;

    // A window with callbacks and parks only prints nothing.
    line.reset();
    // Again more than a second of calls, but without a single swap, so parks alone must not bring
    // out a line.
    for (int i = 0; i < 40; ++i) {
        counters.parks.fetch_add(1);
        line = report.call(t, counters);
        EXPECT_FALSE(line) << *line;
        t += 33ms;
    }
}

TEST(Libwayland, TheRunTimeTableIsComplete) {
    const auto* wl = present::libwayland::api();
    // Stops the test here, since everything below reads through the pointer.
    ASSERT_NE(wl, nullptr) << "libwayland-client.so.0 or libwayland-egl.so.1 did not load";
    EXPECT_NE(wl->wl_proxy_marshal_flags, nullptr);
    EXPECT_NE(wl->wl_egl_window_destroy, nullptr);
    ASSERT_NE(wl->wl_subsurface_interface, nullptr);
    // Reading the name through the pointer shows that the entry leads to the real interface
    // description and is not merely non-null.
    EXPECT_STREQ(wl->wl_subsurface_interface->name, "wl_subsurface");
    EXPECT_STREQ(wl->wl_callback_interface->name, "wl_callback");
    // A second call hands back the same table, so it is not built anew each time.
    EXPECT_EQ(present::libwayland::api(), wl);
}

}  // namespace
