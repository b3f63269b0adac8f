// The window surface stack in a real framework window on a real X server (Xvfb with GLX, Mesa's
// llvmpipe): the test layer, page frames from a producer thread, the paint-bandwidth report, the
// refresh-rate report, and a setup call whose caller timed out. Pixels are read back from the X
// server, as a screenshot of the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <source_location>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/clip.h"
#include "support/wait.h"
#include "support/x11.h"

namespace {

using namespace std::chrono_literals;
using support::x11::Rgb;

// Generous: the first GL context under the sanitizers is slow; a healthy run takes a second.
constexpr auto kDeadline = 60s;

constexpr Rgb kMagenta{255, 0, 255};
constexpr Rgb kBlue{0, 0, 255};
constexpr Rgb kYellow{255, 255, 0};

struct Probe {
    std::optional<support::ScratchDir> scratch;
    std::optional<support::Child> child;
    std::optional<support::x11::Connection> x;
    support::x11::WindowId window = 0;
};

bool skip_without_display() {
    const char* display = std::getenv("DISPLAY");
    return !display || !*display;
}

void start(Probe& p, const std::string& scenario, const std::string& clip = "") {
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    p.scratch.emplace(std::move(*scratch));
    std::vector<std::string> args = {scenario};
    if (!clip.empty()) args.push_back(clip);
    auto child = support::Child::spawn(
        {SURFACE_PROBE, args, {{"MIRN_DESKTOP_VIDEO_PATH", support::video_path()}}},
        p.scratch->path());
    ASSERT_TRUE(child) << child.error();
    p.child.emplace(std::move(*child));
}

void start_shown(Probe& p, const std::string& scenario, const std::string& clip = "") {
    start(p, scenario, clip);
    if (testing::Test::HasFatalFailure()) return;
    auto x = support::x11::Connection::open();
    ASSERT_TRUE(x) << x.error();
    p.x.emplace(std::move(*x));
    auto window = p.x->wait_for_window(p.child->pid(), "surface-probe", kDeadline);
    ASSERT_TRUE(window) << "no window showed up\nstderr:\n" << p.child->err();
    p.window = *window;
}

struct Spot {
    int x, y;
    Rgb colour;
};

// Screenshots the window until every spot shows its colour; empty then, else what waited and the
// last screenshot's mismatches.
std::string wait_for_pixels(Probe& p, const std::vector<Spot>& spots) {
    std::string mismatches;
    auto shown = support::wait_until(
        "every spot of the window to show its colour",
        [&] {
            auto image = p.x->capture(p.window);
            if (!image) {
                mismatches = image.error();
                return true;
            }
            mismatches.clear();
            for (const Spot& s : spots) {
                if (s.x >= image->width || s.y >= image->height) {
                    mismatches += " (" + std::to_string(s.x) + "," + std::to_string(s.y) +
                                  ") outside the window";
                    continue;
                }
                const Rgb got = image->at(s.x, s.y);
                if (got != s.colour) {
                    mismatches += " (" + std::to_string(s.x) + "," + std::to_string(s.y) + ") is " +
                                  support::x11::describe(got) + " not " +
                                  support::x11::describe(s.colour);
                }
            }
            return mismatches.empty();
        },
        kDeadline, 50ms);
    return shown ? mismatches : shown.error() + ":" + mismatches;
}

// Polls standard error for a line matching `pattern`; the first such line, or none when the
// probe ended without one or at the deadline (after saying where it waited).
std::optional<std::string> wait_for_err_line(
    Probe& p, const std::regex& pattern,
    std::source_location where = std::source_location::current()) {
    std::optional<std::string> found;
    support::eventually(
        [&] {
            const bool alive = p.child->running();
            for (const auto& line : p.child->err_lines()) {
                if (std::regex_match(line, pattern)) {
                    found = line;
                    return true;
                }
            }
            return !alive;
        },
        kDeadline, 50ms, where);
    return found;
}

void close_by_delete(Probe& p) {
    auto sent = p.x->send_delete(p.window);
    ASSERT_TRUE(sent) << sent.error();
    auto status = p.child->wait(kDeadline);
    ASSERT_TRUE(status) << status.error() << "\nstderr:\n" << p.child->err();
    EXPECT_EQ(*status, 0) << p.child->err();
    if (support::video_path() == "cpu") {
        EXPECT_NE(p.child->err().find("[render] the video is drawn on the CPU"), std::string::npos)
            << "the probe was asked to draw the video on the CPU\n"
            << p.child->err();
    }
}

TEST(SurfaceStack, TestLayerClearsTheWholeWindowMagentaAndTheWebviewIsHidden) {
    if (skip_without_display()) GTEST_SKIP() << "needs an X server: DISPLAY is not set";
    Probe p;
    ASSERT_NO_FATAL_FAILURE(start_shown(p, "test-layer"));
    EXPECT_TRUE(p.child->wait_for_out_line("view 640x400 scale 1", kDeadline))
        << p.child->out() << p.child->err();
    // The framework's webview stays in the box, never seen; the second build adds nothing.
    const std::vector<std::string> built = {"second build: ok",
                                            "webview: hidden, 1x1, no-show-all on",
                                            "event boxes: 1", "view 640x400 scale 1"};
    EXPECT_EQ(p.child->out_lines(), built) << p.child->err();
    EXPECT_EQ(wait_for_pixels(p, {{0, 0, kMagenta},
                                  {320, 200, kMagenta},
                                  {639, 0, kMagenta},
                                  {0, 399, kMagenta},
                                  {639, 399, kMagenta}}),
              "");
    ASSERT_NO_FATAL_FAILURE(close_by_delete(p));
}

TEST(SurfaceStack, FramesFromAProducerThreadAppearAndTheirUploadIsReported) {
    if (skip_without_display()) GTEST_SKIP() << "needs an X server: DISPLAY is not set";
    Probe p;
    ASSERT_NO_FATAL_FAILURE(start_shown(p, "producer"));
    // A whole blue frame first, then a yellow square that arrives as a dirty rectangle only.
    EXPECT_EQ(wait_for_pixels(p, {{0, 0, kBlue},
                                  {320, 200, kBlue},
                                  {639, 399, kBlue},
                                  {40, 30, kYellow},
                                  {139, 109, kYellow},
                                  {39, 30, kBlue},
                                  {140, 109, kBlue},
                                  {40, 110, kBlue}}),
              "");
    const std::regex report(
        R"(\[render\] cef paint upload \d+\.\d MB/s over \d+\.\d\ds \((\d+) paints, \d+ ticks, )"
        R"(\d+ composites, \d+ stalls, worst gap \d+\.\d ms, signal \d+\.\d ms avg of which )"
        R"(texture \d+\.\d ms\))");
    auto line = wait_for_err_line(p, report);
    ASSERT_TRUE(line) << p.child->err();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*line, match, report));
    EXPECT_GT(std::stoi(match[1]), 0) << *line;
    // Xvfb's monitor reports a refresh rate of 0: the browser host raises it to 30 once.
    const auto lines = p.child->err_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "mirn: cef frame rate 30 (was 60)"), 1)
        << p.child->err();
    ASSERT_NO_FATAL_FAILURE(close_by_delete(p));
}

