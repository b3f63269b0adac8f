// The start-up test video in the real program on Xvfb with GLX: its report lines, the video in the
// bottom-right quarter of the 1440 x 900 window the right way up (a clip red over blue), the rest
// of the window black, and a clean close while it plays. The page is an empty transparent one:
// the start page stays opaque until it plays a video of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "startup/page_server.h"
#include "startup/program.h"
#include "support/child.h"
#include "support/clip.h"
#include "support/wait.h"
#include "support/x11.h"

namespace {

using namespace std::chrono_literals;
using support::x11::Rgb;

bool near(const Rgb& got, const Rgb& want) {
    auto off = [](int a, int b) { return std::abs(a - b) > 60; };
    return !off(got.r, want.r) && !off(got.g, want.g) && !off(got.b, want.b);
}

// 640 x 400 (the quarter's 16:10), red above blue, 10 s.
base::Result<void> make_clip(const std::filesystem::path& file) {
    return support::make_clip(
        file,
        "-f lavfi -i "
        "'color=c=red:s=640x200:r=30:d=10[a];color=c=blue:s=640x200:r=30:d=10[b];[a][b]vstack' "
        "-c:v libx264 -pix_fmt yuv420p");
}

TEST(TestVideo, PlaysInTheBottomRightQuarterRedOnTop) {
    if (startup::skip_without_display()) GTEST_SKIP() << "needs an X server";
    auto clips = support::ScratchDir::create();
    ASSERT_TRUE(clips) << clips.error();
    const std::filesystem::path clip = clips->path() / "red-over-blue.mp4";
    auto made = make_clip(clip);
    ASSERT_TRUE(made) << made.error();
    startup::PageServer page(
        "<!doctype html><style>html,body{margin:0;background:transparent}</style>");
    startup::Program p;
    startup::Launch launch;
    launch.args = {"--url", page.url()};
    launch.env = {{"MIRN_DESKTOP_TEST_VIDEO", clip.string()}};
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(p, launch));

    auto playing = p.child->wait_for_err_line("[test-video] mpv ", startup::kDeadline);
    ASSERT_TRUE(playing) << p.child->err();
    EXPECT_NE(playing->find(" playing " + clip.string()), std::string::npos) << *playing;
    EXPECT_EQ(playing->rfind("[test-video] mpv mpv ", 0), 0u) << *playing;
    auto rect = p.child->wait_for_err_line("[test-video] video rect ", startup::kDeadline);
    ASSERT_TRUE(rect) << p.child->err();
    EXPECT_EQ(*rect,
              "[test-video] video rect MpvRect { x: 720.0, y: 450.0, width: 720.0, height: 450.0 } "
              "(logical px)");

    struct Spot {
        int x, y;
        Rgb colour;
    };
    const Spot spots[] = {
        {1080, 500, {255, 0, 0}},  // the quarter's upper half: the clip's top
        {800, 640, {255, 0, 0}},  {1080, 850, {0, 0, 255}},  // its lower half
        {1400, 700, {0, 0, 255}}, {360, 225, {0, 0, 0}},     // the other three quarters
        {1080, 225, {0, 0, 0}},   {360, 675, {0, 0, 0}},
    };
    std::string mismatches;
    support::x11::Image image;
    base::Result<void> captured;
    auto shown = support::wait_until(
        "the clip in the window's quarter",
        [&] {
            auto now = p.x->capture(p.window);
            if (!now) {
                captured = std::move(now).take_error();
                return true;
            }
            image = std::move(*now);
            if (image.width != 1440 || image.height != 900) return true;
            mismatches.clear();
            for (const Spot& s : spots) {
                const Rgb got = image.at(s.x, s.y);
                if (!near(got, s.colour)) {
                    mismatches += " (" + std::to_string(s.x) + "," + std::to_string(s.y) + ") is " +
                                  support::x11::describe(got);
                }
            }
            return mismatches.empty();
        },
        startup::kDeadline, 100ms);
    ASSERT_TRUE(captured) << captured.error();
    ASSERT_EQ(image.width, 1440);
    ASSERT_EQ(image.height, 900);
    EXPECT_EQ(mismatches, "") << (shown ? "" : shown.error()) << "\n" << p.child->err();
    startup::close_by_delete(p);
}

}  // namespace
