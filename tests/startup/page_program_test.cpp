// The page in the real program under a real X server, served by a loopback HTTP server: its
// colours read back from the window over the video layer, a resize that lays it out anew, an
// animation uploaded by dirty rectangles, the browser's life-cycle lines, the engine's child
// processes, the close that never comes, and the first-paint watchdog on the accelerated paint
// path.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "json/json.h"
#include "startup/page_server.h"
#include "startup/program.h"
#include "support/child.h"
#include "support/clip.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using startup::close_by_delete;
using startup::kDeadline;
using startup::PageServer;
using startup::posture_env;
using startup::Program;
using startup::with;
using support::x11::Rgb;

// The engine layer's version and the WebKitGTK it runs on.
const std::string kVersion = std::string(CEF_VERSION) + "+webkitgtk-" + MIRN_WEBKIT_VERSION;

// What the page paints: a blue top half, a yellow square in the bottom right corner, and nothing
// (transparent) elsewhere, so the test layer's magenta under it shows through.
constexpr char kStillPage[] =
    "<!doctype html><html><head><style>html,body{margin:0;background:transparent}"
    "#top{position:fixed;left:0;top:0;width:100%;height:50%;background:rgb(20,140,220)}"
    "#edge{position:fixed;right:0;bottom:0;width:40px;height:40px;background:rgb(250,200,0)}"
    "</style></head><body><div id=top></div><div id=edge></div></body></html>";

// A small square that moves every frame over a still, opaque page.
constexpr char kAnimatedPage[] =
    "<!doctype html><html><head><style>html,body{margin:0;background:rgb(30,30,30)}"
    "#dot{position:fixed;left:0;top:100px;width:24px;height:24px;background:rgb(0,200,0)}"
    "</style></head><body><div id=dot></div><script>"
    "var x=0,d=document.getElementById('dot');"
    "function step(){x=(x+3)%600;d.style.left=x+'px';requestAnimationFrame(step);}"
    "requestAnimationFrame(step);</script></body></html>";

// Opaque blue with a yellow square, until a press turns all but the square transparent, as a
// page does when it opens its player.
constexpr char kTurnsClearPage[] =
    "<!doctype html><html><head><style>html,body{margin:0;height:100%;background:rgb(20,140,220)}"
    "html.clear,html.clear body{background:transparent}"
    "#edge{position:fixed;right:0;bottom:0;width:40px;height:40px;background:rgb(250,200,0)}"
    "</style></head><body><div id=edge></div><script>addEventListener('mousedown',function(){"
    "document.documentElement.className='clear'})</script></body></html>";

constexpr Rgb kBlue{20, 140, 220};
constexpr Rgb kYellow{250, 200, 0};
constexpr Rgb kMagenta{255, 0, 255};

bool near(const Rgb& a, const Rgb& b) {
    auto close = [](int x, int y) { return std::abs(x - y) <= 3; };
    return close(a.r, b.r) && close(a.g, b.g) && close(a.b, b.b);
}

// A place in the window and the colour it must show.
struct Probe {
    int x;
    int y;
    Rgb colour;
};

// Captures the window until every probe shows its colour; the failures of the last capture when
// the deadline passes.
std::string wait_for_colours(Program& p, const std::function<std::vector<Probe>(int, int)>& probes,
                             std::chrono::milliseconds timeout) {
    std::string failures = "no capture";
    auto shown = support::wait_until(
        "every probe of the window to show its colour",
        [&] {
            auto image = p.x->capture(p.window);
            if (!image) {
                failures = image.error();
                return false;
            }
            failures.clear();
            for (const Probe& probe : probes(image->width, image->height)) {
                const Rgb seen = image->at(probe.x, probe.y);
                if (!near(seen, probe.colour)) {
                    failures += "at (" + std::to_string(probe.x) + ", " + std::to_string(probe.y) +
                                ") of " + std::to_string(image->width) + "x" +
                                std::to_string(image->height) + ": " +
                                support::x11::describe(seen) + " instead of " +
                                support::x11::describe(probe.colour) + "\n";
                }
            }
            return failures.empty();
        },
        timeout, 100ms);
    return shown ? std::string() : shown.error() + ":\n" + failures;
}

std::vector<Probe> still_page_probes(int width, int height) {
    return {{width / 4, height / 4, kBlue},
            {width - 20, height / 4, kBlue},
            {width / 4, height * 3 / 4, kMagenta},
            {width - 60, height - 20, kMagenta},
            {width - 20, height - 20, kYellow}};
}

