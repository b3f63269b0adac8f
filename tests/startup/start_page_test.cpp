// The start page's player in the real program under a real X server, driven by real X input: the
// end of a clip and Play there; Space, clicks and a double click on the video, the arrows, F and
// Escape. The page is the embedded bundle's own files, served by a loopback server with a probe
// that posts what the page shows and what the player reports (read back through the bridge) on
// every change. The clips come from ffmpeg through the same server: a page off the program's own
// origin plays only network media.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "assets/assets.h"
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
using json::Value;
using startup::kDeadline;
using startup::PageServer;
using startup::Program;

constexpr char kEntering[] = "mirn: main window entering fullscreen (page request)";
constexpr char kLeaving[] = "mirn: main window leaving fullscreen (page request)";

// Puts the clip's URL into the field, then posts {"kind": "state", "n": 1, 2, ...} on every
// change of the page, its size or the player: the status line, the Play button's label, the
// field, the root's classes, how many files the player started, the player's own pause,
// eof-reached and time-pos, whether the page has loaded, its width, the centres of its parts in
// window pixels, which element has the focus, the Maximise button's title, and the status line,
// class and Details toggle of the updates and account panels.
constexpr char kProbe[] = R"JS((function () {
  "use strict";
  var mpv = window.__MIRN_DESKTOP__.mpv;
  var $ = function (id) { return document.getElementById(id); };
  var generation = null, starts = 0, n = 0, busy = false, again = false;
  $("play-url").value = location.origin + "/clip.mp4";
  function post(r) { return fetch("/report", { method: "POST", body: JSON.stringify(r) }); }
  async function read(name) {
    try { return await mpv.getProperty(name, generation); } catch (e) { return String(e.message); }
  }
  async function report() {
    if (busy) { again = true; return; }
    busy = true;
    do {
      again = false;
      var r = { kind: "state", n: ++n, status: $("player-status").textContent,
                button: $("play-pause").textContent, field: $("play-url").value,
                classes: document.documentElement.className.split(" ").filter(Boolean),
                starts: starts, player: null, loaded: document.readyState === "complete",
                width: Math.round(innerWidth * devicePixelRatio),
                focus: document.activeElement ? document.activeElement.id : null,
                maximize: $("window-maximize").title, selection: String(getSelection()),
                updates: panel("updates"), account: panel("account"),
                at: { field: centre("play-url"), submit: centre("play-submit"),
                      playPause: centre("play-pause"), video: centre("video"),
                      signIn: centre(document.querySelector("#account .actions button")),
                      // The title bar beside the name, where nothing but the bar lies.
                      bar: { x: Math.round(($("window-note").getBoundingClientRect().left + 40) *
                                           devicePixelRatio),
                             y: centre("window-note").y } } };
      if (generation !== null) {
        r.player = { pause: await read("pause"), eof: await read("eof-reached"),
                     time: await read("time-pos") };
      }
      await post(r);
    } while (again);
    busy = false;
  }
  mpv.subscribe(function (e) {
    generation = e.generation;
    if (e.type === "start-file") ++starts;
    report();
  });
  new MutationObserver(report).observe(document.documentElement,
    { subtree: true, childList: true, characterData: true, attributes: true });
  window.addEventListener("resize", report);
  window.addEventListener("load", report);
  function panel(id) {
    var s = document.querySelector("#" + id + " .status");
    return { status: s.textContent, cls: s.className,
             details: !!document.querySelector("#" + id + " details") };
  }
  function centre(e) {
    if (typeof e === "string") e = $(e);
    if (!e) return null;
    var r = e.getBoundingClientRect(), s = devicePixelRatio;
    return { x: Math.round((r.left + r.width / 2) * s), y: Math.round((r.top + r.height / 2) * s) };
  }
  report();
})();)JS";

// `seconds` of a red picture without sound, as MP4 bytes.
base::Result<std::string> make_clip(const fs::path& dir, int seconds) {
    const fs::path file = dir / "clip.mp4";
    auto made = support::make_clip(
        file, "-f lavfi -i color=c=red:s=320x180:r=10:d=" + std::to_string(seconds) +
                  " -c:v libx264 -pix_fmt yuv420p");
    if (!made) return std::move(made).take_error();
    return support::read_text(file);
}

std::string page_asset(const std::string& name) {
    return assets::text(std::string(assets::PAGE_PREFIX) + "/" + name);
}

// The bundle's index with the probe run after the bundle's script.
std::string probed_index() {
    std::string index = page_asset("index.html");
    const std::string app = "<script src=\"app.js\" defer></script>";
    const auto at = index.find(app);
    if (at != std::string::npos)
        index.insert(at + app.size(), "<script src=probe.js defer></script>");
    return index;
}

