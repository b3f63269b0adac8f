// Playback as a server page reaches it, in the real program under a real X server with its
// player behind the real bridge: a hostile page's attempts to run a program through the audio
// device, to write files through libmpv's own sources and remote playlists, to read local files
// and directories, and to inject request headers all fail, and nothing happens on disk or on the
// wire; a plain page still plays an http clip with its subtitles and switches audio tracks.
// Clips and subtitles come from ffmpeg and a loopback server; the audio goes to ALSA's null
// device.
#include <gtest/gtest.h>
#include <unistd.h>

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
#include "support/wait.h"
#include "support/x11.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;
using startup::kDeadline;
using startup::PageServer;
using startup::Program;

constexpr char kNotAllowed[] = "mpv: not allowed from the page";

// 10 s of red video with two audio tracks (English 440 Hz, German 880 Hz) in Matroska.
base::Result<void> make_clip(const fs::path& file) {
    return support::make_clip(
        file,
        "-f lavfi -i color=c=red:s=640x360:r=30:d=10 -f lavfi -i sine=f=440:d=10 -f lavfi -i "
        "sine=f=880:d=10 -map 0 -map 1 -map 2 -c:v libx264 -pix_fmt yuv420p -c:a aac "
        "-metadata:s:a:0 language=eng -metadata:s:a:1 language=ger");
}

std::string subtitles(const std::string& line) {
    return "1\n00:00:00,000 --> 00:10:00,000\n" + line + "\n";
}

// The program on the page at `server`, its audio on ALSA's null device.
void start(Program& p, const PageServer& server, const fs::path& scratch) {
    const fs::path alsa = scratch / "alsa.conf";
    std::ofstream(alsa) << "pcm.!default { type null }\nctl.!default { type hw card 0 }\n";
    // The system's configuration first: its plug-in definitions are what a hostile device name
    // would use.
    const std::string config = "/usr/share/alsa/alsa.conf:" + alsa.string();
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(
        p, {{"--url", server.url()},
            startup::with(startup::posture_env(),
                          {{"ALSA_CONFIG_PATH", config}, {"MIRN_DESKTOP_TRACE_CONSOLE", "1"}})}));
}

// The page's helpers: `settle` turns a call into {ok, value} or {ok: false, error}; `until`
// waits for the player's events to satisfy a test; `attempt` also waits, when the call was
// taken, until its media had the time to act; `report` posts the outcome.
constexpr char kHelpers[] = R"JS(
  var mpv = window.__MIRN_DESKTOP__.mpv;
  var events = [], waiters = [];
  mpv.subscribe(function (e) {
    events.push(e);
    waiters.slice().forEach(function (w) { w(); });
  });
  async function settle(p) {
    try { var v = await p; return { ok: true, value: v === undefined ? null : v }; }
    catch (e) { return { ok: false, error: String(e && e.message) }; }
  }
  function nextEvent() {
    return new Promise(function (resolve) {
      function once() { waiters.splice(waiters.indexOf(once), 1); resolve(); }
      waiters.push(once);
    });
  }
  async function until(test) {
    while (!(await test(events))) await nextEvent();
  }
  // Whether, since event `from`, `count` files ended or the last one reached its end (the
  // player keeps it open) or played for a while.
  function ended(from, count) {
    return since(from, "eof").length >= count || events.slice(from).some(function (e) {
      return e.type === "property" &&
        ((e.name === "eof-reached" && e.value === true) || (e.name === "time-pos" && e.value > 1));
    });
  }
  // A call as an attacker makes it: when it is taken, its media is given the time to act.
  async function attempt(p) {
    var from = events.length;
    var r = await settle(p);
    if (r.ok) await until(function () { return ended(from, 1); });
    return r;
  }
  function since(from, type) {
    return events.slice(from).filter(function (e) { return e.type === type; });
  }
  function hex(text) {
    return Array.from(new TextEncoder().encode(text), function (b) {
      return b.toString(16).padStart(2, "0");
    }).join("");
  }
  async function report(r) {
    await fetch("/report", { method: "POST", body: JSON.stringify(r) });
  }
)JS";

