// Real X pointer input to the real program, read back through the page it shows and the pixels
// the X server holds: clicks counted by their times and places, the page's event times on the
// clock, text selected by a drag drawn as selected in a focused and an unfocused window, and a
// page element's fullscreen request refused with a reason that is true.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "startup/page_server.h"
#include "startup/program.h"
#include "startup/shared_page.h"
#include "support/wait.h"
#include "support/x11.h"

namespace {

using namespace std::chrono_literals;
using startup::kDeadline;
using startup::PageServer;
using startup::Program;
using support::x11::Rgb;
using Clock = std::chrono::steady_clock;

// A pad to click, a line of text, a text field and a fullscreen button on a white page, all
// fixed in place. Every report is one JSON object with its "kind"; positions are the window's
// pixels.
constexpr char kPage[] = R"HTML(<!doctype html><html><head><style>
html,body{margin:0;background:#fff;color:#000;font:32px sans-serif}
#pad{position:fixed;left:40px;top:40px;width:320px;height:160px;background:#ccc}
#line{position:fixed;left:40px;top:240px;margin:0;white-space:nowrap}
#field{position:fixed;left:40px;top:320px;width:700px;height:50px;font:32px sans-serif;
       border:0;padding:0;margin:0;outline:none;background:#fff;color:#000}
#fs{position:fixed;left:440px;top:40px;width:240px;height:60px}
</style></head><body>
<div id=pad></div>
<p id=line><span id=text>Selected text shows as selected</span></p>
<input id=field value="Selected text in a field" autocomplete=off spellcheck=false>
<button id=fs type=button>Fullscreen</button>
<script>
function report(o) { fetch('/report', {method: 'POST', body: JSON.stringify(o)}); }
var s = window.devicePixelRatio;
function box(r) {
  return {left: Math.round(r.left * s), top: Math.round(r.top * s),
          right: Math.round(r.right * s), bottom: Math.round(r.bottom * s)};
}
var pad = document.getElementById('pad'), field = document.getElementById('field');
pad.addEventListener('mousedown', function (e) {
  report({kind: 'down', detail: e.detail, stamp: e.timeStamp});
});
var moves = 0;
document.addEventListener('mousemove', function (e) {
  if (e.buttons & 1)
    report({kind: 'move', n: ++moves, x: Math.round(e.clientX * s), y: Math.round(e.clientY * s)});
});
pad.addEventListener('click', function (e) { report({kind: 'click', detail: e.detail}); });
pad.addEventListener('dblclick', function () { report({kind: 'dblclick'}); });
document.addEventListener('selectionchange', function () {
  var text = String(getSelection());
  if (text) report({kind: 'selection', text: text});
});
field.addEventListener('select', function () {
  report({kind: 'field', text: field.value.substring(field.selectionStart, field.selectionEnd)});
});
document.getElementById('fs').addEventListener('click', function () {
  var asked;
  try { asked = document.documentElement.requestFullscreen(); } catch (e) {
    report({kind: 'fullscreen', outcome: 'threw', name: e.name, message: e.message});
    return;
  }
  asked.then(function () { report({kind: 'fullscreen', outcome: 'entered'}); },
             function (e) {
               report({kind: 'fullscreen', outcome: 'rejected', name: e.name, message: e.message});
             });
});
window.addEventListener('load', function () {
  var canvas = document.createElement('canvas').getContext('2d');
  canvas.font = getComputedStyle(field).font;
  var f = field.getBoundingClientRect();
  var typed = {left: f.left, top: f.top, bottom: f.bottom,
               right: f.left + canvas.measureText(field.value).width};
  report({kind: 'ready', pad: box(pad.getBoundingClientRect()),
          text: box(document.getElementById('text').getBoundingClientRect()),
          field: box(typed), fs: box(document.getElementById('fs').getBoundingClientRect())});
});
</script></body></html>)HTML";

bool of_kind(const json::Value& report, std::string_view kind) {
    return report.is_object() && report.contains("kind") && report["kind"] == kind;
}

struct Box {
    int left, top, right, bottom;
};

Box box_of(const json::Value& v) {
    return {v["left"].get<int>(), v["top"].get<int>(), v["right"].get<int>(),
            v["bottom"].get<int>()};
}

// What covers the inside of a box of a window's image: the share of the page's white, and the
// most common other colour with its share.
struct Cover {
    double white = 0;
    Rgb top;
    double top_share = 0;
};

Cover cover(const support::x11::Image& image, const Box& b) {
    std::map<std::tuple<int, int, int>, int> counts;
    int total = 0, white = 0;
    for (int y = b.top + 2; y < b.bottom - 2 && y < image.height; ++y)
        for (int x = b.left + 2; x < b.right - 2 && x < image.width; ++x) {
            const Rgb c = image.at(x, y);
            ++total;
            if (c.r > 247 && c.g > 247 && c.b > 247) {
                ++white;
                continue;
            }
            ++counts[{c.r, c.g, c.b}];
        }
    Cover out;
    if (total == 0) return out;
    out.white = static_cast<double>(white) / total;
    int best = 0;
    for (const auto& [c, n] : counts)
        if (n > best) {
            best = n;
            out.top = {static_cast<std::uint8_t>(std::get<0>(c)),
                       static_cast<std::uint8_t>(std::get<1>(c)),
                       static_cast<std::uint8_t>(std::get<2>(c))};
        }
    out.top_share = static_cast<double>(best) / total;
    return out;
}

std::string describe(const Cover& c) {
    return "white " + std::to_string(c.white) + ", then " + support::x11::describe(c.top) + " " +
           std::to_string(c.top_share);
}

class PagePointer : public startup::SharedPage<kPage> {
  protected:
    static void SetUpTestSuite() {
        start(startup::with(startup::posture_env(), {{"MIRN_DESKTOP_TRACE_INPUT", "1"}}));
    }