bool has(const Value& list, std::string_view item) {
    return std::any_of(list.begin(), list.end(), [&](const Value& v) { return v == item; });
}

double time_of(const Value& state) {
    const Value& t = state["player"]["time"];
    return t.is_number() ? t.get<double>() : -1;
}

class StartPage : public testing::Test {
  protected:
    void SetUp() override {
        if (startup::skip_without_display()) {
            GTEST_SKIP() << "needs an X server: DISPLAY is not set";
        }
        auto scratch = support::ScratchDir::create();
        ASSERT_TRUE(scratch) << scratch.error();
        scratch_.emplace(std::move(*scratch));
    }

    void TearDown() override {
        if (p_.x) startup::close_by_delete(p_);
    }

    // The program on the probed bundle, whose field names a clip of `seconds`.
    void start(int seconds, const std::vector<support::EnvVar>& env = {}) {
        auto clip = make_clip(scratch_->path(), seconds);
        ASSERT_TRUE(clip) << clip.error();
        server_.emplace(std::vector<startup::ServedPage>{
            {"/", probed_index()},
            {"/app.js", page_asset("app.js"), {}, "text/javascript"},
            {"/app.css", page_asset("app.css"), {}, "text/css"},
            {"/probe.js", kProbe, {}, "text/javascript"},
            {"/clip.mp4", *clip, {}, "video/mp4"}});
        ASSERT_NO_FATAL_FAILURE(startup::start_shown(
            p_, {{"--url", server_->url()},
                 startup::with(
                     startup::with(startup::posture_env(), {{"MIRN_DESKTOP_TRACE_CONSOLE", "1"}}),
                     env)}));
        auto geometry = p_.x->geometry(p_.window);
        ASSERT_TRUE(geometry) << geometry.error();
        const int width = geometry->width;
        wait_for(
            "the page loaded at the window's width",
            [&](const Value& r) { return r["loaded"] == true && r["width"] == width; }, 0);
        ASSERT_FALSE(HasFailure());
        auto focused = p_.x->focus(p_.window);
        ASSERT_TRUE(focused) << focused.error();
    }

    // The first state report after `after` (0: any) that `match` accepts; fails the test at the
    // deadline, saying what it waited for.
    Value wait_for(const std::string& what, const std::function<bool(const Value&)>& match,
                   int after) {
        auto r = server_->wait_for_report(
            [&](const Value& r) {
                return r.contains("kind") && r["kind"] == "state" && r["n"].get<int>() > after &&
                       match(r);
            },
            kDeadline);
        EXPECT_TRUE(r) << "waited for " << what << "; reports:\n"
                       << server_->reports() << "\nstderr:\n"
                       << p_.child->err();
        if (!r) return Value{{"n", 1 << 30}};
        last_ = *r;
        return *r;
    }

    // Playing: the player runs and the button offers Pause.
    static bool playing(const Value& r) {
        return r["player"].is_object() && r["player"]["pause"] == false &&
               r["player"]["eof"] == false && r["button"] == "Pause";
    }
    static bool paused(const Value& r) {
        return r["player"].is_object() && r["player"]["pause"] == true && r["button"] == "Play";
    }

    // Clicks the centre of `part` where the latest report had it.
    void click(const char* part, int times = 1) {
        const Value& at = last_["at"][part];
        ASSERT_TRUE(at.is_object()) << "the page has no " << part;
        auto moved = p_.x->move_pointer(p_.window, at["x"].get<int>(), at["y"].get<int>());
        ASSERT_TRUE(moved) << moved.error();
        for (int i = 0; i < times; ++i) {
            auto clicked = p_.x->click(1);
            ASSERT_TRUE(clicked) << clicked.error();
        }
    }

    void tap(std::string_view keysym) {
        auto down = p_.x->key(keysym, true);
        ASSERT_TRUE(down) << down.error();
        auto up = p_.x->key(keysym, false);
        ASSERT_TRUE(up) << up.error();
    }

    // Waits until standard error holds `line` `count` times.
    void wait_for_lines(const char* line, long count) {
        long seen = 0;
        auto enough = support::wait_until(
            std::to_string(count) + " lines \"" + line + "\"",
            [&] {
                auto lines = p_.child->err_lines();
                seen = std::count(lines.begin(), lines.end(), line);
                return seen >= count;
            },
            kDeadline, 50ms);
        EXPECT_EQ(seen, count) << (enough ? "" : enough.error()) << "\n" << p_.child->err();
    }

    std::optional<support::ScratchDir> scratch_;
    std::optional<PageServer> server_;
    Program p_;
    Value last_;  // the latest state report a wait returned
};

