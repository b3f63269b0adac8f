// The desktop's scale changing under the real program: the X server's settings manager (a
// test-only XSETTINGS owner) announces a new window scale, as a desktop's settings daemon does, and
// GTK takes it while the program runs. The page must then look exactly as in a program started at
// that scale, and the page's commands that need the main thread keep their answers meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "startup/page_server.h"
#include "startup/program.h"
#include "support/child.h"
#include "support/clip.h"

namespace {

using startup::kDeadline;
using startup::PageServer;
using startup::Program;
using support::x11::Image;

// Text and thin lines, which show any scaling of the page's pixels. All along the page asks
// whether the window is maximized, which the main thread answers.
constexpr char kPage[] = R"HTML(<!doctype html><html><head><style>
html,body{margin:0;background:#fff;color:#111;font:14px sans-serif}
p{position:fixed;left:20px;margin:0}
#a{top:20px} #b{top:44px;font-size:11px}
#lines{position:fixed;left:20px;top:70px;width:300px;height:40px;border:1px solid #000;
background:repeating-linear-gradient(90deg,#000 0 1px,#fff 1px 3px)}
</style></head><body>
<p id=a>The quick brown fox jumps over the lazy dog 0123456789</p>
<p id=b>Pack my box with five dozen liquor jugs: 9876543210</p><div id=lines></div>
<script>
// Each report names its program by the query of its page.
function report(o) {
  o.run = location.search;
  fetch('/report', {method: 'POST', body: JSON.stringify(o)});
}
setInterval(function () {
  window.__MIRN_DESKTOP__.window.isMaximized().then(
      function (m) { report({kind: 'maximized', value: m}); },
      function (e) { report({kind: 'failed', error: String(e)}); });
}, 250);
</script></body></html>)HTML";

constexpr int kCompared = 700;  // the top left square compared, in device pixels

// The mean difference per channel of the top left squares of two captures; none when either is
// smaller.
std::optional<double> difference(const Image& a, const Image& b) {
    if (a.width < kCompared || a.height < kCompared || b.width < kCompared || b.height < kCompared)
        return std::nullopt;
    double sum = 0;
    for (int y = 0; y < kCompared; ++y) {
        for (int x = 0; x < kCompared; ++x) {
            const auto p = a.at(x, y), q = b.at(x, y);
            sum += std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b);
        }
    }
    return sum / (3.0 * kCompared * kCompared);
}

// The window once two captures in a row are the same and show the page.
std::optional<Image> settled(Program& p) {
    std::optional<Image> last;
    std::optional<Image> out;
    startup::poll_until(
        [&] {
            auto now = p.x->capture(p.window);
            if (!now) return false;
            const bool same = last && difference(*last, *now) == 0.0;
            last = std::move(*now);
            // The page's white and its text on it, not the black video layer before them.
            auto dark = [](support::x11::Rgb c) { return c.r + c.g + c.b < 150; };
            bool text = false;
            if (last->width > 200 && last->height > 60 &&
                last->at(5, 5) == support::x11::Rgb{255, 255, 255})
                for (int x = 20; x < 200 && !text; ++x)
                    for (int y = 20; y < 60 && !text; ++y) text = dark(last->at(x, y));
            if (same && text) out = last;
            return out.has_value();
        },
        kDeadline);
    return out;
}

// Captures until the window shows what `want` shows; the last difference at the deadline.
double wait_like(Program& p, const Image& want) {
    double seen = 255;
    startup::poll_until(
        [&] {
            auto now = p.x->capture(p.window);
            if (!now) return false;
            seen = difference(*now, want).value_or(255);
            return seen <= 0.5;
        },
        kDeadline);
    return seen;
}

// The failed calls that the page of `run` (its query) reported, one a line.
std::string failures_of(PageServer& server, const std::string& run) {
    std::string out;
    auto all = server.wait_for_reports([](const auto&) { return true; }, kDeadline);
    for (const auto& r : all.value_or(std::vector<json::Value>{}))
        if (r.contains("kind") && r["kind"] == "failed" && r.contains("run") && r["run"] == run)
            out += r.dump() + "\n";
    return out;
}

// Announces scale 2 and waits until the 1440 x 900 window has grown to match.
void go_to_scale_two(support::x11::Connection& desktop, Program& p) {
    auto published = desktop.publish_window_scale(2);
    ASSERT_TRUE(published) << published.error();
    ASSERT_TRUE(startup::poll_until(
        [&] {
            auto size = p.x->geometry(p.window);
            return size && size->width == 2880 && size->height == 1800;
        },
        kDeadline))
        << "the window did not take scale 2\n"
        << p.child->err();
}

TEST(PageScale, ALiveScaleChangeLooksLikeAStartAtThatScale) {
    SKIP_WITHOUT_DISPLAY();
    PageServer server(kPage);
    const auto env = startup::posture_env();

    // What a start at scale 2 shows.
    Image at_two;
    {
        Program p;
        ASSERT_NO_FATAL_FAILURE(
            startup::start_shown(p, {{"--url", server.url() + "?started-at-two"},
                                     startup::with(env, {{"GDK_SCALE", "2"}})}));
        auto shown = settled(p);
        ASSERT_TRUE(shown) << "the page did not settle at scale 2\n" << p.child->err();
        at_two = std::move(*shown);
        ASSERT_NO_FATAL_FAILURE(startup::close_by_delete(p));
    }

    // The desktop at scale 1 first, then at 2, then back at 1.
    auto desktop = support::x11::Connection::open();
    ASSERT_TRUE(desktop) << desktop.error();
    auto published = desktop->publish_window_scale(1);
    ASSERT_TRUE(published) << published.error();
    Program p;
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(p, {{"--url", server.url() + "?live"}, env}));
    auto at_one = settled(p);
    ASSERT_TRUE(at_one) << "the page did not settle at scale 1\n" << p.child->err();
    // The measure tells the two apart.
    EXPECT_GT(difference(*at_one, at_two).value_or(0), 2.0)
        << "the two scales look alike: " << at_one->width << "x" << at_one->height << " and "
        << at_two.width << "x" << at_two.height;

