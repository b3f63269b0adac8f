// The page boundary in the real program under a real X server: the embedded bundle and its own
// close button; a file typed into the start page playing inside its video area; a server's page
// under a strict policy calling the shell through the real bridge and dispatcher, the bridge's
// refusals as the page sees them, and the navigation policy's answers to a clicked external link
// and to a frame of another origin.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "startup/page_server.h"
#include "startup/program.h"
#include "support/child.h"
#include "support/clip.h"
#include "support/wait.h"
#include "support/x11.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using startup::close_by_delete;
using startup::kDeadline;
using startup::PageServer;
using startup::posture_env;
using startup::Program;

// A left click at (`x`, `y`) of the program's window, made by the X server.
base::Result<void> click_at(Program& p, int x, int y) {
    if (auto moved = p.x->move_pointer(p.window, x, y); !moved) return moved;
    return p.x->click(1);
}

TEST(PageBoundary, TheEmbeddedBundleLoadsAndItsCloseButtonEndsTheProgram) {
    SKIP_WITHOUT_DISPLAY();
    Program p;
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(p, {{}, posture_env()}));
    ASSERT_TRUE(p.child->wait_for_err_line("mirn: cef load end, http 200", kDeadline))
        << p.child->err();
    auto lines = p.child->err_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "mirn: cef browser requested for mirn-app://localhost/"),
              lines.end())
        << p.child->err();

    // The close button (the title bar's last, 46 px wide and 36 px high) calls window_close
    // through the bridge. Its handler is wired by the bundle's script: clicks before that do
    // nothing, so the click is repeated, every 2 s, until the program ends. A program that is
    // ending may take longer than that (the leak check at exit, on a loaded machine).
    auto geometry = p.x->geometry(p.window);
    ASSERT_TRUE(geometry) << geometry.error();
    auto ending = [&] { return !p.child->running(); };
    auto clicked = support::wait_until(
        "the program to end on clicks of its close button",
        [&] {
            if (ending()) return true;
            if (!click_at(p, geometry->width - 23, 18)) return true;  // the window is gone
            return support::wait_until("the program to end", ending, 2s, 20ms).ok();
        },
        kDeadline, 0ms);
    auto status = p.child->wait(kDeadline);
    ASSERT_TRUE(status) << status.error() << "\n"
                        << (clicked ? "" : clicked.error() + "\n") << p.child->err();
    EXPECT_EQ(*status, 0) << p.child->err();
    EXPECT_TRUE(p.child->wait_for_err_line("mirn: cef shutdown", 1s)) << p.child->err();
}

// The start page at 1440 x 900: its file field in the row under the title bar, and the middle of
// its video area.
constexpr int kFieldX = 400, kFieldY = 68;
constexpr int kVideoX = 550, kVideoY = 480;

bool reddish(const support::x11::Rgb& c) {
    return c.r > 180 && c.g < 80 && c.b < 80;
}

// Types `text` (lower-case letters, digits, '/' and '.') with the keyboard.
base::Result<void> type(Program& p, const std::string& text) {
    for (char c : text) {
        std::string keysym(1, c);
        if (c == '/') keysym = "slash";
        if (c == '.') keysym = "period";
        if (auto down = p.x->key(keysym, true); !down) return down;
        if (auto up = p.x->key(keysym, false); !up) return up;
    }
    return {};
}