TEST_F(StartPage, SaysFinishedAtTheEndOfAClipAndPlaysItAgainFromTheStart) {
    ASSERT_NO_FATAL_FAILURE(start(4));
    ASSERT_NO_FATAL_FAILURE(click("submit"));
    // The player keeps the file open at its end: no end-file event comes, it pauses by itself.
    Value end = wait_for(
        "the end of the clip",
        [](const Value& r) {
            return r["status"] == "Finished." && r["player"]["eof"] == true && paused(r);
        },
        0);
    ASSERT_NO_FATAL_FAILURE(click("playPause"));
    Value again = wait_for(
        "the clip playing again from its start",
        [](const Value& r) { return playing(r) && r["status"] == "" && time_of(r) < 2; },
        end["n"].get<int>());
    wait_for(
        "the end of the clip, once more",
        [](const Value& r) { return r["status"] == "Finished." && paused(r); },
        again["n"].get<int>());
}

TEST_F(StartPage, KeysAndClicksDriveThePlayerAndTheWindow) {
    ASSERT_NO_FATAL_FAILURE(start(120));
    ASSERT_NO_FATAL_FAILURE(click("submit"));
    Value r = wait_for(
        "the clip playing", [](const Value& r) { return playing(r) && time_of(r) > 0.5; }, 0);

    // Space pauses, though the Play button of the form has the focus.
    ASSERT_NO_FATAL_FAILURE(tap("space"));
    r = wait_for("Space to pause", paused, r["n"].get<int>());
    // A click on the video plays.
    ASSERT_NO_FATAL_FAILURE(click("video"));
    r = wait_for("a click on the video to play", playing, r["n"].get<int>());

    // Typed into the field, F and Space are text: the clip plays on and the window stays.
    ASSERT_NO_FATAL_FAILURE(click("field"));
    ASSERT_NO_FATAL_FAILURE(tap("f"));
    ASSERT_NO_FATAL_FAILURE(tap("space"));
    r = wait_for(
        "the typed text in the field",
        [](const Value& r) {
            return r["field"].get<std::string>().find("f ") != std::string::npos;
        },
        r["n"].get<int>());
    const double typed = time_of(r);
    r = wait_for(
        "the clip to play on",
        [&](const Value& r) { return playing(r) && time_of(r) > typed + 1.5; }, r["n"].get<int>());

    // The arrows seek 10 s.
    ASSERT_NO_FATAL_FAILURE(click("video"));  // out of the field: pauses
    r = wait_for("a click on the video to pause", paused, r["n"].get<int>());
    const double before = time_of(r);
    ASSERT_NO_FATAL_FAILURE(tap("Right"));
    r = wait_for(
        "Right to seek forward",
        [&](const Value& r) { return paused(r) && time_of(r) > before + 9.5; }, r["n"].get<int>());
    const double ahead = time_of(r);
    ASSERT_NO_FATAL_FAILURE(tap("Left"));
    r = wait_for(
        "Left to seek back", [&](const Value& r) { return paused(r) && time_of(r) < ahead - 9.5; },
        r["n"].get<int>());
    ASSERT_NO_FATAL_FAILURE(tap("space"));
    r = wait_for("Space to play", playing, r["n"].get<int>());

    // F and Escape: the page's fullscreen requests reach the window. Without a window manager
    // the window itself stays as it is; the page lays out as fullscreen.
    ASSERT_NO_FATAL_FAILURE(tap("f"));
    wait_for_lines(kEntering, 1);
    r = wait_for(
        "the fullscreen layout", [](const Value& r) { return has(r["classes"], "fullscreen"); },
        r["n"].get<int>());
    // The controls hide while the pointer rests and come back when it moves.
    r = wait_for(
        "the controls to hide", [](const Value& r) { return has(r["classes"], "idle"); },
        r["n"].get<int>());
    auto moved = p_.x->move_pointer(p_.window, 300, 300);
    ASSERT_TRUE(moved) << moved.error();
    r = wait_for(
        "the controls to come back", [](const Value& r) { return !has(r["classes"], "idle"); },
        r["n"].get<int>());
    ASSERT_NO_FATAL_FAILURE(tap("Escape"));
    wait_for_lines(kLeaving, 1);
    r = wait_for(
        "the window layout", [](const Value& r) { return !has(r["classes"], "fullscreen"); },
        r["n"].get<int>());

    // A double click on the video toggles fullscreen and leaves the clip playing.
    const double clicked = time_of(r);
    ASSERT_NO_FATAL_FAILURE(click("video", 2));
    wait_for_lines(kEntering, 2);
    wait_for(
        "fullscreen with the clip playing on",
        [&](const Value& r) {
            return has(r["classes"], "fullscreen") && playing(r) && time_of(r) > clicked + 2;
        },
        r["n"].get<int>());

    // None of the keys typed into the field reached the window, and one file was opened.
    auto lines = p_.child->err_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kEntering), 2) << p_.child->err();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kLeaving), 1) << p_.child->err();
    EXPECT_EQ(server_->reports().find("\"starts\":2"), std::string::npos)
        << "the file was opened again";
}

