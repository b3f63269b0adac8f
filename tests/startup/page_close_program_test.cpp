// A close that wins over the page's player commands, in the real program under a real X server:
// a loopback page keeps eight player creations in flight, or eight loops of reads and seeks on a
// player that plays a clip, and the window manager's close ends the process cleanly: no GTK
// criticals, no waits that ran out, and no player past the engine's shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "startup/page_server.h"
#include "startup/program.h"
#include "support/child.h"
#include "support/clip.h"

namespace {

namespace fs = std::filesystem;
using json::Value;
using startup::kDeadline;
using startup::PageServer;
using startup::Program;

// Eight loops of player commands, each answered before the next is sent. With C.clip a player
// plays the clip first and the loops read and seek it; without, each loop creates players. The
// page reports once the loops have gone round a few times.
constexpr char kLoops[] = R"JS(
  var mpv = window.__MIRN_DESKTOP__.mpv;
  var answered = 0, failures = {}, reported = false;
  async function step(g) {
    if (!C.clip) return mpv.init({ hwdec: "no" });
    var at = await mpv.getProperty("time-pos", g);
    if (at > 3) await mpv.command(["seek", "0", "absolute"], g);
  }
  async function loop(g) {
    for (;;) {
      try {
        await step(g);
        answered++;
      } catch (e) {
        var text = String(e && e.message);
        // Each new answer at once: the close may come any moment.
        if (!(text in failures)) {
          fetch("/report", { method: "POST", body: JSON.stringify({ failure: text }) });
        }
        failures[text] = (failures[text] || 0) + 1;
      }
      if (answered >= 40 && !reported) {
        reported = true;
        fetch("/report", { method: "POST",
                           body: JSON.stringify({ answered: answered, failures: failures }) });
      }
    }
  }
  (async function () {
    var g = null;
    if (C.clip) {
      g = (await mpv.init({ hwdec: "no" })).generation;
      await mpv.setGeometry({ x: 0, y: 0, width: innerWidth, height: innerHeight }, g);
      await mpv.load(C.clip, null, g);
    }
    for (var i = 0; i < 8; ++i) loop(g);
  })();
)JS";

struct Case {
    const char* name;
    bool clip;
};

// The lines of `err` that a clean close must not print.
std::vector<std::string> faults(const std::string& err) {
    std::vector<std::string> found;
    bool shut_down = false;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line == "mirn: cef shutdown") shut_down = true;
        const bool fault = line.find("CRITICAL") != std::string::npos ||
                           line.find("timed out waiting") != std::string::npos ||
                           line.rfind("mirn: the player did not close", 0) == 0 ||
                           // A player's event thread is joined before its core goes.
                           (shut_down && line.rfind("[mpv/", 0) == 0);
        if (fault) found.push_back(line);
    }
    return found;
}

TEST(PageClose, AWindowManagerCloseEndsThePlayerCommandsInFlight) {
    SKIP_WITHOUT_DISPLAY();
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    const fs::path clip = scratch->path() / "clip.mp4";
    auto made = support::make_clip(
        clip, "-f lavfi -i testsrc=size=320x180:rate=30:duration=5 -c:v libx264 -pix_fmt yuv420p");
    ASSERT_TRUE(made) << made.error();

    for (const Case& c :
         {Case{"creations only", false}, Case{"reads and seeks while a clip plays", true}}) {
        SCOPED_TRACE(c.name);
        PageServer media({{"/clip.mp4", support::read_text(clip), {}, "video/mp4"}});
        Value config{{"clip", c.clip ? Value(media.origin() + "/clip.mp4") : Value(nullptr)}};
        auto text = json::to_compact(config);
        ASSERT_TRUE(text) << text.error();
        PageServer pages("<!doctype html><script>var C = " + *text + ";" + kLoops + "</script>");

        Program p;
        ASSERT_NO_FATAL_FAILURE(startup::start_shown(
            p, {{"--url", pages.url()},
                startup::with(startup::posture_env(), {{"MIRN_DESKTOP_MPV_LOG_LEVEL", "info"}})}));
        auto looping =
            pages.wait_for_report([](const Value& r) { return r.contains("answered"); }, kDeadline);
        ASSERT_TRUE(looping) << "the page's loops got no answers\n" << p.child->err();

        const auto began = std::chrono::steady_clock::now();
        auto sent = p.x->send_delete(p.window);
        ASSERT_TRUE(sent) << sent.error();
        auto status = p.child->wait(kDeadline);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - began);
        RecordProperty(std::string(c.clip ? "playing" : "creating") + "_close_ms",
                       std::to_string(took.count()));
        const std::string err = p.child->err();
        ASSERT_TRUE(status) << "the process did not end after the close: " << status.error() << "\n"
                            << err;
        EXPECT_EQ(*status, 0) << err;
        EXPECT_NE(err.find("\nmirn: cef shutdown\n"), std::string::npos) << err;
        const std::vector<std::string> found = faults(err);
        EXPECT_TRUE(found.empty()) << found.size() << " faulty lines, the first: " << found.front()
                                   << "\nthe close took " << took.count() << " ms";
        // What the page's commands answered, up to the engine's shutdown: none waited in vain
        // for the main thread while the close ran there.
        auto answers = pages.wait_for_reports([](const auto&) { return true; }, kDeadline);
        ASSERT_TRUE(answers);
        for (const Value& r : *answers) {
            if (!r.contains("failure")) continue;
            const std::string text = r["failure"].get<std::string>();
            EXPECT_EQ(text.find("timed out"), std::string::npos)
                << "a command answered \"" << text << "\"; the close took " << took.count()
                << " ms";
        }
    }
}

}  // namespace
