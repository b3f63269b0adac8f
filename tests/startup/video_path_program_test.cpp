// The two video paths of the real program on Xvfb: a still clip of four coloured quadrants fills
// the window under a transparent page with an opaque square and a half-transparent one. Drawn on
// the CPU (MIRN_DESKTOP_VIDEO_PATH=cpu) the window must show what the GL path shows, upright and
// blended alike, at scale 1 and 2, after a resize and in fullscreen; and the program says once
// per run which path it took.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "startup/page_server.h"
#include "startup/program.h"
#include "support/child.h"
#include "support/clip.h"
#include "support/wait.h"
#include "support/x11.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using startup::kDeadline;
using startup::PageServer;
using startup::Program;
using support::x11::Image;
using support::x11::Rgb;

// The clip's quadrants: a flip or a mirror of the picture swaps two of them.
constexpr Rgb kTopLeft{255, 0, 0};
constexpr Rgb kTopRight{0, 255, 0};
constexpr Rgb kBottomLeft{0, 0, 255};
constexpr Rgb kBottomRight{255, 255, 255};

// 16:10 like the window, so the clip fills it without bars. Ten frames a second of the same
// picture: every frame looks alike, so any capture may be compared.
base::Result<void> make_quadrants(const fs::path& file) {
    return support::make_clip(
        file,
        "-f lavfi -i "
        "'color=c=red:s=320x200:r=10:d=300[a];color=c=lime:s=320x200:r=10:d=300[b];"
        "color=c=blue:s=320x200:r=10:d=300[c];color=c=white:s=320x200:r=10:d=300[d];"
        "[a][b]hstack[top];[c][d]hstack[bottom];[top][bottom]vstack' "
        "-c:v libx264 -pix_fmt yuv420p");
}

// The opaque square sits on the top left quadrant; the half-transparent one straddles the two top
// quadrants. The page plays the clip through the bridge over the whole window, as a server's
// player page does, and follows the window's size. `players` players in turn, each with a
// generation of its own.
std::string video_page(int players) {
    return "<!doctype html><html><head><style>html,body{margin:0;background:transparent}"
           "#solid{position:fixed;left:80px;top:80px;width:120px;height:120px;"
           "background:rgb(250,200,0)}"
           "#half{position:fixed;left:calc(50% - 100px);top:40px;width:200px;height:100px;"
           "background:rgba(40,80,240,0.5)}"
           "</style></head><body><div id=solid></div><div id=half></div><script>"
           "function report(o){fetch('/report',{method:'POST',body:JSON.stringify(o)});}"
           "(async function(){var mpv=window.__MIRN_DESKTOP__.mpv;try{"
           "for(var i=0;i<" +
           std::to_string(players) +
           ";++i){var g=(await mpv.init({hwdec:'no'})).generation;"
           "var fill=function(){return mpv.setGeometry("
           "{x:0,y:0,width:innerWidth,height:innerHeight},g);};"
           "await fill();onresize=fill;"
           "await mpv.load(location.origin+'/clip.mkv',null,g);}"
           "report({kind:'playing'});}catch(e){report({kind:'failed',error:String(e)});}})()"
           "</script></body></html>";
}

bool within(const Rgb& got, const Rgb& want, int tolerance) {
    auto off = [&](int a, int b) { return std::abs(a - b) > tolerance; };
    return !off(got.r, want.r) && !off(got.g, want.g) && !off(got.b, want.b);
}

// `page` (premultiplied in the page's 8 bits, alpha `alpha`) over `video`.
Rgb over(const Rgb& page, int alpha, const Rgb& video) {
    auto one = [&](int p, int v) {
        return static_cast<std::uint8_t>((p * alpha + 127) / 255 + (v * (255 - alpha) + 127) / 255);
    };
    return {one(page.r, video.r), one(page.g, video.g), one(page.b, video.b)};
}