long index_of(const std::vector<std::string>& lines, const std::string& line) {
    auto at = std::find(lines.begin(), lines.end(), line);
    return at == lines.end() ? -1 : at - lines.begin();
}

long count_of(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
}

// The direct children of `parent` by their command names (as /proc cuts them, 15 bytes).
std::map<std::string, int> children_by_name(pid_t parent) {
    std::map<std::string, int> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1 || ppid != parent)
            continue;
        ++out[stat.substr(open + 1, close - open - 1)];
    }
    return out;
}

TEST(PageProgram, ShowsThePageOverTheVideoLayerAndLaysItOutAnewOnResize) {
    SKIP_WITHOUT_DISPLAY();
    PageServer server(kStillPage);
    Program p;
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(
        p, {{"--url", server.url()}, with(posture_env(), {{"MIRN_DESKTOP_TEST_LAYER", "1"}})}));

    std::string failures = wait_for_colours(p, still_page_probes, kDeadline);
    EXPECT_EQ(failures, "") << p.child->err();
    // One web process and one network process, the page's: the framework's webview, shown to
    // nobody, starts none.
    const std::map<std::string, int> engine_children = {{"WebKitNetworkPr", 1},
                                                        {"WebKitWebProces", 1}};
    EXPECT_EQ(children_by_name(p.child->pid()), engine_children);

    ASSERT_TRUE(p.x->resize(p.window, 1000, 700));
    failures = wait_for_colours(
        p,
        [](int width, int height) {
            if (width != 1000 || height != 700) return std::vector<Probe>{{0, 0, {1, 2, 3}}};
            return still_page_probes(width, height);
        },
        kDeadline);
    EXPECT_EQ(failures, "") << p.child->err();

    ASSERT_NO_FATAL_FAILURE(close_by_delete(p));
    // The browser's life, in order.
    auto lines = p.child->err_lines();
    const std::vector<std::string> life = {
        "mirn: cef browser requested for " + server.url(),
        "mirn: cef browser created",
        "mirn: cef browser closed",
        "mirn: cef shutdown",
    };
    long last = -1;
    for (const std::string& line : life) {
        const long at = index_of(lines, line);
        EXPECT_GT(at, last) << line << "\n" << p.child->err();
        last = std::max(last, at);
        EXPECT_EQ(count_of(lines, line), 1) << line;
    }
    // Xvfb's monitor reports no refresh rate: the frame rate is raised to 30 once.
    EXPECT_EQ(count_of(lines, "mirn: cef frame rate 30 (was 60)"), 1) << p.child->err();
    EXPECT_EQ(index_of(lines,
                       "mirn: cef browser did not report on_before_close within 2s; "
                       "shutting down anyway"),
              -1);
}

TEST(PageProgram, APageTurningTransparentShowsTheVideoLayerAgain) {
    SKIP_WITHOUT_DISPLAY();
    PageServer server(kTurnsClearPage);
    Program p;
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(
        p, {{"--url", server.url()}, with(posture_env(), {{"MIRN_DESKTOP_TEST_LAYER", "1"}})}));
    auto probes = [](const Rgb& page) {
        return [page](int width, int height) {
            return std::vector<Probe>{{width / 4, height / 4, page},
                                      {width / 2, height * 3 / 4, page},
                                      {width - 60, height - 20, page},
                                      {width - 20, height - 20, kYellow}};
        };
    };
    std::string failures = wait_for_colours(p, probes(kBlue), kDeadline);
    ASSERT_EQ(failures, "") << "waited for the opaque page\n" << p.child->err();

    auto moved = p.x->move_pointer(p.window, 200, 200);
    ASSERT_TRUE(moved) << moved.error();
    auto clicked = p.x->click(1);
    ASSERT_TRUE(clicked) << clicked.error();
    // Nothing of the blue stays where the page is now clear: the layer under it shows.
    failures = wait_for_colours(p, probes(kMagenta), kDeadline);
    EXPECT_EQ(failures, "") << "waited for the test layer under the cleared page\n"
                            << p.child->err();
    ASSERT_NO_FATAL_FAILURE(close_by_delete(p));
}