    ASSERT_NO_FATAL_FAILURE(go_to_scale_two(*desktop, p));
    EXPECT_LE(wait_like(p, at_two), 0.5) << "the page is not what a start at scale 2 shows\n"
                                         << p.child->err();
    // The main thread went on answering the page.
    auto count = [&] {
        auto all = server.wait_for_reports([](const auto&) { return true; }, kDeadline);
        return all ? all->size() : 0;
    };
    const std::size_t before = count();
    EXPECT_TRUE(startup::poll_until([&] { return count() > before + 2; }, kDeadline))
        << server.reports();
    // This program's calls only: the first one's close cancelled its page's call in flight
    // ("Operation was cancelled", as WebKit answers a call whose web process lost its
    // connection), and that page could still report it while this one started.
    EXPECT_EQ(failures_of(server, "?live"), "") << server.reports() << "\n" << p.child->err();

    published = desktop->publish_window_scale(1);
    ASSERT_TRUE(published) << published.error();
    EXPECT_LE(wait_like(p, *at_one), 0.5) << "back at scale 1 the page is not as it was\n"
                                          << p.child->err();
    EXPECT_EQ(p.child->err().find("timed out waiting for the window's main thread"),
              std::string::npos)
        << p.child->err();
    EXPECT_EQ(failures_of(server, "?live"), "") << server.reports() << "\n" << p.child->err();
    ASSERT_NO_FATAL_FAILURE(startup::close_by_delete(p));
}

