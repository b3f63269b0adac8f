// The native Wayland presenter in the real program. On a private headless weston: the page and
// the start-up test video on two subsurfaces that weston blends (a half-transparent grey page
// premultiplied over the video), the video playing on its subsurface, the start-up and
// statistics lines, the content-type line of a compositor without the protocol,
// and a page that paints only on begin-frames still updating. Under X: the presenter steps aside
// once and the GTK path draws. GTK prints criticals on a weston without a seat; they are not
// fatal here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "startup/page_server.h"
#include "startup/program.h"
#include "support/child.h"
#include "support/clip.h"
#include "support/wait.h"
#include "support/weston.h"
#include "support/x11.h"

namespace {

using namespace std::chrono_literals;
using support::x11::Rgb;

constexpr char PRESENT_ON[] =
    "mirn: native Wayland present ON (wl_subsurface, frame-callback paced); the GTK frame clock "
    "no longer gates the UI";
constexpr char GAVE_UP_X11[] =
    "mirn: native Wayland present unavailable (the GDK backend is not Wayland); staying on the "
    "GTK path";
// 50 % grey, on the root element only (a body background would blend a second time).
constexpr char GREY_PAGE[] =
    "<!doctype html><style>html{background:rgba(128,128,128,0.5)}body{margin:0}</style>";

bool near(const Rgb& got, const Rgb& want) {
    auto off = [](int a, int b) { return std::abs(a - b) > 24; };
    return !off(got.r, want.r) && !off(got.g, want.g) && !off(got.b, want.b);
}

// 640 x 400, green for 8 s, then blue for 40 s.
base::Result<void> make_clip(const std::filesystem::path& file) {
    return support::make_clip(
        file,
        "-f lavfi -i color=c=green:s=640x400:r=30:d=8 -f lavfi -i color=c=blue:s=640x400:r=30:d=40 "
        "-filter_complex '[0][1]concat=n=2:v=1' -c:v libx264 -pix_fmt yuv420p");
}

struct Spot {
    int x, y;
    Rgb colour;
};

std::string mismatches(const support::x11::Image& image, const std::vector<Spot>& spots) {
    std::string out;
    for (const Spot& s : spots) {
        if (s.x >= image.width || s.y >= image.height) {
            out += " (" + std::to_string(s.x) + "," + std::to_string(s.y) + ") outside";
            continue;
        }
        const Rgb got = image.at(s.x, s.y);
        if (!near(got, s.colour)) {
            out += " (" + std::to_string(s.x) + "," + std::to_string(s.y) + ") is " +
                   support::x11::describe(got);
        }
    }
    return out;
}

// Screenshots weston until every spot shows its colour; what was still wrong at the deadline.
std::string wait_for_screen(const support::Weston& weston, const std::vector<Spot>& spots) {
    std::string wrong;
    auto shown = support::wait_until(
        "every spot of weston's screen to show its colour",
        [&] {
            auto image = weston.screenshot();
            wrong = image ? mismatches(*image, spots) : image.error();
            return !image || wrong.empty();
        },
        startup::kDeadline, 100ms);
    return shown ? wrong : shown.error() + ":" + wrong;
}

std::size_t count_lines(const support::Child& child, const std::string& line) {
    const auto lines = child.err_lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

class OnWeston : public ::testing::Test {
  protected:
    void SetUp() override {
        auto scratch = support::ScratchDir::create();
        ASSERT_TRUE(scratch) << scratch.error();
        scratch_.emplace(std::move(*scratch));
        auto weston = support::Weston::start(scratch_->path());
        ASSERT_TRUE(weston) << weston.error();
        weston_.emplace(std::move(*weston));
    }

    void start(const std::string& url, std::vector<support::EnvVar> env) {
        env.push_back({"MIRN_DESKTOP_NATIVE_PRESENT", "1"});
        for (auto& var : weston_->client_env()) env.push_back(var);
        startup::Launch launch;
        launch.args = {"--url", url};
        launch.env = std::move(env);
        ASSERT_NO_FATAL_FAILURE(startup::start(program_, launch));
    }

    std::string wait_line(const std::string& prefix) {
        auto line = program_.child->wait_for_err_line(prefix, startup::kDeadline);
        return line ? *line : "(no line \"" + prefix + "\")\n" + program_.child->err();
    }

    std::optional<support::ScratchDir> scratch_;
    std::optional<support::Weston> weston_;
    startup::Program program_;
};

TEST_F(OnWeston, ThePageIsBlendedOverTheVideoThatKeepsPlayingOnItsOwnSubsurface) {
    const std::filesystem::path clip = scratch_->path() / "green-then-blue.mp4";
    auto made = make_clip(clip);
    ASSERT_TRUE(made) << made.error();
    startup::PageServer page(GREY_PAGE);
    ASSERT_NO_FATAL_FAILURE(start(page.url(), {{"MIRN_DESKTOP_TEST_VIDEO", clip.string()},
                                               {"MIRN_DESKTOP_WL_CONTENT_TYPE", "video"}}));

    const std::string subsurface = wait_line("[present] subsurface ");
    EXPECT_NE(subsurface.find(" logical, scale 1, at ("), std::string::npos) << subsurface;
    EXPECT_EQ(wait_line("mirn: native Wayland present "), PRESENT_ON);
    // weston 10 offers no content-type manager.
    EXPECT_EQ(wait_line("[present] wp_content_type_v1: "),
              "[present] wp_content_type_v1: video=no, toplevel=no (tagged: video false, "
              "toplevel false)");
    const std::string video = wait_line("[present] video subsurface ");
    EXPECT_NE(video.find(", scale 1, below the UI surface, opaque, mpv-paced"), std::string::npos)
        << video;
    EXPECT_TRUE(startup::poll_until(
        [&] {
            for (const std::string& line : program_.child->err_lines()) {
                if (line.rfind("[present] video ", 0) == 0 &&
                    line.find(" swaps/s over ") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        startup::kDeadline))
        << "no \"[present] video … swaps/s\" line\n"
        << program_.child->err();

    // The video fills the bottom-right quarter of the page; the page is premultiplied grey
    // (64 each at half cover) over it and over the black window elsewhere. The clip is blue only
    // after 8 s: the video subsurface shows libmpv's frames as they come.
    EXPECT_EQ(wait_for_screen(*weston_, {{360, 300, {64, 64, 64}}, {1080, 750, {64, 64, 191}}}), "")
        << "the page over the blue video\n"
        << program_.child->err();
    EXPECT_EQ(count_lines(*program_.child, PRESENT_ON), 1u);
}

// Opaque red and blue by turns, each second: a page that paints only when it is given
// begin-frames still changes while the presenter draws it.
TEST_F(OnWeston, AnIdlePageGetsBeginFramesAndKeepsUpdating) {
    startup::PageServer page(
        "<!doctype html><style>html{background:red}body{margin:0}</style><script>var red=true;"
        "setInterval(function(){red=!red;document.documentElement.style.background="
        "red?'red':'blue';},1000);</script>");
    ASSERT_NO_FATAL_FAILURE(start(page.url(), {{"MIRN_DESKTOP_EXT_BEGIN_FRAME", "1"}}));
    EXPECT_EQ(wait_line("mirn: native Wayland present "), PRESENT_ON);
    EXPECT_EQ(wait_for_screen(*weston_, {{360, 300, {255, 0, 0}}, {1080, 750, {255, 0, 0}}}), "")
        << program_.child->err();
    EXPECT_EQ(wait_for_screen(*weston_, {{360, 300, {0, 0, 255}}, {1080, 750, {0, 0, 255}}}), "")
        << program_.child->err();
    const std::string native = wait_line("[present] native ");
    EXPECT_NE(native.find(" frame callbacks, "), std::string::npos) << native;
}

TEST(UnderX11, ThePresenterStepsAsideOnceAndGtkDraws) {
    if (startup::skip_without_display()) GTEST_SKIP() << "needs an X server";
    startup::PageServer page(GREY_PAGE);
    startup::Program p;
    startup::Launch launch;
    launch.args = {"--url", page.url()};
    launch.env = {{"MIRN_DESKTOP_NATIVE_PRESENT", "1"}, {"GDK_BACKEND", "x11"}};
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(p, launch));
    auto line = p.child->wait_for_err_line("mirn: native Wayland present ", startup::kDeadline);
    ASSERT_TRUE(line) << p.child->err();
    EXPECT_EQ(*line, GAVE_UP_X11);

    // The GTK path draws the page over black; by then many ticks have asked the presenter.
    std::string wrong;
    base::Result<void> captured;
    auto drawn = support::wait_until(
        "the page over black in the window",
        [&] {
            auto image = p.x->capture(p.window);
            if (!image) {
                captured = std::move(image).take_error();
                return true;
            }
            wrong = mismatches(*image, {{360, 300, {64, 64, 64}}, {1080, 750, {64, 64, 64}}});
            return wrong.empty();
        },
        startup::kDeadline, 100ms);
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_EQ(wrong, "") << (drawn ? "" : drawn.error()) << "\n" << p.child->err();
    EXPECT_EQ(count_lines(*p.child, GAVE_UP_X11), 1u) << p.child->err();
    EXPECT_EQ(p.child->err().find("[present] subsurface"), std::string::npos);
    startup::close_by_delete(p);
}

}  // namespace