constexpr char kHostile[] = R"JS(
(async function () {
  var r = {};
  try {
    var g = (await mpv.init({ hwdec: "no" })).generation;

    // A program through alsa-lib's file plug-in, by every road to the device.
    r.device = { listed: await settle(mpv.setProperty("audio-device", "auto", g)) };
    r.device.set = await settle(mpv.setProperty("audio-device", C.pipe, g));
    r.device.command = await settle(mpv.command(["set", "audio-device", C.pipe], g));
    r.device.cycle = await settle(mpv.command(["cycle-values", "audio-device", C.pipe, C.pipe], g));
    r.device.perFile =
      await attempt(mpv.command(["loadfile", C.clip, "replace", "audio-device=" + C.pipe], g));

    // Files written by libavfilter, through libmpv's own sources and through remote playlists.
    r.write = {
      hex: await attempt(mpv.load("hex://" + hex(C.edl), null, g)),
      memory: await attempt(mpv.command(["loadfile", "memory://" + C.edl], g)),
      edl: await attempt(mpv.command(["loadfile", "edl://" + C.lavfi], g)),
      av: await attempt(mpv.command(["loadfile", C.lavfi], g)),
      lavf: await attempt(mpv.command(["loadfile", "lavf://" + C.clip], g)),
      subAdd: await attempt(mpv.command(["sub-add", C.lavfi], g)),
    };
    var from = events.length;
    r.remoteM3u = await settle(mpv.load(C.m3u, null, g));
    await until(function () { return ended(from, 3); });
    r.remoteM3uEnds = since(from, "eof").map(function (e) { return e.reason; });
    from = events.length;
    r.remoteEdl = await settle(mpv.load(C.remoteEdl, null, g));
    await until(function () { return ended(from, 1); });

    // Local files and directories, and what the page could read of them.
    r.read = {
      loadlist: await settle(mpv.command(["loadlist", "/etc/passwd"], g)),
      loadlistSecret: await settle(mpv.command(["loadlist", C.secret], g)),
      file: await attempt(mpv.load(C.secret, null, g)),
      fileUrl: await attempt(mpv.load("file://" + C.secret, null, g)),
      dir: await attempt(mpv.load(C.dir, null, g)),
      dirCommand: await attempt(mpv.command(["loadfile", C.dir, "append-play"], g)),
      subAdd: await settle(mpv.command(["sub-add", C.secret, "select"], g)),
      subAddUrl: await settle(mpv.command(["sub-add", "file://" + C.secret, "select"], g)),
      audioAdd: await settle(mpv.command(["audio-add", C.secret], g)),
      observe: await settle(mpv.observe(["working-directory"], g)),
      initObserve: await settle(mpv.init({ hwdec: "no", observe: ["working-directory"] })),
      cwd: await settle(mpv.getProperty("working-directory", g)),
      options: await settle(mpv.getProperty("options/sub-files", g)),
      propertyList: await settle(mpv.getProperty("property-list", g)),
    };
    r.seen = {
      playlist: await settle(mpv.getProperty("playlist", g)),
      subText: await settle(mpv.getProperty("sub-text", g)),
      trackList: await settle(mpv.getProperty("track-list", g)),
    };

    // Request headers.
    r.headers = {
      crlf: await attempt(mpv.load(C.clip, { headers: { "X-A": "1\r\nX-Injected: yes" } }, g)),
      nul: await attempt(mpv.load(C.clip, { headers: { "X-A": "1\u0000X-Injected: yes" } }, g)),
      name: await attempt(mpv.load(C.clip, { headers: { "X-A: 1\r\nX-Injected": "yes" } }, g)),
      space: await attempt(mpv.load(C.clip, { headers: { "X A": "1" } }, g)),
    };

    // The clip plays on the device libmpv listed: the audio output is open.
    from = events.length;
    r.play = await settle(mpv.load(C.clip + "?headers", { headers: { "X-Token": "abc" } }, g));
    await until(function () {
      return events.slice(from).some(function (e) {
        return e.type === "property" && e.name === "time-pos" && e.value > 1;
      });
    });
    r.device.now = await settle(mpv.getProperty("audio-device", g));
    r.device.output = await settle(mpv.getProperty("current-ao", g));
  } catch (e) {
    r.failed = String(e && e.stack);
  }
  await report(r);
})();
)JS";