TEST(PageBoundary, AFileTypedIntoTheStartPagePlaysInsideItsVideoArea) {
    SKIP_WITHOUT_DISPLAY();
    // A path the keyboard types without Shift.
    const fs::path dir = "/tmp/mirnplay" + std::to_string(getpid());
    fs::create_directories(dir);
    const fs::path clip = dir / "red.mp4";
    auto made = support::make_clip(
        clip, "-f lavfi -i color=c=red:s=640x360:r=30:d=20 -c:v libx264 -pix_fmt yuv420p");
    ASSERT_TRUE(made) << made.error();
    Program p;
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(
        p, {{}, startup::with(posture_env(), {{"MIRN_DESKTOP_TRACE_INPUT", "1"}})}));
    ASSERT_TRUE(p.child->wait_for_err_line("mirn: cef load end, http 200", kDeadline))
        << p.child->err();
    auto capture = [&] {
        auto image = p.x->capture(p.window);
        EXPECT_TRUE(image) << image.error();
        return image ? std::optional(std::move(*image)) : std::nullopt;
    };
    ASSERT_TRUE(p.x->focus(p.window));
    // The field takes the click once the bundle's script has run, so the click is repeated until
    // the page reports an editable field focused; the typing goes after it.
    const std::string focused = "[input] editable field focused: true";
    base::Result<void> clicked;
    auto editable = support::wait_until(
        "\"" + focused + "\" on clicks in the field",
        [&] {
            clicked = click_at(p, kFieldX, kFieldY);
            return !clicked || p.child->wait_for_err_line(focused, 2s).has_value();
        },
        kDeadline, 0ms);
    ASSERT_TRUE(clicked) << clicked.error();
    ASSERT_TRUE(editable) << editable.error() << "\n" << p.child->err();
    ASSERT_TRUE(type(p, clip.string()));
    ASSERT_TRUE(p.x->key("Return", true));
    ASSERT_TRUE(p.x->key("Return", false));

    // The video shows through the page's transparent video area; the title bar stays the page's.
    support::x11::Rgb seen{};
    bool video = false;
    auto shown = support::wait_until(
        "the video in the page's video area",
        [&] {
            auto image = capture();
            if (!image) return true;
            seen = image->at(kVideoX, kVideoY);
            video = reddish(seen) && !reddish(image->at(20, 18));
            return video;
        },
        kDeadline, 100ms);
    EXPECT_TRUE(video) << (shown ? "" : shown.error() + ": ") << "the video area shows "
                       << support::x11::describe(seen) << "\n"
                       << p.child->err();
    ASSERT_NO_FATAL_FAILURE(close_by_delete(p));
    fs::remove_all(dir);
}

// The test page's script: every call's outcome, then the report. The raw internals invoke reads
// `fetch` when it calls, so the page sees its key and statuses by wrapping it.
constexpr char kCallsScript[] = R"JS((async function () {
  var r = {};
  var internals = window.__DESKAPP_INTERNALS__;
  var desktop = window.__MIRN_DESKTOP__;
  var routed = window.fetch;
  var key = null, statuses = [];
  window.fetch = function (input, init) {
    if (init && init.headers && init.headers["Deskapp-Invoke-Key"]) key = init.headers["Deskapp-Invoke-Key"];
    return routed.apply(this, arguments).then(function (res) {
      statuses.push(res.status);
      return res;
    });
  };
  async function settle(p) {
    try { return { ok: true, value: await p }; }
    catch (e) { return { ok: false, error: String(e && e.message) }; }
  }
  async function raw(target, method, headers, cmd, body) {
    try {
      var res = await target.fetch("mirn-ipc://localhost/" + cmd,
        { method: method, headers: headers, body: body });
      return [res.status, await res.text()];
    } catch (e) { return ["rejected", e.name]; }
  }
  var json = { "Content-Type": "application/json" };
  try {
    r.info = await settle(internals.invoke("desktop_info"));
    r.maximized = await settle(desktop.window.isMaximized());
    r.unknown = await settle(internals.invoke("no_such_command"));
    r.unknownStatus = statuses[statuses.length - 1];
    r.opened = await settle(desktop.window.openExternal("https://own.invalid/asked"));
    r.noKey = await raw(window, "POST", json, "desktop_info", "{}");
    var wrong = (key[0] === "x" ? "y" : "x") + key.slice(1);
    r.wrongKey = await raw(window, "POST",
      { "Content-Type": "application/json", "Deskapp-Invoke-Key": wrong }, "desktop_info", "{}");
    r.get = await raw(window, "GET", {}, "desktop_info");
    r.options = await raw(window, "OPTIONS", {}, "desktop_info");
  } catch (e) {
    r.failed = String(e && e.stack);
  }
  await routed("/report", { method: "POST", body: JSON.stringify(r) });
})();)JS";