// A clip filling the window under a clear page with one yellow square, which the page plays
// through the bridge as a server page does.
constexpr char kFullVideoPage[] =
    "<!doctype html><html><head><style>html,body{margin:0;background:transparent}"
    "#edge{position:fixed;right:0;bottom:0;width:40px;height:40px;background:rgb(250,200,0)}"
    "</style></head><body><div id=edge></div><script>(async function(){"
    "var mpv=window.__MIRN_DESKTOP__.mpv;var g=(await mpv.init({hwdec:'no'})).generation;"
    "await mpv.setGeometry({x:0,y:0,width:innerWidth,height:innerHeight},g);"
    "await mpv.load(location.origin+'/clip.mkv',null,g);})()</script></body></html>";

// Red over blue, each a pure primary in the video's colours; what libmpv's colour conversion
// makes of them.
bool reddish(const Rgb& c) {
    return c.r > 200 && c.g < 60 && c.b < 60;
}
bool bluish(const Rgb& c) {
    return c.b > 200 && c.r < 60 && c.g < 60;
}

// The frames go to an X child window of their own or, switched off, through GTK's copy of the
// GL area: libmpv renders straight into the target on both when the video fills the window.
TEST(PageProgram, AVideoFillingTheWindowShowsUprightUnderThePageOnEitherOutput) {
    SKIP_WITHOUT_DISPLAY();
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    const fs::path clip = scratch->path() / "clip.mkv";
    // 16:10 like the window, so no bars: red on top, blue below.
    auto made = support::make_clip(
        clip,
        "-f lavfi -i color=c=red:s=640x400:r=30:d=60 -vf "
        "drawbox=x=0:y=200:w=640:h=200:color=blue:t=fill -c:v libx264 -pix_fmt yuv420p");
    ASSERT_TRUE(made) << made.error();
    PageServer server(
        {{"/", kFullVideoPage}, {"/clip.mkv", support::read_text(clip), {}, "video/x-matroska"}});
    for (const char* output : {"", "0"}) {
        SCOPED_TRACE(std::string("MIRN_DESKTOP_X11_OUTPUT=") + output);
        Program p;
        ASSERT_NO_FATAL_FAILURE(startup::start_shown(
            p,
            {{"--url", server.url()}, with(posture_env(), {{"MIRN_DESKTOP_X11_OUTPUT", output}})}));
        std::string seen;
        const bool shown = startup::poll_until(
            [&] {
                auto image = p.x->capture(p.window);
                if (!image) return false;
                const int w = image->width, h = image->height;
                const Rgb top = image->at(w / 4, h / 4), bottom = image->at(w / 4, h * 3 / 4),
                          corner = image->at(w - 60, h - 20), square = image->at(w - 20, h - 20);
                seen = support::x11::describe(top) + " " + support::x11::describe(bottom) + " " +
                       support::x11::describe(corner) + " " + support::x11::describe(square);
                return reddish(top) && bluish(bottom) && bluish(corner) && near(square, kYellow);
            },
            kDeadline);
        EXPECT_TRUE(shown) << "waited for red over blue with the yellow square on top; saw " << seen
                           << "\n"
                           << p.child->err();
        const bool own =
            p.child->err().find("[render] frames go to an X child window of their own") !=
            std::string::npos;
        EXPECT_EQ(own, std::string(output).empty()) << p.child->err();
        ASSERT_NO_FATAL_FAILURE(close_by_delete(p));
    }
}

// "[render] cef paint upload {MB/s} MB/s over {s}s ({paints} paints, ..."
struct UploadReport {
    double megabytes_per_second = 0;
    double seconds = 0;
    long paints = 0;
};
std::optional<UploadReport> upload_report(const std::string& line) {
    UploadReport r;
    if (std::sscanf(line.c_str(), "[render] cef paint upload %lf MB/s over %lfs (%ld paints",
                    &r.megabytes_per_second, &r.seconds, &r.paints) != 3) {
        return std::nullopt;
    }
    return r;
}