// Screenshots the window until the square shows `square` exactly and the spots outside it the
// clip's green (within the encoder's error); empty then, else what waited and the last mismatch.
std::string wait_for_square_over_video(Probe& p, const Rgb& square) {
    constexpr Rgb kGreen{0, 192, 0};
    auto near_green = [&](const Rgb& c) {
        return std::abs(c.r - kGreen.r) <= 40 && std::abs(c.g - kGreen.g) <= 40 &&
               std::abs(c.b - kGreen.b) <= 40;
    };
    std::string mismatch;
    auto shown = support::wait_until(
        "the square to show " + support::x11::describe(square) + " over the video's green",
        [&] {
            auto image = p.x->capture(p.window);
            if (!image) {
                mismatch = image.error();
                return true;
            }
            mismatch.clear();
            if (image->at(90, 70) != square) {
                mismatch = "the square is " + support::x11::describe(image->at(90, 70));
            }
            for (const auto& [x, y] :
                 {std::pair{39, 70}, std::pair{320, 200}, std::pair{639, 399}}) {
                if (!near_green(image->at(x, y))) {
                    mismatch += " (" + std::to_string(x) + "," + std::to_string(y) + ") is " +
                                support::x11::describe(image->at(x, y)) + " not the video's green";
                }
            }
            return mismatch.empty();
        },
        kDeadline, 20ms);
    return shown ? mismatch : shown.error() + ":" + mismatch;
}

// While the video plays, a page change is drawn with the video's next frame: the square's changes
// still reach the window, over the video, and the video shows through the transparent rest.
TEST(SurfaceStack, APageRegionThatChangesShowsOverPlayingVideoUnderATransparentPage) {
    if (skip_without_display()) GTEST_SKIP() << "needs an X server: DISPLAY is not set";
    Probe p;
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    const std::filesystem::path clip = scratch->path() / "green.mp4";
    auto made = support::make_clip(
        clip, "-f lavfi -i color=c=0x00c000:s=320x200:r=30:d=120 -c:v libx264 -pix_fmt yuv420p");
    ASSERT_TRUE(made) << made.error();
    ASSERT_NO_FATAL_FAILURE(start_shown(p, "video-page", clip.string()));
    ASSERT_TRUE(p.child->wait_for_out_line("playing", kDeadline))
        << p.child->out() << p.child->err();
    EXPECT_EQ(wait_for_square_over_video(p, kYellow), "") << p.child->err();
    EXPECT_EQ(wait_for_square_over_video(p, kBlue), "") << p.child->err();
    EXPECT_EQ(wait_for_square_over_video(p, kYellow), "") << p.child->err();
    ASSERT_NO_FATAL_FAILURE(close_by_delete(p));
}

// The first call comes from a worker while the main loop is blocked: it answers the time-out
// text after 5 s and does not make the worker the main thread; its job runs once the loop is
// free, long after the worker and its frame are gone, and builds the stack.
TEST(SurfaceStack, ACallThatTimedOutStillBuildsTheStackLater) {
    if (skip_without_display()) GTEST_SKIP() << "needs an X server: DISPLAY is not set";
    Probe p;
    ASSERT_NO_FATAL_FAILURE(start(p, "late"));
    auto status = p.child->wait(kDeadline);
    ASSERT_TRUE(status) << status.error() << "\nstderr:\n" << p.child->err();
    EXPECT_EQ(*status, 0) << p.child->err();
    const std::vector<std::string> lines = {
        "worker: timed out waiting for the window's main thread", "main loop free again",
        "late job built the stack"};
    EXPECT_EQ(p.child->out_lines(), lines) << p.child->err();
}

}  // namespace