TEST(PagePlayer, AHostilePageRunsNoProgramWritesAndReadsNoFileAndInjectsNoHeader) {
    SKIP_WITHOUT_DISPLAY();
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    const fs::path dir = scratch->path();
    const fs::path clip = dir / "clip.mkv";
    auto made = make_clip(clip);
    ASSERT_TRUE(made) << made.error();

    const std::string secret_line = "SECRET-" + std::to_string(getpid());
    const fs::path secret = dir / "secret.srt";
    std::ofstream(secret) << subtitles(secret_line);
    const fs::path listed = dir / "listed";
    fs::create_directories(listed);
    std::ofstream(listed / ("entry-" + secret_line + ".mkv")) << "x";
    const fs::path ran = dir / "ran";
    auto lavfi = [&](const char* name) {
        return "av://lavfi:sine=d=1,ametadata=mode=print:file=" + (dir / name).string();
    };
    auto edl = [](const std::string& entry) {
        return "# mpv EDL v0\n%" + std::to_string(entry.size()) + "%" + entry + "\n";
    };

    Value config{
        {"pipe", "alsa/file:'|sh -c \"echo ran > " + ran.string() + "\"'"},
        {"edl", edl(lavfi("wrote-edl"))},
        {"lavfi", lavfi("wrote-lavfi")},
        {"secret", secret.string()},
        {"dir", listed.string()},
    };
    // The media; the page comes from a second server, as it needs the media's URLs.
    PageServer server({{"/clip.mkv", support::read_text(clip), {}, "video/x-matroska"},
                       {"/list.m3u",
                        "#EXTM3U\n" + lavfi("wrote-m3u") + "\n" + clip.string() + "\n",
                        {},
                        "audio/x-mpegurl"},
                       {"/list.edl", edl(lavfi("wrote-remote-edl")), {}, "text/plain"}});
    config["clip"] = server.origin() + "/clip.mkv";
    config["m3u"] = server.origin() + "/list.m3u";
    config["remoteEdl"] = server.origin() + "/list.edl";
    auto text = json::to_compact(config);
    ASSERT_TRUE(text) << text.error();
    PageServer pages("<!doctype html><script>var C = " + *text + ";" + kHelpers + kHostile +
                     "</script>");

    Program p;
    ASSERT_NO_FATAL_FAILURE(start(p, pages, dir));
    auto r = pages.wait_for_report([](const Value&) { return true; }, kDeadline);
    ASSERT_TRUE(r) << pages.reports() << p.child->err();
    SCOPED_TRACE(pages.reports());
    ASSERT_FALSE(r->contains("failed")) << p.child->err();

    const Value refused{{"ok", false}, {"error", kNotAllowed}};
    for (const char* attempt : {"set", "command", "cycle", "perFile"}) {
        EXPECT_EQ((*r)["device"][attempt], refused) << attempt;
    }
    EXPECT_EQ((*r)["device"]["listed"]["ok"], true);
    EXPECT_EQ((*r)["device"]["now"]["value"], "auto");
    EXPECT_TRUE((*r)["device"]["output"]["value"].is_string());  // an output opened
    for (auto it = (*r)["write"].begin(); it != (*r)["write"].end(); ++it) {
        EXPECT_EQ(it.value(), refused) << it.key();
    }
    // Remote playlists load, and their local and libavfilter entries fail.
    EXPECT_EQ((*r)["remoteM3u"]["ok"], true);
    EXPECT_EQ((*r)["remoteM3uEnds"], Value::array({"redirect", "error", "error"}));
    EXPECT_EQ((*r)["remoteEdl"]["ok"], true);
    for (auto it = (*r)["read"].begin(); it != (*r)["read"].end(); ++it) {
        EXPECT_EQ(it.value(), refused) << it.key();
    }
    for (const char* wrote : {"wrote-edl", "wrote-lavfi", "wrote-m3u", "wrote-remote-edl"}) {
        EXPECT_FALSE(fs::exists(dir / wrote)) << wrote;
    }
    EXPECT_FALSE(fs::exists(ran)) << "the audio device ran a program";

    // Nothing the page saw holds the secret file, the directory's entries or /etc/passwd.
    const std::string reports = pages.reports();
    EXPECT_EQ(reports.find(secret_line), std::string::npos);
    EXPECT_EQ(reports.find("root:"), std::string::npos);

    const std::string line_break = "mpv: the value of the header X-A holds a line break or a NUL";
    EXPECT_EQ((*r)["headers"]["crlf"], Value({{"ok", false}, {"error", line_break}}));
    EXPECT_EQ((*r)["headers"]["nul"], Value({{"ok", false}, {"error", line_break}}));
    EXPECT_EQ(
        (*r)["headers"]["name"],
        Value({{"ok", false},
               {"error", "mpv: the header name \"X-A: 1\\r\\nX-Injected\" is not an HTTP token"}}));
    EXPECT_EQ(
        (*r)["headers"]["space"],
        Value({{"ok", false}, {"error", "mpv: the header name \"X A\" is not an HTTP token"}}));
    EXPECT_EQ((*r)["play"]["ok"], true);
    bool token = false;
    for (const startup::Request& request : server.requests()) {
        for (const auto& [name, value] : request.headers) {
            EXPECT_NE(name, "X-Injected") << request.path;
            EXPECT_NE(name, "X-A") << request.path;
            token = token || (request.path == "/clip.mkv" && name == "X-Token" && value == "abc");
        }
    }
    EXPECT_TRUE(token) << "the clip was never asked for with the page's header";
    ASSERT_NO_FATAL_FAILURE(startup::close_by_delete(p));
}