// What is wrong with a capture of a window of `scale` that is `width` x `height` device pixels
// (the capture may be cut at the screen's edge): the quadrants upright around the middle, the
// opaque square, the half-transparent one over the two top quadrants. Empty when all is right.
std::string wrong_in(const Image& image, int width, int height, int scale) {
    std::string out;
    auto check = [&](const char* what, int x, int y, const Rgb& want, int tolerance) {
        if (x >= image.width || y >= image.height) {
            out += std::string(" ") + what + " outside the capture;";
            return;
        }
        const Rgb got = image.at(x, y);
        if (!within(got, want, tolerance))
            out += std::string(" ") + what + " at (" + std::to_string(x) + "," + std::to_string(y) +
                   ") is " + support::x11::describe(got) + " not " + support::x11::describe(want) +
                   ";";
    };
    // The video's colours come through two colour conversions: within 40.
    const int mx = width / 2, my = height / 2, d = 60 * scale;
    check("the top left quadrant", mx - d, my - d, kTopLeft, 40);
    check("the top right quadrant", mx + d, my - d, kTopRight, 40);
    check("the bottom left quadrant", mx - d, my + d, kBottomLeft, 40);
    check("the bottom right quadrant", mx + d, my + d, kBottomRight, 40);
    check("the opaque square", 140 * scale, 140 * scale, {250, 200, 0}, 3);
    // The half-transparent square over what the video shows beside it: its alpha and colours
    // premultiplied by the page (128: 0.5 in the page's 8 bits), blended exactly.
    const int top = 90 * scale;
    if (mx + d < image.width && top < image.height) {
        const Rgb left = image.at(mx - 150 * scale, top), right = image.at(mx + 150 * scale, top);
        check("the half square over the top left quadrant", mx - 50 * scale, top,
              over({40, 80, 240}, 128, left), 6);
        check("the half square over the top right quadrant", mx + 50 * scale, top,
              over({40, 80, 240}, 128, right), 6);
    }
    return out;
}

// How far two captures of the same window are apart.
struct Difference {
    double mean = 0;    // per channel, over every pixel
    double strays = 0;  // the share of pixels with a channel off by more than kStray
    int worst = 0;      // the largest difference of a channel
};
constexpr int kStray = 48;

std::optional<Difference> difference(const Image& a, const Image& b) {
    if (a.width != b.width || a.height != b.height || a.pixels.empty()) return std::nullopt;
    Difference out;
    double sum = 0;
    std::size_t strays = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        const Rgb p = a.pixels[i], q = b.pixels[i];
        const int dr = std::abs(p.r - q.r), dg = std::abs(p.g - q.g), db = std::abs(p.b - q.b);
        sum += dr + dg + db;
        const int most = std::max({dr, dg, db});
        out.worst = std::max(out.worst, most);
        if (most > kStray) ++strays;
    }
    out.mean = sum / (3.0 * static_cast<double>(a.pixels.size()));
    out.strays = static_cast<double>(strays) / static_cast<double>(a.pixels.size());
    return out;
}

std::string describe(const Difference& d) {
    return "mean " + std::to_string(d.mean) + " per channel, " + std::to_string(d.strays * 100) +
           " % of pixels off by more than " + std::to_string(kStray) + ", worst " +
           std::to_string(d.worst);
}

// One state of the window and what it shows.
struct Shot {
    std::string stage;
    Image image;
};

// Captures the window until it is `width` x `height` and shows the clip and the page as they
// should be, twice alike in a row; that capture, or none after saying what was wrong.
std::optional<Image> settled(Program& p, int width, int height, int scale) {
    std::optional<Image> last, out;
    std::string wrong = "no capture";
    auto shown = support::wait_until(
        "the window at " + std::to_string(width) + "x" + std::to_string(height) +
            " to show the clip upright under the page, twice alike",
        [&] {
            auto size = p.x->geometry(p.window);
            if (!size || size->width != width || size->height != height) {
                wrong = size ? "the window is " + support::x11::describe(*size) : size.error();
                return false;
            }
            auto now = p.x->capture(p.window);
            if (!now) {
                wrong = now.error();
                return false;
            }
            wrong = wrong_in(*now, width, height, scale);
            const bool same = last && wrong.empty() && difference(*last, *now) &&
                              difference(*last, *now)->worst == 0;
            last = std::move(*now);
            if (same) out = last;
            return out.has_value();
        },
        kDeadline, 100ms);
    if (!shown) ADD_FAILURE() << shown.error() << ":" << wrong << "\n" << p.child->err();
    return out;
}

