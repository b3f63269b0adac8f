// When a change of the page alone waits for the video's next frame: only while frames come
// steadily, and never past the next one's due time.
#include "render/linux/frame_pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using render::linux::FramePace;
using Ms = std::chrono::milliseconds;

struct Case {
    std::string name;
    std::vector<Ms> frames;  // since an origin
    Ms now;
    // The hold ends at the last frame plus one and a quarter of the last interval: frames at 0 and
    // 32 ms give 32 + 40 = 72 ms. At 72 ms itself the hold is over. Nullopt means no wait, as for
    // an interval of 51 ms or more in these cases, or of zero.
    std::optional<Ms> held_until;
};

TEST(FramePace, APageChangeWaitsOnlyForASteadyVideosNextFrame) {
    const std::vector<Case> cases = {
        {"no video", {}, 10ms, std::nullopt},
        {"one frame: no pace yet", {0ms}, 10ms, std::nullopt},
        {"30 frames a second", {0ms, 32ms}, 40ms, 72ms},
        {"at the last frame", {0ms, 40ms}, 40ms, 90ms},
        {"the next frame overdue (paused)", {0ms, 32ms}, 72ms, std::nullopt},
        {"long after the last frame", {0ms, 32ms}, 5000ms, std::nullopt},
        {"about 20 frames a second, near the slowest waited for", {0ms, 48ms}, 60ms, 108ms},
        {"slower video is not waited for", {0ms, 51ms}, 60ms, std::nullopt},
        {"the pace follows the last interval", {0ms, 100ms, 132ms}, 140ms, 172ms},
        {"a resumed video after a pause", {0ms, 32ms, 2000ms}, 2010ms, std::nullopt},
        {"two updates at once", {0ms, 32ms, 32ms}, 33ms, std::nullopt},
    };
    // An hour past the clock's epoch, so that a frame at 0 ms is not the same as a
    // default-constructed time point.
    const FramePace::Clock::time_point origin = FramePace::Clock::time_point() + 1h;
    for (const Case& c : cases) {
        FramePace pace;
        for (Ms frame : c.frames) pace.note_frame(origin + frame);
        const std::optional<FramePace::Clock::time_point> got = pace.hold_until(origin + c.now);
        if (!c.held_until) {
            // The message is built only when the expectation fails, which is when `got` has a
            // value, so dereferencing it here is sound.
            EXPECT_FALSE(got) << c.name << ": held for "
                              << std::chrono::duration_cast<Ms>(*got - origin).count() << " ms";
        } else {
            ASSERT_TRUE(got) << c.name << ": not held";
            EXPECT_EQ(*got, origin + *c.held_until) << c.name;
        }
    }
}

}  // namespace