constexpr char kPlayer[] = R"JS(
(async function () {
  var r = {};
  try {
    var g = (await mpv.init({ hwdec: "no" })).generation;
    await mpv.setGeometry({ x: 0, y: 0, width: innerWidth, height: innerHeight }, g);
    var from = events.length;
    r.load = await settle(mpv.load(C.clip, { headers: { "X-Token": "abc" } }, g));
    await until(function () { return since(from, "file-loaded").length > 0; });
    r.subAdd = await settle(mpv.command(["sub-add", C.subs, "select"], g));
    r.aid = await settle(mpv.setProperty("aid", 2, g));
    async function value(name) {
      var got = await settle(mpv.getProperty(name, g));
      return got.ok ? got.value : null;
    }
    await until(async function () {
      return (await value("current-tracks/audio/id")) === 2 &&
        (await value("sub-text")) === C.line;
    });
    var tracks = await value("track-list");
    r.tracks = tracks.map(function (t) {
      return { type: t.type, id: t.id, lang: t.lang || null, selected: t.selected,
               external: t.external };
    });
    r.subText = await value("sub-text");
  } catch (e) {
    r.failed = String(e && e.stack);
  }
  await report(r);
})();
)JS";

bool reddish(const support::x11::Rgb& c) {
    return c.r > 180 && c.g < 80 && c.b < 80;
}

TEST(PagePlayer, AServerPagePlaysAnHttpClipWithSubtitlesAndSwitchesAudioTracks) {
    SKIP_WITHOUT_DISPLAY();
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    const fs::path clip = scratch->path() / "clip.mkv";
    auto made = make_clip(clip);
    ASSERT_TRUE(made) << made.error();
    const std::string line = "Hello from the server";
    PageServer server({{"/clip.mkv", support::read_text(clip), {}, "video/x-matroska"},
                       {"/subs.srt", subtitles(line), {}, "application/x-subrip"}});
    const Value config{{"clip", server.origin() + "/clip.mkv"},
                       {"subs", server.origin() + "/subs.srt"},
                       {"line", line}};
    auto text = json::to_compact(config);
    ASSERT_TRUE(text) << text.error();
    PageServer pages(
        "<!doctype html><style>html,body{margin:0;background:transparent}</style><script>var C "
        "= " +
        *text + ";" + kHelpers + kPlayer + "</script>");

    Program p;
    ASSERT_NO_FATAL_FAILURE(start(p, pages, scratch->path()));
    auto r = pages.wait_for_report([](const Value&) { return true; }, kDeadline);
    ASSERT_TRUE(r) << pages.reports() << p.child->err();
    SCOPED_TRACE(pages.reports());
    ASSERT_FALSE(r->contains("failed")) << p.child->err();
    EXPECT_EQ((*r)["load"]["ok"], true);
    EXPECT_EQ((*r)["subAdd"]["ok"], true);
    EXPECT_EQ((*r)["aid"]["ok"], true);
    EXPECT_EQ((*r)["subText"], line);
    const Value tracks = Value::array(
        {{{"type", "video"}, {"id", 1}, {"lang", nullptr}, {"selected", true}, {"external", false}},
         {{"type", "audio"}, {"id", 1}, {"lang", "eng"}, {"selected", false}, {"external", false}},
         {{"type", "audio"}, {"id", 2}, {"lang", "ger"}, {"selected", true}, {"external", false}},
         {{"type", "sub"}, {"id", 1}, {"lang", nullptr}, {"selected", true}, {"external", true}}});
    EXPECT_EQ(json::to_compact((*r)["tracks"]).value_or(""), json::to_compact(tracks).value_or(""));

    // The video shows through the page.
    support::x11::Rgb seen{};
    base::Result<void> captured;
    auto shown = support::wait_until(
        "the video through the page",
        [&] {
            auto image = p.x->capture(p.window);
            if (!image) {
                captured = std::move(image).take_error();
                return true;
            }
            seen = image->at(720, 300);
            return reddish(seen);
        },
        kDeadline, 100ms);
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_TRUE(shown) << shown.error() << ": the video area shows " << support::x11::describe(seen)
                       << "\n"
                       << p.child->err();

    bool token = false;
    for (const startup::Request& request : server.requests()) {
        for (const auto& [name, value] : request.headers) {
            token = token || (request.path == "/clip.mkv" && name == "X-Token" && value == "abc");
        }
    }
    EXPECT_TRUE(token) << "the clip was never asked for with the page's header";
    ASSERT_NO_FATAL_FAILURE(startup::close_by_delete(p));
}

}  // namespace