// A window size in logical pixels, one the window is resized to, and whether it then goes to
// fullscreen (as a window manager would put it: the screen's size).
struct Scene {
    int scale;
    int resized_width, resized_height;  // logical pixels, above the window's minimum
    bool fullscreen;
};

// What the program shows on `path` in the scene's stages: as started (1440 x 900 logical), after
// the resize, and in fullscreen.
std::vector<Shot> shots(PageServer& server, const std::string& path, const Scene& scene) {
    std::vector<Shot> out;
    Program p;
    startup::Launch launch;
    launch.args = {"--url", server.url()};
    launch.env =
        startup::with(startup::posture_env(), {{"GDK_SCALE", std::to_string(scene.scale)}});
    launch.video_path = path;
    startup::start_shown(p, launch);
    if (testing::Test::HasFatalFailure()) return out;
    auto playing = server.wait_for_report(
        [](const json::Value& r) { return r.contains("kind") && r["kind"] == "playing"; },
        kDeadline);
    if (!playing) {
        ADD_FAILURE() << "the page did not play the clip\n"
                      << server.reports() << "\n"
                      << p.child->err();
        return out;
    }
    const int s = scene.scale;
    if (auto image = settled(p, 1440 * s, 900 * s, s)) out.push_back({"as started", *image});

    auto resized = p.x->resize(p.window, scene.resized_width * s, scene.resized_height * s);
    EXPECT_TRUE(resized) << resized.error();
    if (auto image = settled(p, scene.resized_width * s, scene.resized_height * s, s))
        out.push_back({"after a resize", *image});

    if (scene.fullscreen) {
        auto screen = p.x->fullscreen(p.window);
        EXPECT_TRUE(screen) << screen.error();
        if (screen) {
            if (auto image = settled(p, screen->width, screen->height, s))
                out.push_back({"in fullscreen", *image});
        }
    }

    // The path asked for, said once.
    const auto lines = p.child->err_lines();
    std::vector<std::string> said;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(said), [](const std::string& l) {
        return l.rfind("[render] the video is drawn ", 0) == 0;
    });
    EXPECT_EQ(said.size(), 1u) << p.child->err();
    if (!said.empty()) {
        const std::string how = path == "cpu" ? "on the CPU" : "with GL";
        EXPECT_EQ(said[0].rfind("[render] the video is drawn " + how, 0), 0u) << said[0];
        EXPECT_NE(said[0].find("MIRN_DESKTOP_VIDEO_PATH"), std::string::npos) << said[0];
    }
    startup::close_by_delete(p);
    return out;
}

void PrintTo(const Scene& scene, std::ostream* out) {
    *out << "scale " << scene.scale << ", resized to " << scene.resized_width << "x"
         << scene.resized_height << (scene.fullscreen ? ", then fullscreen" : "");
}

class VideoPaths : public testing::TestWithParam<Scene> {};

