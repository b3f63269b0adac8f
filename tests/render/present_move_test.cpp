// libmpv's render context moved while a file plays: the surface stack probe starts the video on
// the GTK path in a hidden window, and the native presenter, starting once the window shows,
// moves it to the video subsurface. On a private headless weston the clip's later frames must
// reach the screen (libmpv 0.35 ends a file without audio when its context goes from under it).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/child.h"
#include "support/clip.h"
#include "support/wait.h"
#include "support/weston.h"

namespace {

using namespace std::chrono_literals;
using support::x11::Rgb;

constexpr auto kDeadline = 60s;

// 320 x 200, green for 4 s, then magenta for 40 s; no audio.
base::Result<void> make_clip(const std::filesystem::path& file) {
    return support::make_clip(file,
                              "-f lavfi -i color=c=0x00c000:s=320x200:r=30:d=4 -f lavfi -i "
                              "color=c=magenta:s=320x200:r=30:d=40 -filter_complex "
                              "'[0][1]concat=n=2:v=1' -c:v libx264 -pix_fmt yuv420p");
}

// Pixels of the screenshot near `colour`; the video covers 320 x 200 of them.
int count_near(const support::x11::Image& image, const Rgb& colour) {
    auto off = [](int a, int b) { return std::abs(a - b) > 40; };
    int n = 0;
    for (const Rgb& p : image.pixels) {
        if (!off(p.r, colour.r) && !off(p.g, colour.g) && !off(p.b, colour.b)) ++n;
    }
    return n;
}

// Screenshots until most of the video shows `colour`; empty then, else what waited and the last
// count, or the error.
std::string wait_for_video(const support::Weston& weston, const Rgb& colour) {
    constexpr int kMost = 320 * 200 * 3 / 4;
    std::string failed;
    int seen = 0;
    auto shown = support::wait_until(
        "most of the video to show " + support::x11::describe(colour),
        [&] {
            auto image = weston.screenshot();
            if (!image) {
                failed = image.error();
                return true;
            }
            seen = count_near(*image, colour);
            return seen >= kMost;
        },
        kDeadline, 100ms);
    if (!failed.empty()) return failed;
    if (shown) return "";
    return shown.error() + ": only " + std::to_string(seen) + " pixels of " +
           support::x11::describe(colour);
}

TEST(PresentMove, TheVideoPlaysOnAfterItsRenderContextMovesToTheSubsurface) {
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    const std::filesystem::path clip = scratch->path() / "green-then-magenta.mp4";
    auto made = make_clip(clip);
    ASSERT_TRUE(made) << made.error();
    auto weston = support::Weston::start(scratch->path());
    ASSERT_TRUE(weston) << weston.error();
    auto env = weston->client_env();
    env.push_back({"MIRN_DESKTOP_NATIVE_PRESENT", "1"});
    auto child =
        support::Child::spawn({SURFACE_PROBE, {"late-video", clip.string()}, env}, scratch->path());
    ASSERT_TRUE(child) << child.error();
    auto shown = child->wait_for_out_line("shown while playing", kDeadline);
    ASSERT_TRUE(shown) << "libmpv never played in the hidden window\n"
                       << child->out() << child->err();
    ASSERT_TRUE(child->wait_for_out_line("presenting", kDeadline))
        << "the presenter never took the video\n"
        << child->out() << child->err();

    // Green from the first frames on; magenta only from 4 s into the clip.
    EXPECT_EQ(wait_for_video(*weston, {0, 192, 0}), "")
        << "the clip's green on the video subsurface\n"
        << child->err();
    EXPECT_EQ(wait_for_video(*weston, {255, 0, 255}), "") << "the clip's magenta, after the move\n"
                                                          << child->err();
}

}  // namespace