// Without a connection (the test build's update host and cloud are a closed loopback port), at
// scale 1 and 2: a file opened from the field by Return takes the keys, so Space pauses it; the
// check 20 s after start says calmly that there is no connection; a sign-in says so too; a double
// click on the title bar maximises. The window at scale 2 reaches past the screen's right edge,
// where the panels are: there the sign-in is not clicked.
class StartPageOffline : public StartPage, public testing::WithParamInterface<int> {};

TEST_P(StartPageOffline, OpensFromTheFieldAndSaysPlainlyThatThereIsNoConnection) {
    const int scale = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(120, {{"GDK_SCALE", std::to_string(scale)}}));
    const std::string path = last_["field"].get<std::string>();
    ASSERT_NO_FATAL_FAILURE(click("field"));
    Value r = wait_for(
        "the field to have the focus", [](const Value& r) { return r["focus"] == "play-url"; }, 0);
    ASSERT_NO_FATAL_FAILURE(tap("Return"));
    r = wait_for(
        "the clip playing, the keys with the player",
        [](const Value& r) { return playing(r) && r["focus"] == "video"; }, r["n"].get<int>());
    ASSERT_NO_FATAL_FAILURE(tap("space"));
    r = wait_for("Space to pause", paused, r["n"].get<int>());
    EXPECT_EQ(r["field"], path) << "a key went into the field";

    // The check may have come and gone while the clip opened.
    r = wait_for(
        "the check after start to find no connection",
        [](const Value& r) {
            return r["updates"]["status"] == "No connection to the update server.";
        },
        0);
    EXPECT_EQ(r["updates"]["cls"], "status calm") << "a check nobody asked for alarms";
    EXPECT_EQ(r["updates"]["details"], true);

    if (scale == 1) {
        ASSERT_NO_FATAL_FAILURE(click("signIn"));
        r = wait_for(
            "the sign-in to find no connection",
            [](const Value& r) {
                return r["account"]["status"] == "No connection to the mirn cloud.";
            },
            r["n"].get<int>());
        EXPECT_EQ(r["account"]["details"], true);
    }

    // The title bar moves the window while the button is held.
    const int bar_x = r["at"]["bar"]["x"].get<int>(), bar_y = r["at"]["bar"]["y"].get<int>();
    auto before = p_.x->geometry(p_.window);
    ASSERT_TRUE(before) << before.error();
    auto moved = p_.x->move_pointer(p_.window, bar_x, bar_y);
    ASSERT_TRUE(moved) << moved.error();
    auto held = p_.x->button(1, true);
    ASSERT_TRUE(held) << held.error();
    EXPECT_TRUE(startup::poll_until(
        [&] {
            // Until the move has begun, each step goes a little further from the press.
            (void)p_.x->move_pointer(p_.window, bar_x + 60, bar_y + 30);
            auto now = p_.x->geometry(p_.window);
            return now && now->x != before->x;
        },
        kDeadline))
        << "the window did not move with the pointer\n"
        << p_.child->err();
    auto released = p_.x->button(1, false);
    ASSERT_TRUE(released) << released.error();

    // A double click at a person's pace: the move each press asks for must not take the second.
    ASSERT_EQ(r["maximize"], "Maximise");
    moved = p_.x->move_pointer(p_.window, bar_x, bar_y);
    ASSERT_TRUE(moved) << moved.error();
    for (int i = 0; i < 2; ++i) {
        if (i) std::this_thread::sleep_for(150ms);  // the user's pace, not a wait
        auto clicked = p_.x->click(1);
        ASSERT_TRUE(clicked) << clicked.error();
    }
    r = wait_for(
        "a double click on the title bar to maximise",
        [](const Value& r) { return r["maximize"] == "Restore"; }, r["n"].get<int>());
    // Presses on the bar select nothing: WebKit would select the text nearest it (the field's
    // label), by the double click and as the window followed the pointer.
    EXPECT_EQ(r["selection"], "");
}

INSTANTIATE_TEST_SUITE_P(Scales, StartPageOffline, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int>& info) {
                             return "Scale" + std::to_string(info.param);
                         });

}  // namespace