    Box box(const char* name) { return box_of(shared_->ready[name]); }

    void move_to(int x_at, int y_at) {
        auto moved = x().move_pointer(program().window, x_at, y_at);
        ASSERT_TRUE(moved) << moved.error();
    }

    void click_at(int x_at, int y_at) {
        ASSERT_NO_FATAL_FAILURE(move_to(x_at, y_at));
        auto clicked = x().click(1);
        ASSERT_TRUE(clicked) << clicked.error();
    }

    // Button 1 held from (x0, y) to (x1, y), in steps as a hand moves them: each once the page
    // saw the one before (WebKit selects nothing when a press, a move and the release come all
    // at once).
    void drag(int x0, int x1, int y) {
        ASSERT_NO_FATAL_FAILURE(move_to(x0, y));
        auto down = x().button(1, true);
        ASSERT_TRUE(down) << down.error();
        for (int step = 1; step <= 8; ++step) {
            const int at = x0 + (x1 - x0) * step / 8;
            ASSERT_NO_FATAL_FAILURE(move_to(at, y));
            auto seen = shared_->server.wait_for_report(
                [&](const json::Value& r) {
                    return of_kind(r, "move") && r["n"].get<int>() > moves_seen_ && r["x"] == at &&
                           r["y"] == y;
                },
                kDeadline);
            ASSERT_TRUE(seen) << "the page never saw the pointer at " << at << "," << y << "\n"
                              << what_happened();
            moves_seen_ = (*seen)["n"].get<int>();
        }
        auto up = x().button(1, false);
        ASSERT_TRUE(up) << up.error();
    }

    // The reports of `kind` once there are `count` of them.
    std::vector<json::Value> reports_of(std::string_view kind, std::size_t count) {
        auto all = shared_->server.wait_for_reports(
            [&](const std::vector<json::Value>& r) {
                std::size_t n = 0;
                for (const auto& v : r) n += of_kind(v, kind) ? 1 : 0;
                return n >= count;
            },
            kDeadline);
        std::vector<json::Value> out;
        if (!all) {
            ADD_FAILURE() << "no " << count << " reports of " << kind << "\n" << what_happened();
            return out;
        }
        for (const auto& v : *all)
            if (of_kind(v, kind)) out.push_back(v);
        return out;
    }

    // The cover of `b` once `done` accepts it; the last one seen at the deadline.
    Cover cover_once(const Box& b, const std::function<bool(const Cover&)>& done) {
        Cover seen;
        startup::poll_until(
            [&] {
                auto image = x().capture(program().window);
                if (!image) return false;
                seen = cover(*image, b);
                return done(seen);
            },
            kDeadline);
        return seen;
    }

    std::string what_happened() {
        return "reports:\n" + shared_->server.reports() + "stderr:\n" + program().child->err();
    }