// A clip filling the window while the page keeps asking the main thread whether the window is
// maximized: at scale 2 every video frame is four times the work, and the answers must still come.
constexpr char kPlaying[] = R"HTML(<!doctype html><html><head><style>
html,body{margin:0;background:transparent}</style></head><body><script>
function report(o) { fetch('/report', {method: 'POST', body: JSON.stringify(o)}); }
(async function () {
  var mpv = window.__MIRN_DESKTOP__.mpv;
  try {
    var g = (await mpv.init({hwdec: 'no'})).generation;
    var fill = function () {
      return mpv.setGeometry({x: 0, y: 0, width: innerWidth, height: innerHeight}, g);
    };
    await fill();
    addEventListener('resize', fill);
    await mpv.load(location.origin + '/clip.mkv', null, g);
    report({kind: 'playing'});
  } catch (e) { report({kind: 'failed', error: String(e)}); }
  setInterval(function () {
    window.__MIRN_DESKTOP__.window.isMaximized().then(
        function (m) { report({kind: 'maximized', value: m}); },
        function (e) { report({kind: 'failed', error: String(e)}); });
  }, 250);
})();
</script></body></html>)HTML";

TEST(PageScale, TheMainThreadAnswersThePageWhileVideoPlaysAtScaleTwo) {
    SKIP_WITHOUT_DISPLAY();
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    const auto clip = scratch->path() / "clip.mkv";
    auto made = support::make_clip(
        clip,
        "-f lavfi -i testsrc2=size=1280x720:rate=30:duration=40 -c:v libx264 -pix_fmt yuv420p");
    ASSERT_TRUE(made) << made.error();
    PageServer server(
        {{"/", kPlaying}, {"/clip.mkv", support::read_text(clip), {}, "video/x-matroska"}});
    auto desktop = support::x11::Connection::open();
    ASSERT_TRUE(desktop) << desktop.error();
    auto published = desktop->publish_window_scale(1);
    ASSERT_TRUE(published) << published.error();
    Program p;
    ASSERT_NO_FATAL_FAILURE(
        startup::start_shown(p, {{"--url", server.url()}, startup::posture_env()}));
    auto kind_count = [&](const std::string& kind) {
        std::size_t n = 0;
        auto all = server.wait_for_reports([](const auto&) { return true; }, kDeadline);
        for (const auto& r : all.value_or(std::vector<json::Value>{}))
            if (r.contains("kind") && r["kind"] == kind) ++n;
        return n;
    };
    ASSERT_TRUE(startup::poll_until([&] { return kind_count("playing") == 1; }, kDeadline))
        << "the clip did not start\n"
        << server.reports() << "\n"
        << p.child->err();

    ASSERT_NO_FATAL_FAILURE(go_to_scale_two(*desktop, p));
    // Twenty answers more, with the video playing at scale 2 all along: one that waited past the
    // main thread's bound would arrive as a failure.
    const std::size_t before = kind_count("maximized");
    EXPECT_TRUE(
        startup::poll_until([&] { return kind_count("maximized") >= before + 20; }, kDeadline))
        << server.reports() << "\n"
        << p.child->err();
    EXPECT_EQ(kind_count("failed"), 0u) << server.reports();
    EXPECT_EQ(p.child->err().find("timed out waiting for the window's main thread"),
              std::string::npos)
        << p.child->err();
    published = desktop->publish_window_scale(1);
    ASSERT_TRUE(published) << published.error();
    ASSERT_NO_FATAL_FAILURE(startup::close_by_delete(p));
}