constexpr char kStyle[] =
    "html,body{margin:0;background:rgb(30,30,30)}"
    "#out{position:fixed;left:0;top:0;width:400px;height:300px;display:block;"
    "background:rgb(0,120,0)}"
    "iframe{position:fixed;left:500px;top:0;width:100px;height:100px}";

std::string calls_page(const std::string& other) {
    return "<!doctype html><html><head><link rel=stylesheet href=/style.css></head><body>"
           "<a id=out href=\"" +
           other + "/clicked\">out</a><iframe id=foreign src=\"" + other +
           "/frame\"></iframe>"
           "<script src=/calls.js></script></body></html>";
}

TEST(PageBoundary, AServerPageUnderAStrictPolicyTalksToTheShellAndLinksOpenOutside) {
    SKIP_WITHOUT_DISPLAY();
    PageServer other({{"/frame", "<!doctype html>frame"}, {"/clicked", "<!doctype html>x"}});
    // The policy lists no "mirn-ipc:"; frames of `other` pass it, so only the shell refuses them.
    const std::string policy =
        "default-src 'self'; connect-src 'self'; frame-src 'self' " + other.origin();
    PageServer server({{"/", calls_page(other.origin()), {{"Content-Security-Policy", policy}}},
                       {"/style.css", kStyle, {}, "text/css"},
                       {"/calls.js", kCallsScript, {}, "text/javascript"}});
    auto bin = support::ScratchDir::create();
    ASSERT_TRUE(bin) << bin.error();
    fs::path opened;
    Program p;
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(
        p, {{"--url", server.url()}, startup::fake_opener_env(bin->path(), opened)}));
    auto r = server.wait_for_report([](const json::Value&) { return true; }, kDeadline);
    ASSERT_TRUE(r) << server.reports() << p.child->err();
    SCOPED_TRACE(server.reports());
    EXPECT_FALSE(r->contains("failed"));

    // Through the real dispatcher.
    EXPECT_EQ((*r)["info"]["ok"], true);
    EXPECT_EQ((*r)["info"]["value"]["bridgeVersion"], 1);
    EXPECT_EQ((*r)["info"]["value"]["platform"], "linux");
    EXPECT_TRUE((*r)["info"]["value"]["appVersion"].is_string());
    EXPECT_EQ((*r)["maximized"], json::parse_strict(R"({"ok":true,"value":false})").value());
    EXPECT_EQ((*r)["opened"]["ok"], true);
    // An unknown command rejects at once.
    EXPECT_EQ((*r)["unknown"]["ok"], false);
    EXPECT_EQ((*r)["unknown"]["error"], "command no_such_command is not allowed");
    EXPECT_EQ((*r)["unknownStatus"], 400);
    // The bridge's refusals, with their statuses.
    auto pair = [](auto status, const char* body) {
        json::Value v = json::Value::array();
        v.push_back(status);
        v.push_back(body);
        return v;
    };
    EXPECT_EQ((*r)["noKey"], pair(400, "missing Deskapp-Invoke-Key"));
    EXPECT_EQ((*r)["wrongKey"], pair(403, "invalid invoke key"));
    EXPECT_EQ((*r)["get"], pair(405, "only POST and OPTIONS"));
    EXPECT_EQ((*r)["options"], pair(204, ""));

    // A click on the external link opens it outside; the frame of another origin never loaded.
    // A click within a second of the page's own open is refused (the browser starts at most once
    // a second), so the user clicks again.
    const std::vector<std::string> expected = {"https://own.invalid/asked",
                                               other.origin() + "/clicked"};
    base::Result<void> clicked;
    auto both = support::wait_until(
        "two URLs opened on clicks of the link",
        [&] {
            if (support::split_lines(support::read_text(opened)).size() >= 2) return true;
            clicked = click_at(p, 100, 100);
            return !clicked;
        },
        kDeadline, 300ms);
    ASSERT_TRUE(clicked) << clicked.error();
    EXPECT_EQ(startup::wait_for_lines(opened, 2), expected)
        << (both ? "" : both.error() + "\n") << p.child->err();
    EXPECT_EQ(other.requested(), std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(close_by_delete(p));
    EXPECT_EQ(support::split_lines(support::read_text(opened)), expected);
}

}  // namespace