TEST(PageProgram, AnAnimationIsUploadedByDirtyRectanglesOnly) {
    SKIP_WITHOUT_DISPLAY();
    PageServer server(kAnimatedPage);
    Program p;
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(p, {{"--url", server.url()}, posture_env()}));
    auto geometry = p.x->geometry(p.window);
    ASSERT_TRUE(geometry) << geometry.error();
    const double full_frame = 4.0 * geometry->width * geometry->height;

    // Reports from the second after the page's load on: before it, and in the first one after it,
    // whole frames are expected.
    std::vector<UploadReport> reports;
    auto reported = support::wait_until(
        "three upload reports after the page's load",
        [&] {
            reports.clear();
            int after_load = -1;  // reports seen since the load ended
            for (const std::string& line : p.child->err_lines()) {
                if (line == "mirn: cef load end, http 200") after_load = 0;
                auto report = upload_report(line);
                if (report && after_load >= 0 && after_load++ >= 1) reports.push_back(*report);
            }
            return reports.size() >= 3;
        },
        kDeadline, 200ms);
    ASSERT_GE(reports.size(), 3u) << (reported ? "" : reported.error() + "\n") << p.child->err();
    // Over the later reports together: a full frame now and then (a burst of rectangles past the
    // cap) is allowed, a full frame per paint is not.
    double bytes = 0;
    long paints = 0;
    for (const UploadReport& r : reports) {
        EXPECT_GE(r.paints, 3) << "the page is repainted while it animates";
        bytes += r.megabytes_per_second * r.seconds * 1048576.0;
        paints += r.paints;
    }
    ASSERT_GT(paints, 0);
    EXPECT_LT(bytes / static_cast<double>(paints), full_frame / 20)
        << paints << " paints, " << bytes << " bytes\n"
        << p.child->err();
    ASSERT_NO_FATAL_FAILURE(close_by_delete(p));
}

TEST(PageProgram, ABrowserThatNeverClosesDelaysTheExitByTwoSecondsAtMost) {
    SKIP_WITHOUT_DISPLAY();
    PageServer server(kStillPage);
    Program p;
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(
        p,
        {{"--url", server.url()}, with(posture_env(), {{"MIRN_ENGINE_TEST_NEVER_CLOSE", "1"}})}));
    ASSERT_TRUE(p.child->wait_for_err_line("mirn: cef browser created", kDeadline))
        << p.child->err();

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(close_by_delete(p));
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(took, 2s);
    auto lines = p.child->err_lines();
    const long late = index_of(
        lines, "mirn: cef browser did not report on_before_close within 2s; shutting down anyway");
    EXPECT_GE(late, 0) << p.child->err();
    EXPECT_GT(index_of(lines, "mirn: cef shutdown"), late) << p.child->err();
    EXPECT_EQ(index_of(lines, "mirn: cef browser closed"), -1);
}

// ---- First-paint watchdog -----------------------------------------------------------------

constexpr char kRecordedPrefix[] = "mirn: recorded the paint fallback in ";

std::string off_line(const fs::path& marker) {
    return "mirn: cef accelerated paint OFF \xE2\x80\x94 a previous launch of this build never "
           "painted a frame with it (" +
           marker.string() + "). Delete that file or set MIRN_DESKTOP_ACCEL_PAINT=1 to try again.";
}

// Polls the standard error that `child` shares with its successor for `line`, also after
// `child` itself has ended.
base::Result<void> wait_for_later_line(const support::Child& child, const std::string& line,
                                       std::chrono::milliseconds timeout) {
    return support::wait_until(
        "\"" + line + "\"", [&] { return index_of(child.err_lines(), line) >= 0; }, timeout, 100ms);
}