// The GL path's captures are the reference: each is checked on its own first, then the CPU
// path's must match them stage by stage.
TEST_P(VideoPaths, TheCpuPathShowsWhatTheGlPathShows) {
    SKIP_WITHOUT_DISPLAY();
    const Scene scene = GetParam();
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    const fs::path clip = scratch->path() / "quadrants.mkv";
    auto made = make_quadrants(clip);
    ASSERT_TRUE(made) << made.error();
    PageServer gl_server(
        {{"/", video_page(1)}, {"/clip.mkv", support::read_text(clip), {}, "video/x-matroska"}});
    PageServer cpu_server(
        {{"/", video_page(1)}, {"/clip.mkv", support::read_text(clip), {}, "video/x-matroska"}});

    const std::vector<Shot> gl = shots(gl_server, "gl", scene);
    ASSERT_FALSE(HasFailure()) << "the GL path did not show the clip as it should";
    const std::vector<Shot> cpu = shots(cpu_server, "cpu", scene);
    ASSERT_EQ(cpu.size(), gl.size()) << "the CPU path missed a stage";
    for (std::size_t i = 0; i < gl.size(); ++i) {
        SCOPED_TRACE(gl[i].stage);
        auto d = difference(gl[i].image, cpu[i].image);
        ASSERT_TRUE(d) << "the two captures differ in size: " << gl[i].image.width << "x"
                       << gl[i].image.height << " and " << cpu[i].image.width << "x"
                       << cpu[i].image.height;
        // Both paths scale the clip, each its own way: a few pixels beside the edge between the
        // left and right quadrants differ by up to 30; the rest, the page's pixels and the
        // blend with them, alike within rounding (a mean of 0.2 here). A picture one row off
        // would put a whole row off by 255: 0.09 % of the pixels at scale 2.
        EXPECT_LE(d->mean, 0.5) << describe(*d);
        EXPECT_LE(d->strays, 0.0002) << describe(*d);
    }
    // The measure tells an upside-down picture apart.
    if (!gl.empty()) {
        Image flipped = gl[0].image;
        for (int y = 0; y < flipped.height; ++y)
            for (int x = 0; x < flipped.width; ++x)
                flipped.pixels[static_cast<std::size_t>(y * flipped.width + x)] =
                    gl[0].image.at(x, flipped.height - 1 - y);
        auto d = difference(gl[0].image, flipped);
        ASSERT_TRUE(d);
        EXPECT_GT(d->strays, 0.2) << describe(*d);
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, VideoPaths,
                         testing::Values(Scene{1, 1000, 700, true}, Scene{2, 1100, 650, false}),
                         [](const testing::TestParamInfo<Scene>& info) {
                             return "Scale" + std::to_string(info.param.scale);
                         });

// Left to its own judgement, the program sees that GL here is software (Xvfb has no GPU) and
// says so once, with its reason, though the page makes two players in turn.
TEST(VideoPath, SoftwareGlSendsTheVideoToTheCpuWithOneLine) {
    SKIP_WITHOUT_DISPLAY();
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    const fs::path clip = scratch->path() / "quadrants.mkv";
    auto made = make_quadrants(clip);
    ASSERT_TRUE(made) << made.error();
    PageServer server(
        {{"/", video_page(2)}, {"/clip.mkv", support::read_text(clip), {}, "video/x-matroska"}});
    Program p;
    startup::Launch launch;
    launch.args = {"--url", server.url()};
    launch.env = startup::posture_env();
    launch.video_path = std::nullopt;
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(p, launch));
    ASSERT_TRUE(server.wait_for_report(
        [](const json::Value& r) { return r.contains("kind") && r["kind"] == "playing"; },
        kDeadline))
        << server.reports() << "\n"
        << p.child->err();
    EXPECT_TRUE(settled(p, 1440, 900, 1));
    const auto lines = p.child->err_lines();
    std::vector<std::string> said;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(said), [](const std::string& l) {
        return l.rfind("[render] the video is drawn ", 0) == 0;
    });
    ASSERT_EQ(said.size(), 1u) << p.child->err();
    EXPECT_EQ(said[0].rfind("[render] the video is drawn on the CPU: GL here is software (", 0), 0u)
        << said[0];
    EXPECT_EQ(said[0].back(), ')') << said[0];
    ASSERT_NO_FATAL_FAILURE(startup::close_by_delete(p));
}

}  // namespace