    int moves_seen_ = 0;
};

// One test, so that ctest (which runs each test in a process of its own) starts one program.
TEST_F(PagePointer, ClicksSelectionAndFullscreenBehaveAsInABrowser) {
    const Box pad = box("pad");
    {
        SCOPED_TRACE("two clicks on one spot 1.5 s apart are two single clicks");
        const int cx = (pad.left + pad.right) / 2, cy = (pad.top + pad.bottom) / 2;
        ASSERT_NO_FATAL_FAILURE(click_at(cx, cy));
        const auto first = Clock::now();
        ASSERT_EQ(reports_of("click", 1).size(), 1u);
        // The interval between the user's clicks is what this case is about.
        std::this_thread::sleep_until(first + 1500ms);
        ASSERT_NO_FATAL_FAILURE(click_at(cx, cy));
        const double apart =
            std::chrono::duration<double, std::milli>(Clock::now() - first).count();
        auto downs = reports_of("down", 2);
        auto clicks = reports_of("click", 2);
        ASSERT_EQ(downs.size(), 2u);
        ASSERT_EQ(clicks.size(), 2u);
        EXPECT_EQ(downs[0]["detail"], 1);
        EXPECT_EQ(downs[1]["detail"], 1) << what_happened();
        EXPECT_EQ(clicks[1]["detail"], 1) << what_happened();
        // The page's event times follow the clock: their difference is the clicks' own.
        const double stamps = downs[1]["stamp"].get<double>() - downs[0]["stamp"].get<double>();
        EXPECT_NEAR(stamps, apart, 250.0) << what_happened();
    }
    {
        SCOPED_TRACE("two quick clicks on another spot are a double click");
        const int cx = pad.left + 30, cy = pad.top + 30;
        ASSERT_NO_FATAL_FAILURE(click_at(cx, cy));
        auto clicked = x().click(1);
        ASSERT_TRUE(clicked) << clicked.error();
        auto downs = reports_of("down", 4);
        ASSERT_EQ(downs.size(), 4u);
        EXPECT_EQ(downs[2]["detail"], 1) << what_happened();
        EXPECT_EQ(downs[3]["detail"], 2) << what_happened();
        EXPECT_EQ(reports_of("dblclick", 1).size(), 1u);
    }
    {
        SCOPED_TRACE("a drag across a line of text shows it selected, in and out of focus");
        const Box text = box("text");
        const Cover before = cover_once(text, [](const Cover&) { return true; });
        ASSERT_GT(before.white, 0.5) << describe(before);
        const int y = (text.top + text.bottom) / 2;
        ASSERT_NO_FATAL_FAILURE(drag(text.left + 1, text.right - 1, y));
        auto selected = shared_->server.wait_for_report(
            [](const json::Value& r) {
                return of_kind(r, "selection") && r["text"] == "Selected text shows as selected";
            },
            kDeadline);
        ASSERT_TRUE(selected) << what_happened();
        const auto shown = [](const Cover& c) { return c.white < 0.1 && c.top_share > 0.4; };
        const Cover focused = cover_once(text, shown);
        EXPECT_TRUE(shown(focused)) << describe(focused);

        // Out of focus, the selection stays visible in the colour of an inactive window.
        auto away = x().focus(0);
        ASSERT_TRUE(away) << away.error();
        const Cover unfocused =
            cover_once(text, [&](const Cover& c) { return shown(c) && !(c.top == focused.top); });
        EXPECT_TRUE(shown(unfocused)) << describe(unfocused);
        EXPECT_NE(unfocused.top, focused.top) << describe(unfocused);
        auto back = x().focus(program().window);
        ASSERT_TRUE(back) << back.error();
        const Cover again =
            cover_once(text, [&](const Cover& c) { return shown(c) && c.top == focused.top; });
        EXPECT_EQ(again.top, focused.top) << describe(again);
    }
    {
        SCOPED_TRACE("a drag across a text field's text shows it selected");
        const Box typed = box("field");
        const int y = (typed.top + typed.bottom) / 2;
        // The line's height about the middle: the field is taller than the highlight.
        const Box field{typed.left, y - 12, typed.right, y + 12};
        ASSERT_NO_FATAL_FAILURE(drag(typed.left + 1, typed.right - 1, y));
        auto selected = shared_->server.wait_for_report(
            [](const json::Value& r) {
                return of_kind(r, "field") && r["text"] == "Selected text in a field";
            },
            kDeadline);
        ASSERT_TRUE(selected) << what_happened();
        const Cover shown =
            cover_once(field, [](const Cover& c) { return c.white < 0.1 && c.top_share > 0.4; });
        EXPECT_LT(shown.white, 0.1) << describe(shown);
        EXPECT_GT(shown.top_share, 0.4) << describe(shown);
    }
    {
        SCOPED_TRACE("the page's own fullscreen button is refused with a true reason");
        auto before = x().geometry(program().window);
        ASSERT_TRUE(before) << before.error();
        const Box fs = box("fs");
        ASSERT_NO_FATAL_FAILURE(click_at((fs.left + fs.right) / 2, (fs.top + fs.bottom) / 2));
        auto asked = reports_of("fullscreen", 1);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0]["outcome"], "rejected") << what_happened();
        const std::string message =
            asked[0].contains("message") ? asked[0]["message"].get<std::string>() : "";
        EXPECT_EQ(message.find("activation"), std::string::npos) << message;
        EXPECT_NE(message.find("not offered"), std::string::npos) << message;
        auto after = x().geometry(program().window);
        ASSERT_TRUE(after) << after.error();
        EXPECT_EQ(*after, *before);
    }
}

}  // namespace