TEST(FirstPaintWatchdog, ABlankLaunchRecordsTheMarkerAndRestartsOnTheCpuPath) {
    SKIP_WITHOUT_DISPLAY();
    PageServer server(kStillPage);
    Program p;
    ASSERT_NO_FATAL_FAILURE(
        startup::start(p, {{"--url", server.url()},
                           with(posture_env(), {{"MIRN_ENGINE_TEST_ACCEL_PAINT", "none"},
                                                {"MIRN_DESKTOP_FIRST_PAINT_GRACE_MS", " 2500 "}}),
                           {},
                           MIRN_WATCHDOG_PROBE}));

    auto recorded = p.child->wait_for_err_line(kRecordedPrefix, kDeadline);
    ASSERT_TRUE(recorded) << p.child->err();
    const fs::path marker = recorded->substr(sizeof kRecordedPrefix - 1);
    EXPECT_EQ(marker.filename(), "paint-fallback.json");
    EXPECT_EQ(marker.parent_path().parent_path(), support::Child::data_home(p.scratch->path()));
    ASSERT_TRUE(p.child->wait_for_err_line("probe: restart requested", kDeadline));
    // The restart runs the exit path: this process ends, then the successor starts.
    auto status = p.child->wait(kDeadline);
    ASSERT_TRUE(status) << status.error() << "\n" << p.child->err();
    EXPECT_EQ(*status, 0);

    auto lines = p.child->err_lines();
    const std::vector<std::string> order = {
        "mirn: cef accelerated paint ON (dmabuf import over EGL)",
        "mirn: no frame yet after 2500ms on the accelerated paint path; giving it the same again "
        "before falling back",
        "mirn: NO FRAME after 5000ms on the accelerated paint path \xE2\x80\x94 the window is "
        "blank. This is the GPU process failing to produce dmabufs after our probe said it could "
        "(SELinux/gbm and some NVIDIA+Wayland stacks do exactly this). Falling back to CPU paint "
        "and restarting.",
        *recorded,
        "probe: restart requested",
        "mirn: cef shutdown",
    };
    long last = -1;
    for (const std::string& line : order) {
        const long at = index_of(lines, line);
        EXPECT_GT(at, last) << line << "\n" << p.child->err();
        last = std::max(last, at);
    }

    // The marker: four keys in order, pretty-printed, no line end after it.
    const std::string text = support::read_text(marker);
    EXPECT_TRUE(text.starts_with("{\n  \"disabled\": true,\n  \"app_version\": ")) << text;
    EXPECT_TRUE(text.ends_with("\n}")) << text;
    auto parsed = json::parse_strict(text);
    ASSERT_TRUE(parsed) << parsed.error();
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed->items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"disabled", "app_version", "cef_version", "recorded_at"}));
    EXPECT_TRUE((*parsed)["app_version"].is_string());
    EXPECT_EQ((*parsed)["cef_version"], kVersion);
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    const auto at = (*parsed)["recorded_at"].get<std::uint64_t>();
    EXPECT_LE(at, now);
    EXPECT_GE(at + 120, now);

    // The successor (same output files, same process group) starts on the CPU path.
    auto later = wait_for_later_line(*p.child, off_line(marker), kDeadline);
    EXPECT_TRUE(later) << later.error() << "\n" << p.child->err();
    lines = p.child->err_lines();
    EXPECT_EQ(index_of(lines,
                       "mirn desktop player is already running; this launch was handed "
                       "to it. The window that is already open keeps running untouched."),
              -1)
        << p.child->err();
    EXPECT_EQ(count_of(lines, "mirn: cef accelerated paint ON (dmabuf import over EGL)"), 1);
    EXPECT_TRUE(fs::exists(marker));
    // The successor is killed with the group.
}

TEST(FirstPaintWatchdog, AGoodLaunchRemovesAStaleMarker) {
    SKIP_WITHOUT_DISPLAY();
    PageServer server(kStillPage);
    fs::path marker;
    Program p;
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(
        p, {{"--url", server.url()},
            with(posture_env(), {{"MIRN_ENGINE_TEST_ACCEL_PAINT", "cpu"},
                                 {"MIRN_DESKTOP_FIRST_PAINT_GRACE_MS", "8000"}}),
            [&](const fs::path& scratch) {
                const fs::path dir = support::Child::data_home(scratch) / "dev.mirn.desktop";
                fs::create_directories(dir);
                marker = dir / "paint-fallback.json";
                std::ofstream(marker) << "{\"disabled\": true, \"app_version\": \"0.0.1-old\", "
                                         "\"cef_version\": \""
                                      << kVersion << "\", \"recorded_at\": 1}";
            },
            MIRN_WATCHDOG_PROBE}));

    const std::string removed =
        "mirn: accelerated paint worked; removed the stale paint-fallback marker " +
        marker.string();
    EXPECT_TRUE(p.child->wait_for_err_line(removed, kDeadline)) << p.child->err();
    EXPECT_FALSE(fs::exists(marker));
    ASSERT_NO_FATAL_FAILURE(close_by_delete(p));
    auto lines = p.child->err_lines();
    long stale = -1;
    for (long i = 0; i < static_cast<long>(lines.size()); ++i) {
        if (lines[i].starts_with("mirn: a paint-fallback marker from app 0.0.1-old / cef ") &&
            lines[i].find("(recorded 1) no longer applies") != std::string::npos &&
            lines[i].ends_with("; retrying accelerated paint once")) {
            stale = i;
        }
    }
    EXPECT_GE(stale, 0) << p.child->err();
    EXPECT_GT(index_of(lines, "mirn: cef accelerated paint ON (dmabuf import over EGL)"), stale);
    EXPECT_EQ(index_of(lines, "probe: restart requested"), -1);
}

}  // namespace
