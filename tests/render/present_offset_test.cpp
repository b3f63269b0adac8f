// The native presenter's subsurfaces where the window's drawing area does not start at the
// window's origin: the surface stack probe under a 40 px strip on a private headless weston. The
// page subsurface sits at the area's place, and the video subsurface at the page's rectangle
// moved by it, bounded by the page however large the rectangle.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "support/child.h"
#include "support/weston.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;

bool has_line(const support::Child& child, const std::string& line) {
    const auto lines = child.err_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(PresentOffset, BothSubsurfacesFollowTheAreasPlaceInTheWindow) {
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    auto weston = support::Weston::start(scratch->path());
    ASSERT_TRUE(weston) << weston.error();
    auto env = weston->client_env();
    env.push_back({"MIRN_DESKTOP_NATIVE_PRESENT", "1"});
    auto child = support::Child::spawn({SURFACE_PROBE, {"present"}, env}, scratch->path());
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(child->wait_for_out_line("video placed", kDeadline))
        << "the probe never placed the video\n"
        << child->out() << child->err();
    EXPECT_TRUE(has_line(*child,
                         "[present] subsurface (640, 360) logical, scale 1, at (0, 40) in the "
                         "parent surface"))
        << child->err();
    EXPECT_TRUE(has_line(*child,
                         "[present] video subsurface (200, 100) logical at (100, 90), scale 1, "
                         "below the UI surface, opaque, mpv-paced"))
        << child->err();
    EXPECT_TRUE(has_line(*child,
                         "[present] video subsurface (640, 360) logical at (0, 40), scale 1, "
                         "below the UI surface, opaque, mpv-paced"))
        << child->err();
}

}  // namespace