// Twenty-five loops of the window's commands, each call awaited before the next, with a tally
// posted every half second: every call answers, and none fails.
constexpr char kLoops[] = R"HTML(<!doctype html><html><head><style>
html,body{margin:0;background:#fff;color:#111;font:14px sans-serif}</style></head><body>
<p>The quick brown fox jumps over the lazy dog 0123456789</p><script>
var w = window.__MIRN_DESKTOP__.window, ok = 0, failed = [];
var calls = [function () { return w.isMaximized(); }, function () { return w.isFullscreen(); },
             function (i) { return w.setFullscreen(i % 4 === 2); },
             function () { return w.toggleMaximize(); }];
async function loop(n) {
  for (var i = n; ; ++i) {
    try { await calls[i % calls.length](i); ++ok; } catch (e) {
      failed.push(String(e));
      fetch('/report', {method: 'POST', body: JSON.stringify({kind: 'failed', error: String(e)})});
    }
  }
}
for (var n = 0; n < 25; ++n) loop(n);
setInterval(function () {
  fetch('/report', {method: 'POST', body: JSON.stringify({kind: 'tally', ok: ok, failed: failed})});
}, 500);
</script></body></html>)HTML";

// The calls answered so far, by the page's latest tally.
std::size_t answered(PageServer& server, std::string& failures) {
    std::size_t ok = 0;
    auto all = server.wait_for_reports([](const auto&) { return true; }, kDeadline);
    for (const auto& r : all.value_or(std::vector<json::Value>{})) {
        if (!r.contains("ok")) continue;
        ok = std::max<std::size_t>(ok, r["ok"].get<std::size_t>());
        if (!r["failed"].empty()) failures = r["failed"].dump();
    }
    return ok;
}

// Heavy load makes the faults this looks for likely, not certain: a load test, run only when
// MIRN_DESKTOP_LOAD_TESTS is set (tests/README.md), on a machine kept busy meanwhile.
TEST(PageScale, WindowCommandsLoopingThroughScaleChangesAndResizesAllAnswer) {
    SKIP_WITHOUT_DISPLAY();
    if (!std::getenv("MIRN_DESKTOP_LOAD_TESTS")) GTEST_SKIP() << "a load test";
    PageServer server(kLoops);
    auto desktop = support::x11::Connection::open();
    ASSERT_TRUE(desktop) << desktop.error();
    auto published = desktop->publish_window_scale(1);
    ASSERT_TRUE(published) << published.error();
    Program p;
    ASSERT_NO_FATAL_FAILURE(
        startup::start_shown(p, {{"--url", server.url()}, startup::posture_env()}));
    std::string failures;
    auto more_answers = [&](std::size_t n) {
        const std::size_t before = answered(server, failures);
        return startup::poll_until([&] { return answered(server, failures) >= before + n; },
                                   kDeadline);
    };
    ASSERT_TRUE(more_answers(50)) << server.reports() << "\n" << p.child->err();
    for (int round = 0; round < 3; ++round) {
        ASSERT_NO_FATAL_FAILURE(go_to_scale_two(*desktop, p));
        EXPECT_TRUE(more_answers(50)) << server.reports() << "\n" << p.child->err();
        for (int size : {2000, 2400, 2880}) {
            auto resized = p.x->resize(p.window, size, size * 5 / 8);
            ASSERT_TRUE(resized) << resized.error();
            EXPECT_TRUE(more_answers(25)) << server.reports() << "\n" << p.child->err();
        }
        published = desktop->publish_window_scale(1);
        ASSERT_TRUE(published) << published.error();
        EXPECT_TRUE(startup::poll_until(
            [&] {
                auto size = p.x->geometry(p.window);
                return size && size->width < 2000;
            },
            kDeadline))
            << "the window did not go back to scale 1\n"
            << p.child->err();
        EXPECT_TRUE(more_answers(50)) << server.reports() << "\n" << p.child->err();
        auto resized = p.x->resize(p.window, 1440, 900);
        ASSERT_TRUE(resized) << resized.error();
    }
    EXPECT_TRUE(more_answers(25)) << server.reports() << "\n" << p.child->err();
    EXPECT_EQ(failures, "") << p.child->err();
    EXPECT_EQ(p.child->err().find("timed out waiting for the window's main thread"),
              std::string::npos)
        << p.child->err();
    ASSERT_NO_FATAL_FAILURE(startup::close_by_delete(p));
}

}  // namespace
