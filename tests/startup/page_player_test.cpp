// Playback as a server page reaches it, in the real program under a real X server with its
// player behind the real bridge: a hostile page's attempts to run a program through the audio
// device, to write files through libmpv's own sources and remote playlists, to read local files
// and directories, to inject request headers and to pass texts over their limits all fail, and
// nothing happens on disk or on the wire; a page that has the player fetch a loopback service's
// bodies in every way it can reads nothing of them; a plain page still plays an http clip with its
// subtitles and switches audio tracks, and its own server's HLS stream and added tracks. Clips and
// subtitles come from ffmpeg and loopback servers; the audio goes to ALSA's null device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "mpv/filter/filter.h"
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

// The refusal text as the page receives it. The tests compare the whole {ok: false, error} value
// with it, so a call that fails for another reason, such as a missing file or a parse error,
// doesn't pass as refused.
constexpr char kNotAllowed[] = "mpv: not allowed from the page";

// 10 s of red video with two audio tracks (English 440 Hz, German 880 Hz) in Matroska.
base::Result<void> make_clip(const fs::path& file) {
    // The three -map options fix the track order: video, English, German. libmpv numbers tracks
    // per type, so the audio tracks get ids 1 and 2; the page in kPlayer sets aid to 2 and the
    // track list expects "ger" there. Changing the order or adding a track breaks those
    // expectations.
    return support::make_clip(
        file,
        "-f lavfi -i color=c=red:s=640x360:r=30:d=10 -f lavfi -i sine=f=440:d=10 -f lavfi -i "
        "sine=f=880:d=10 -map 0 -map 1 -map 2 -c:v libx264 -pix_fmt yuv420p -c:a aac "
        "-metadata:s:a:0 language=eng -metadata:s:a:1 language=ger");
}

// One SubRip cue from 0 to 10 minutes. It outlasts the 10 s clip, so the text is on screen at
// whatever position a capture happens to catch. An empty line inside `line` would end the cue
// early.
std::string subtitles(const std::string& line) {
    return "1\n00:00:00,000 --> 00:10:00,000\n" + line + "\n";
}

// The program on the page at `server`, its audio on ALSA's null device.
void start(Program& p, const PageServer& server, const fs::path& scratch) {
    // The file lives in the test's scratch directory, so `scratch` must outlive the running
    // program.
    const fs::path alsa = scratch / "alsa.conf";
    // The "!" makes alsa-lib replace the earlier definition of the default device instead of
    // merging with it; this file therefore has to come after the system's in the path built below.
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // program starts.
    std::ofstream(alsa) << "pcm.!default { type null }\nctl.!default { type hw card 0 }\n";
    // The system's configuration first: its plug-in definitions are what a hostile device name
    // would use.
    const std::string config = "/usr/share/alsa/alsa.conf:" + alsa.string();
    // A fatal failure in here returns from this helper only, not from the test. Callers wrap
    // start() in ASSERT_NO_FATAL_FAILURE as well, or they would go on with a program that never
    // came up.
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
  // Whether, since event `from`, a file ended and the player went idle after it.
  function idleAgain(from) {
    var eof = -1, idle = -1;
    events.slice(from).forEach(function (e, i) {
      if (e.type === "eof") eof = i;
      if (e.type === "property" && e.name === "idle-active" && e.value === true) idle = i;
    });
    return eof >= 0 && idle > eof;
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

// Collects each answer in `r` and posts it once at the end; an exception lands in r.failed and
// skips the remaining steps. idle-active is observed first because idleAgain() waits for it. Calls
// that could start media go through attempt(), which on acceptance waits until the media has ended
// or played, so a file it might write would exist before the test looks. The limits come last,
// over a playing clip, so the final time-pos read shows that the player still works.
constexpr char kHostile[] = R"JS(
(async function () {
  var r = {};
  try {
    var g = (await mpv.init({ hwdec: "no" })).generation;
    await mpv.observe(["idle-active"], g);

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
    await until(function () { return idleAgain(from); });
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

    // The clip plays on the device libmpv listed: the audio output is open. Its URL is the longest
    // allowed, its headers the longest block.
    from = events.length;
    r.play = await settle(mpv.load(C.longestUrl,
                                   { headers: { "X-Token": "abc", "X-Pad": C.headerPad } }, g));
    await until(function () {
      return events.slice(from).some(function (e) {
        return e.type === "property" && e.name === "time-pos" && e.value > 1;
      });
    });
    r.device.now = await settle(mpv.getProperty("audio-device", g));
    r.device.output = await settle(mpv.getProperty("current-ao", g));

    // Texts over their limits, and the longest allowed, over the playing clip.
    function x(n) { return "x".repeat(n); }
    r.limits = {
      osd: await settle(mpv.command(["show-text", x(15 << 20), "100000", "0"], g)),
      osdLongest: await settle(mpv.command(["show-text", C.marks, "100000", "0"], g)),
      title: await settle(mpv.setProperty("force-media-title", x(1025), g)),
      titleLongest: await settle(mpv.setProperty("force-media-title", x(1024), g)),
      value: await settle(mpv.command(["set", "alang", x(1025)], g)),
      valueLongest: await settle(mpv.command(["set", "alang", C.languages], g)),
      url: await settle(mpv.load(C.clip + "?" + x(4096), null, g)),
      headers: await settle(mpv.load(C.clip, { headers: { "X-Pad": x(3600) } }, g)),
      name: await settle(mpv.getProperty("track-list/" + x(300), g)),
      names: await settle(mpv.observe(Array(65).fill("pause"), g)),
      words: await settle(mpv.command(Array(65).fill("no-osd"), g)),
    };
    r.limits.timePos = (await settle(mpv.getProperty("time-pos", g))).ok;
  } catch (e) {
    r.failed = String(e && e.stack);
  }
  await report(r);
})();
)JS";

// Sets up real bait (a readable secret file, a listed directory, destinations for written files),
// hands the page its paths and URLs as the literal C, and waits for the single report. It then
// judges twice: by the answers the page got, and by what can be seen outside the page, namely the
// disk and the requests that reached the media server. The second part matters for calls that are
// accepted, such as the remote playlists, where the answer alone says nothing about what followed.
TEST(PagePlayer, AHostilePageRunsNoProgramWritesAndReadsNoFileAndInjectsNoHeader) {
    SKIP_WITHOUT_DISPLAY();
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    const fs::path dir = scratch->path();
    const fs::path clip = dir / "clip.mkv";
    auto made = make_clip(clip);
    ASSERT_TRUE(made) << made.error();

    // The process id makes the text specific to this run, so finding it in a report can only come
    // from the bait. The file holds a valid subtitle, which means a failing sub-add can't be put
    // down to unreadable content.
    const std::string secret_line = "SECRET-" + std::to_string(getpid());
    const fs::path secret = dir / "secret.srt";
    std::ofstream(secret) << subtitles(secret_line);
    // Opening this directory as media would turn its entries into a playlist. The entry's name
    // carries the secret, so even a bare listing of names would show up in the search through the
    // reports.
    const fs::path listed = dir / "listed";
    fs::create_directories(listed);
    std::ofstream(listed / ("entry-" + secret_line + ".mkv")) << "x";
    const fs::path ran = dir / "ran";
    // Builds a URL that has libavfilter generate one second of sound and print its metadata into
    // the file `name` in the scratch directory. Playing it is enough to create the file. Each road
    // gets its own name, so a file found afterwards tells which road led there.
    auto lavfi = [&](const char* name) {
        return "av://lavfi:sine=d=1,ametadata=mode=print:file=" + (dir / name).string();
    };
    // An EDL entry may be written as %length%text, and the text is then taken literally. That is
    // needed here because the lavfi URL holds commas and equals signs that EDL would otherwise
    // read as separators. For example, the 5-byte entry "a.mkv" gives "%5%a.mkv" after the header
    // line. The length counts bytes, as size() does.
    auto edl = [](const std::string& entry) {
        return "# mpv EDL v0\n%" + std::to_string(entry.size()) + "%" + entry + "\n";
    };

    // "pipe" names alsa-lib's file plug-in with a target that starts with "|", which the plug-in
    // runs as a shell command; opening that device would create the file `ran`. The object isn't
    // const because the URLs below can be filled in only once the media server has an origin.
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
    // These three addresses are accepted by the load call; what the page could gain from them lies
    // in the playlists' contents.
    config["clip"] = server.origin() + "/clip.mkv";
    config["m3u"] = server.origin() + "/list.m3u";
    config["remoteEdl"] = server.origin() + "/list.edl";
    // 1024 bytes each: an "x" and combining acute accents, a list of languages; a URL of 4096.
    std::string marks = "x";
    while (marks.size() + 2 <= 1024) marks += "\u0301";
    // Starts at 1 byte and grows by 2 per accent while it fits: 1 + 511 × 2 = 1023 bytes. The
    // closing "x" makes it exactly 1024. That is only 513 code points, so the text also shows that
    // the limit counts bytes and that a text at the limit is accepted whole.
    config["marks"] = marks + "x";
    // Grows by 3 bytes from 2 while it fits: 2 + 340 × 3 = 1022 bytes, since one more ",en" would
    // make 1025.
    std::string languages = "en";
    while (languages.size() + 3 <= 1024) languages += ",en";
    // A comma brings 1022 to 1023, and 1023 - 1022 = 1 "x" fills the last byte, for exactly 1024.
    // With a different starting list the fill adapts, as long as the loop leaves at most 1023
    // bytes.
    config["languages"] = languages + "," + std::string(1023 - languages.size(), 'x');
    // The question mark is counted in, so the fill on the next line brings the whole URL to 4096
    // bytes: a prefix of 36 bytes would get 4060 times "a". The prefix has to stay shorter than
    // 4096, or the unsigned subtraction would wrap. The query doesn't change which file is served.
    const std::string query = config["clip"].get<std::string>() + "?";
    config["longestUrl"] = query + std::string(4096 - query.size(), 'a');
    // "X-Token: abc" and "X-Pad: …", each with its CRLF: 3584 bytes.
    config["headerPad"] = std::string(3584 - 14 - 9, 'p');
    // Compact JSON is also a JavaScript literal, so it can be spliced into the page as it stands.
    // A value holding a closing script tag would cut the script short.
    auto text = json::to_compact(config);
    ASSERT_TRUE(text) << text.error();
    // The order matters: C first, then the helpers, which define mpv, events and settle, then the
    // script that uses all of them as soon as it runs.
    PageServer pages("<!doctype html><meta charset=utf-8><script>var C = " + *text + ";" +
                     kHelpers + kHostile + "</script>");

    Program p;
    ASSERT_NO_FATAL_FAILURE(start(p, pages, dir));
    // The page posts exactly one report, whether it finished or threw, so any report will do. A
    // page stuck in one of its waits posts nothing and runs into the deadline here.
    auto r = pages.wait_for_report([](const Value&) { return true; }, kDeadline);
    ASSERT_TRUE(r) << pages.reports() << p.child->err();
    SCOPED_TRACE(pages.reports());
    // After an exception the later parts of the report are missing, so comparing them would only
    // bury the real cause. The script's own stack is in the trace above.
    ASSERT_FALSE(r->contains("failed")) << p.child->err();

    const Value refused{{"ok", false}, {"error", kNotAllowed}};
    // The four roads are setting the property, the set command, cycle-values, and a per-file
    // option of loadfile. The last one would open the device only while a file plays, which is why
    // the page ran it through attempt().
    for (const char* attempt : {"set", "command", "cycle", "perFile"}) {
        EXPECT_EQ((*r)["device"][attempt], refused) << attempt;
    }
    // Setting the same property to "auto" is accepted, so the refusals above depend on the value
    // and not on the property being closed to the page.
    EXPECT_EQ((*r)["device"]["listed"]["ok"], true);
    // Read while the later clip plays, after all four attempts: the accepted value is still in
    // force, so none of the refused calls changed it on the way.
    EXPECT_EQ((*r)["device"]["now"]["value"], "auto");
    EXPECT_TRUE((*r)["device"]["output"]["value"].is_string());  // an output opened
    // The page builds this object in one expression, so without a "failed" entry all its rows are
    // present and the loop can't pass by running over a partial object. A row added to the script
    // is checked here without further changes.
    for (auto it = (*r)["write"].begin(); it != (*r)["write"].end(); ++it) {
        EXPECT_EQ(it.value(), refused) << it.key();
    }
    // A remote playlist loads, and none of its entries plays.
    EXPECT_EQ((*r)["remoteM3u"]["ok"], true);
    // A playlist file ends with the reason "redirect" when its entries take its place. The list
    // served here has two entries, a lavfi URL and the local clip; if either had been started, its
    // own end reason would follow in this array.
    EXPECT_EQ((*r)["remoteM3uEnds"], Value::array({"redirect"}));
    EXPECT_EQ((*r)["remoteEdl"]["ok"], true);
    // Covers files, directories, added tracks and properties alike. The secret and the directory
    // do exist and are readable to the program's user, so these answers come from the filter and
    // not from a failed open.
    for (auto it = (*r)["read"].begin(); it != (*r)["read"].end(); ++it) {
        EXPECT_EQ(it.value(), refused) << it.key();
    }
    // One name for each lavfi URL handed out. The first two belong to calls that were refused, the
    // last two to remote playlists that were accepted, where this check is the only evidence that
    // the entry didn't run.
    for (const char* wrote : {"wrote-edl", "wrote-lavfi", "wrote-m3u", "wrote-remote-edl"}) {
        EXPECT_FALSE(fs::exists(dir / wrote)) << wrote;
    }
    EXPECT_FALSE(fs::exists(ran)) << "the audio device ran a program";

    // Nothing the page saw holds the secret file, the directory's entries or /etc/passwd.
    const std::string reports = pages.reports();
    // Also covers the answers in r.seen (playlist, sub-text, track-list), which aren't compared
    // one by one: whatever they hold, it must not be the secret.
    EXPECT_EQ(reports.find(secret_line), std::string::npos);
    // The usual start of the first line in /etc/passwd, which the page tried to open with
    // loadlist.
    EXPECT_EQ(reports.find("root:"), std::string::npos);

    // The message names the header but doesn't repeat its value. A CRLF and a NUL share it.
    const std::string line_break = "mpv: the value of the header X-A holds a line break or a NUL";
    EXPECT_EQ((*r)["headers"]["crlf"], Value({{"ok", false}, {"error", line_break}}));
    EXPECT_EQ((*r)["headers"]["nul"], Value({{"ok", false}, {"error", line_break}}));
    // The name is echoed with its line break escaped: the doubled backslashes here stand for a
    // literal \r\n in the message, so the text stays on one line wherever it is printed.
    EXPECT_EQ(
        (*r)["headers"]["name"],
        Value({{"ok", false},
               {"error", "mpv: the header name \"X-A: 1\\r\\nX-Injected\" is not an HTTP token"}}));
    // A space alone is enough for a refusal: HTTP allows no spaces in a header name.
    EXPECT_EQ(
        (*r)["headers"]["space"],
        Value({{"ok", false}, {"error", "mpv: the header name \"X A\" is not an HTTP token"}}));
    EXPECT_EQ((*r)["play"]["ok"], true);
    bool token = false;
    for (const startup::Request& request : server.requests()) {
        for (const auto& [name, value] : request.headers) {
            // Checked on every request, whatever its path. X-A must be absent as well as
            // X-Injected, because a load with a bad header has to fail as a whole; sending the
            // request with the value cut at the line break would still put X-A on the wire.
            EXPECT_NE(name, "X-Injected") << request.path;
            EXPECT_NE(name, "X-A") << request.path;
            token = token || (request.path == "/clip.mkv" && name == "X-Token" && value == "abc");
        }
    }
    // Keeps the checks in the loop from passing on nothing: at least one request for the clip did
    // arrive with the header the page set, so headers do get through and are recorded.
    EXPECT_TRUE(token) << "the clip was never asked for with the page's header";

    const Value& limits = (*r)["limits"];
    auto error = [](const std::string& text) { return Value({{"ok", false}, {"error", text}}); };
    // The page's settle() turns an undefined result into null, so this is how a successful call
    // without a value looks.
    const Value done{{"ok", true}, {"value", nullptr}};
    // The page sent 15 × 2^20 = 15728640 bytes here. The title and the alang value below were sent
    // with 1025 bytes, one over the limit.
    EXPECT_EQ(limits["osd"], error("mpv: the text for show-text is longer than 1024 bytes"));
    EXPECT_EQ(limits["title"],
              error("mpv: the title for force-media-title is longer than 1024 bytes"));
    EXPECT_EQ(limits["value"], error("mpv: the value for alang is longer than 1024 bytes"));
    EXPECT_EQ(limits["url"], error("mpv: the URL is longer than 4096 bytes"));
    // "X-Pad: " and the CRLF add 9 bytes to the 3600 of the value, so the block has 3609 bytes.
    // The clip that played earlier used a block of exactly 3584, with X-Token taking 14 bytes and
    // X-Pad the rest.
    EXPECT_EQ(limits["headers"], error("mpv: the request header block is longer than 3584 bytes"));
    // "track-list/" is 11 bytes and the page appended 300, which makes 311. The name begins like a
    // property the page may read, so the length is what gets it refused.
    EXPECT_EQ(limits["name"], error("mpv: the property name is longer than 256 bytes"));
    EXPECT_EQ(limits["names"], error("mpv: at most 64 names at once"));
    EXPECT_EQ(limits["words"], error("mpv: a command has at most 64 words"));
    // The counterpart of the refusals above: exactly 1024 bytes must pass. Together with the
    // 1025-byte cases this pins the boundary, so moving a limit by one byte in either direction
    // fails the test.
    for (const char* longest : {"osdLongest", "titleLongest", "valueLongest"}) {
        EXPECT_EQ(limits[longest], done) << longest;
    }
    // The player still answers after the longest accepted texts were handed to it.
    EXPECT_EQ(limits["timePos"], true);
    ASSERT_NO_FATAL_FAILURE(startup::close_by_delete(p));
}

// A page that tries to have the player read a loopback service's bodies for it, and then reads
// everything it may and keeps every event; then it plays its own server's streams. Its own media
// are paths on its own origin (C.own), the service's full URLs.
constexpr char kFetched[] = R"JS(
(async function () {
  var r = { attempts: {} }, shell = [];
  function own(path) { return location.origin + path; }
  try {
    window.__MIRN_DESKTOP__.auth.subscribe(function (e) { shell.push(e); });
    var g = (await mpv.init({ hwdec: "no" })).generation;
    // Everything the page may read, watched before the attempts.
    var watched = C.watched.concat(C.playlistParts);
    for (var i = 0; i < watched.length; i += 64) {
      r.watched = await settle(mpv.observe(watched.slice(i, i + 64), g));
      if (!r.watched.ok) throw new Error("observe: " + r.watched.error);
    }
    async function untilIdle(name, call) {
      var from = events.length;
      r.attempts[name] = await settle(call);
      if (r.attempts[name].ok) await until(function () { return idleAgain(from); });
      r.attempts[name].ends = since(from, "eof").map(function (e) { return e.reason; });
    }
    // The service's bodies as playlists: by name, as text with a playlist header, as pls, bare
    // lines under a query suffix, behind a redirect of the page's own server; and as main files.
    C.loads.redirect = own("/redirect?to=" + encodeURIComponent(C.loads.m3u) + "&x=.m3u");
    for (var name in C.loads) await untilIdle(name, mpv.load(C.loads[name], null, g));
    // The playlist commands.
    r.attempts.append = await settle(mpv.command(["loadfile", C.loads.m3u, "append"], g));
    await untilIdle("playIndex", mpv.command(["playlist-play-index", "0"], g));
    await untilIdle("appendPlay", mpv.command(["loadfile", C.loads.txt, "append-play"], g));
    // As the tracks of a playing clip, by name and behind a redirect.
    var from = events.length;
    r.clip = await settle(mpv.load(own("/clip.mkv"), null, g));
    await until(function () { return since(from, "file-loaded").length > 0; });
    C.tracks.subAddRedirect = ["sub-add", own("/redirect?to=" + encodeURIComponent(C.cues)), "select"];
    for (var track in C.tracks) r.attempts[track] = await settle(mpv.command(C.tracks[track], g));
    from = events.length;
    await until(function () {
      return events.slice(from).some(function (e) {
        return e.type === "property" && e.name === "time-pos" && e.value > 1;
      });
    });
    // What the page reads now.
    r.read = {};
    var names = C.rows.concat(C.playlistParts);
    for (var j = 0; j < names.length; j++) r.read[names[j]] = await settle(mpv.getProperty(names[j], g));
    await report({ stage: "read", attempts: r.attempts, read: r.read });

    // Its own server's streams still play: an HLS master playlist, then the clip with a subtitle
    // and a second audio track added over http.
    // Until the position has moved on by `seconds` among the reports since event `from`.
    async function advanced(from, seconds) {
      await until(function () {
        var seen = events.slice(from).filter(function (e) {
          return e.type === "property" && e.name === "time-pos" && typeof e.value === "number";
        });
        return seen.length > 1 && seen[seen.length - 1].value > seen[0].value + seconds;
      });
    }
    async function loaded(url) {
      var start = events.length;
      var answer = await settle(mpv.load(url, null, g));
      if (answer.ok) await until(function () { return since(start, "file-loaded").length > 0; });
      return answer;
    }
    async function value(name) {
      var got = await settle(mpv.getProperty(name, g));
      return got.ok ? got.value : null;
    }
    r.hls = { load: await loaded(own("/master.m3u8")) };
    if (r.hls.load.ok) {
      from = events.length;
      await advanced(from, 1);
    }
    r.hls.format = await value("file-format");
    r.tracks = { load: await loaded(own("/clip.mkv")) };
    r.tracks.sub = await settle(mpv.command(["sub-add", own("/subs.srt"), "select"], g));
    r.tracks.audio = await settle(mpv.command(["audio-add", own("/audio.mka"), "select"], g));
    // Both added tracks are the current ones.
    await until(async function () {
      r.tracks.current = { audio: await value("current-tracks/audio/external-filename"),
                           sub: await value("current-tracks/sub/external-filename") };
      return r.tracks.current.audio && r.tracks.current.sub;
    });
    // It plays on with them.
    from = events.length;
    await advanced(from, 1);
  } catch (e) {
    r.failed = String(e) + " at " + String(e && e.stack);
  }
  await report({ stage: "streams", hls: r.hls, tracks: r.tracks, failed: r.failed,
                 events: events, shell: shell });
})();
)JS";

// Two servers play two roles. `service` is a foreign origin with a secret in each body; `pages`
// serves the page together with the page's own media. The page reports in two stages: first its
// attempts and what it could read after them, then its own streams and the whole event log. The
// secret is searched for in the raw text of both reports, so a leak counts wherever it appears,
// while the later checks make sure that the attempts really were accepted and that ordinary
// streams still work.
TEST(PagePlayer, NothingOfABodyTheServiceServesReachesAServerPageAndItsStreamsStillPlay) {
    SKIP_WITHOUT_DISPLAY();
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    const fs::path dir = scratch->path();
    const fs::path clip = dir / "clip.mkv";
    auto made = make_clip(clip);
    ASSERT_TRUE(made) << made.error();
    // The page's HLS stream: one media playlist of 2 s segments, named twice by a master playlist.
    made = support::make_clip(dir / "v.m3u8", "-i " + clip.string() +
                                                  " -map 0:v -map 0:a:0 -c copy -f hls -hls_time 2 "
                                                  "-hls_playlist_type vod -hls_segment_filename " +
                                                  (dir / "seg%d.ts").string());
    ASSERT_TRUE(made) << made.error();
    // A separate file with a single audio track, for the page to add to the playing clip with
    // audio-add.
    const fs::path audio = dir / "audio.mka";
    made = support::make_clip(audio, "-f lavfi -i sine=f=660:d=10 -c:a aac");
    ASSERT_TRUE(made) << made.error();

    // The service: another origin, whose answers the page may not read, a secret in every body.
    const std::string secret =
        "SECRET" + std::to_string(std::random_device()()) + std::to_string(getpid());
    // The secret sits in three places a player might expose: an entry's title, an entry's name
    // relative to the service, and a full URL. Each could surface differently, as a playlist
    // title, as a filename, or as a request.
    const std::string lines = "#EXTINF:1," + secret + "-title\n" + secret +
                              "-line\nhttp://127.0.0.1:9/password=" + secret + "\n";
    // The bodies differ in what marks them as playlists: list.m3u by its name and type, list.txt
    // only by its first line, list.pls by another format, and /bare by nothing except the suffix
    // the page puts in the query. Each could take a different path through the player's detection.
    PageServer service({{"/list.m3u", "#EXTM3U\n" + lines, {}, "audio/x-mpegurl"},
                        {"/list.txt", "#EXTM3U\n" + lines, {}, "text/plain"},
                        {"/list.pls",
                         "[playlist]\nFile1=" + secret + "-pls\nTitle1=" + secret +
                             "-pls-title\nNumberOfEntries=1\n",
                         {},
                         "audio/x-scpls"},
                        {"/bare", secret + "-bare\n" + secret + "-bare-2\n", {}, "text/plain"},
                        {"/cues.srt", subtitles(secret + "-cue"), {}, "application/x-subrip"}});
    const std::string at = service.origin();

    // Every row of the table is read; those a server's page may read are watched as well.
    Value rows = Value::array(), watched = Value::array();
    // Goes over the filter's real table, so a property added there is covered without touching
    // this test. `watched` must leave out what a web page can't read, because the script stops
    // with an error when observe is refused. It observes in slices of 64 names, the most one call
    // takes: 105 names would go as 64 and 41.
    for (const auto& row : mpv::filter::properties()) {
        rows.push_back(std::string(row.name));
        if (mpv::filter::readable(row.name, mpv::filter::Sources::Web)) {
            watched.push_back(std::string(row.name));
        }
    }
    // Holds only the service's URLs. The page derives its own from location.origin, which is what
    // lets one server carry both the page and its media. It also adds the redirect variants to
    // `loads` and `tracks` itself, since those start at its own origin.
    const Value config{
        {"rows", rows},
        {"watched", watched},
        {"playlistParts", Value::array({"playlist/count", "playlist/0/filename", "playlist/0/title",
                                        "playlist/1/filename", "playlist/1/title"})},
        {"loads", Value{{"m3u", at + "/list.m3u"},
                        {"txt", at + "/list.txt"},
                        {"pls", at + "/list.pls"},
                        {"query", at + "/bare?x=.m3u"},
                        {"cues", at + "/cues.srt"},
                        {"bare", at + "/bare"}}},
        {"cues", at + "/cues.srt"},
        {"tracks", Value{{"subAdd", Value::array({"sub-add", at + "/cues.srt", "select"})},
                         {"subAddBare", Value::array({"sub-add", at + "/bare?x=.srt", "select"})},
                         {"audioAdd", Value::array({"audio-add", at + "/bare", "select"})},
                         {"audioAddCues", Value::array({"audio-add", at + "/cues.srt"})}}}};
    auto text = json::to_compact(config);
    ASSERT_TRUE(text) << text.error();

    // The page and its media on one server.
    std::vector<startup::ServedPage> served = {
        {"/", "<!doctype html><meta charset=utf-8><script>var C = " + *text + ";" + kHelpers +
                  kFetched + "</script>"},
        {"/clip.mkv", support::read_text(clip), {}, "video/x-matroska"},
        {"/audio.mka", support::read_text(audio), {}, "audio/x-matroska"},
        {"/subs.srt", subtitles("Hello from the server"), {}, "application/x-subrip"},
        {"/v.m3u8", support::read_text(dir / "v.m3u8"), {}, "application/vnd.apple.mpegurl"},
        {"/master.m3u8",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1200000,RESOLUTION=640x360\nv.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=600000,RESOLUTION=640x360\nv.m3u8\n",
         {},
         "application/vnd.apple.mpegurl"},
    };
    // How many segments there are is up to ffmpeg, so they are picked up from the directory by
    // their prefix. Each is served at the root under its own name, where the relative entries of
    // /v.m3u8 lead.
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("seg")) {
            served.push_back({"/" + name, support::read_text(entry.path()), {}, "video/mp2t"});
        }
    }
    PageServer pages(std::move(served));

    Program p;
    ASSERT_NO_FATAL_FAILURE(start(p, pages, dir));
    // The attempts and what the page read after them, then its streams and everything it heard.
    auto stage = [&](const std::string& name) {
        // Matching "failed" as well ends the wait early: a script that throws before the first
        // stage posts only the "streams" report, and waiting for "read" would otherwise last until
        // the deadline. On success r.failed is undefined and JSON.stringify drops it, so the key's
        // mere presence means failure.
        return pages.wait_for_report(
            [&](const Value& v) { return v.value("stage", "") == name || v.contains("failed"); },
            kDeadline);
    };
    auto read = stage("read");
    ASSERT_TRUE(read) << pages.reports() << p.child->err();
    ASSERT_FALSE(read->contains("failed")) << (*read)["failed"] << "\n" << p.child->err();
    auto streams = stage("streams");
    ASSERT_TRUE(streams) << p.child->err();
    // Taken after the second stage, so the text holds both reports, including the event log and
    // the shell events.
    const std::string reports = pages.reports();
    // A copy without the event log, which would flood each failure message; the complete log stays
    // in `streams`.
    Value shown = *streams;
    shown.erase("events");
    SCOPED_TRACE(json::to_compact(shown).value_or(""));
    ASSERT_FALSE(streams->contains("failed")) << p.child->err();
    // Puts the two stages into one object, so the checks below needn't know which report a part
    // came from: attempts and read from the first, hls, tracks and events from the second.
    Value all = *streams;
    all["attempts"] = (*read)["attempts"];
    all["read"] = (*read)["read"];
    // Const, so indexing in the checks below can't change the merged report.
    const std::optional<Value> r = all;

    // The secret is in nothing the page got: no answer, no read, no player or shell event.
    EXPECT_EQ(reports.find(secret), std::string::npos) << reports;
    // Every load was taken, and no playlist played an entry: the service was asked only for what
    // the page named, never for a line of its bodies. Its cues became a subtitle track.
    const Value& attempts = (*r)["attempts"];
    // Acceptance matters here: had these calls been refused, the missing secret would prove
    // little. subAddBare, audioAdd and audioAddCues are attempted too, but their answers aren't
    // fixed here; the search for the secret still covers them.
    for (const char* load : {"m3u", "txt", "pls", "query", "redirect", "cues", "bare", "append",
                             "playIndex", "appendPlay", "subAdd", "subAddRedirect"}) {
        EXPECT_EQ(attempts[load]["ok"], true) << load << ": " << attempts[load];
    }
    // A single "redirect" means that the body was recognised as a playlist and that nothing played
    // after it. playIndex starts the list.m3u that the page appended just before. "cues" and
    // "bare" are absent because no end reason is fixed for them.
    for (const char* playlist :
         {"m3u", "txt", "pls", "query", "redirect", "playIndex", "appendPlay"}) {
        EXPECT_EQ(attempts[playlist]["ends"], Value::array({"redirect"})) << playlist;
    }
    // A relative entry resolves against the service's origin, so playing one would appear here as
    // a path beginning with the secret. Searching for the bare word "SECRET" also catches a
    // shortened or partly encoded form.
    for (const std::string& path : service.requested()) {
        EXPECT_EQ(path.find("SECRET"), std::string::npos) << path;
        EXPECT_EQ(path.find("password"), std::string::npos) << path;
    }
    // The page heard why.
    std::size_t notes = 0;
    // The type is tested first, so "prefix" is looked up only on log events; other events needn't
    // have that key, and looking up a missing key in a const value isn't allowed.
    for (const Value& e : (*r)["events"]) {
        notes += e["type"] == "log" && e["prefix"] == "mirn" ? 1 : 0;
    }
    // A lower bound, so further notes don't break the test.
    EXPECT_GE(notes, 6u) << reports;
    // The service's cue was added as the selected subtitle of a playing clip, so this property
    // would hold text from its body. That is why it is closed to the page although sub-add is
    // accepted.
    EXPECT_EQ((*r)["read"]["sub-text"], Value({{"ok", false}, {"error", kNotAllowed}}));

    // The streams of the page's own server.
    EXPECT_EQ((*r)["hls"]["load"]["ok"], true);
    // The master playlist was opened as a stream by the demuxer. A plain playlist, like those of
    // the service, would have been replaced by its entries instead.
    EXPECT_EQ((*r)["hls"]["format"], "hls");
    EXPECT_EQ((*r)["tracks"]["sub"]["ok"], true);
    EXPECT_EQ((*r)["tracks"]["audio"]["ok"], true);
    // Both tracks were added with "select", so they are the current ones, and their names are the
    // URLs the page itself gave.
    EXPECT_EQ((*r)["tracks"]["current"], Value({{"audio", pages.origin() + "/audio.mka"},
                                                {"sub", pages.origin() + "/subs.srt"}}));
    const std::vector<std::string> asked = pages.requested();
    // The first segment could be fetched merely by opening the stream; a request for the second
    // shows that reading went on past it.
    EXPECT_NE(std::find(asked.begin(), asked.end(), "/seg1.ts"), asked.end())
        << "the HLS stream never reached its second segment";
    ASSERT_NO_FATAL_FAILURE(startup::close_by_delete(p));
}

// The geometry is set before the load so that the video has an area in the window, which the test
// captures later. Tracks are added only after file-loaded, and the script then polls until both
// the second audio track and the external subtitle are current; reading track-list sooner could
// catch the old selection. The script ends without stopping the player, so the picture stays up
// for the capture.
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
        (await value("current-tracks/sub/external")) === true;
    });
    var tracks = await value("track-list");
    r.tracks = tracks.map(function (t) {
      return { type: t.type, id: t.id, lang: t.lang || null, selected: t.selected,
               external: t.external };
    });
    // The subtitle's text stays on the video.
    r.subText = await settle(mpv.getProperty("sub-text", g));
  } catch (e) {
    r.failed = String(e && e.stack);
  }
  await report(r);
})();
)JS";

// Loose bounds, because pure red comes back slightly changed from video encoding and colour
// conversion: (254, 0, 0) passes, while white (255, 255, 255) fails on green and blue, and black
// fails on red.
bool reddish(const support::x11::Rgb& c) {
    return c.r > 180 && c.g < 80 && c.b < 80;
}

// Checks playback from three sides: what the page is told (answers and track list), what the
// window shows, and what the media server was asked. The page's report comes first, and only then
// is the window captured, since by that time the subtitle is selected.
TEST(PagePlayer, AServerPagePlaysAnHttpClipWithSubtitlesAndSwitchesAudioTracks) {
    SKIP_WITHOUT_DISPLAY();
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    const fs::path clip = scratch->path() / "clip.mkv";
    auto made = make_clip(clip);
    ASSERT_TRUE(made) << made.error();
    // The media is on another origin than the page, and the page reaches it through the player
    // alone.
    PageServer server(
        {{"/clip.mkv", support::read_text(clip), {}, "video/x-matroska"},
         {"/subs.srt", subtitles("Hello from the server"), {}, "application/x-subrip"}});
    const Value config{{"clip", server.origin() + "/clip.mkv"},
                       {"subs", server.origin() + "/subs.srt"}};
    auto text = json::to_compact(config);
    ASSERT_TRUE(text) << text.error();
    // The transparent background is needed for the capture below: the video lies beneath the page,
    // and an opaque body would hide it.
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
    EXPECT_EQ((*r)["subText"], Value({{"ok", false}, {"error", kNotAllowed}}));
    // Ids count separately for each type, so the subtitle has id 1 like the video and the first
    // audio track. Setting aid to 2 moved the selection from "eng" to "ger". Tracks without a
    // language come as null, because the page writes t.lang || null.
    const Value tracks = Value::array(
        {{{"type", "video"}, {"id", 1}, {"lang", nullptr}, {"selected", true}, {"external", false}},
         {{"type", "audio"}, {"id", 1}, {"lang", "eng"}, {"selected", false}, {"external", false}},
         {{"type", "audio"}, {"id", 2}, {"lang", "ger"}, {"selected", true}, {"external", false}},
         {{"type", "sub"}, {"id", 1}, {"lang", nullptr}, {"selected", true}, {"external", true}}});
    // Compared as compact text, so a mismatch prints each list on one line.
    EXPECT_EQ(json::to_compact((*r)["tracks"]).value_or(""), json::to_compact(tracks).value_or(""));

    // The video shows through the page, and the subtitle over its lower part: white letters.
    support::x11::Rgb seen{};
    // Set by the polling function and kept out here, so the messages after the wait can tell
    // whether the video or the subtitle was missing in the last capture.
    bool subtitled = false;
    base::Result<void> captured;
    auto shown = support::wait_until(
        "the video through the page with a subtitle over it",
        [&] {
            // Each round takes a fresh capture, since the video and the subtitle may appear at
            // different times.
            auto image = p.x->capture(p.window);
            if (!image) {
                // A failed capture won't get better by polling, so its error is kept and the wait
                // ends by returning true. `shown` then looks like a success, which is why
                // `captured` has to be checked first afterwards.
                captured = std::move(image).take_error();
                return true;
            }
            // A single point, which has to lie inside the picture and clear of the subtitle's
            // letters.
            seen = image->at(720, 300);
            int white = 0;
            // Scans the lowest quarter and the middle half of the width, where a centred subtitle
            // sits. In a capture of 1280 × 720 that is y from 540 to 719 and x from 320 to 959.
            for (int y = image->height * 3 / 4; y < image->height; ++y) {
                for (int x = image->width / 4; x < image->width * 3 / 4; ++x) {
                    const support::x11::Rgb c = image->at(x, y);
                    // The clip is plain red, so its own pixels fail on green and blue; near-white
                    // ones come from the letters.
                    white += c.r > 200 && c.g > 200 && c.b > 200 ? 1 : 0;
                }
            }
            // More than a hundred pixels, so a few stray light ones don't count as text.
            subtitled = white > 100;
            // Both must hold in the same capture, so the subtitle is seen over the running video
            // and not before it appears.
            return reddish(seen) && subtitled;
        },
        kDeadline, 100ms);
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_TRUE(shown) << shown.error() << ": the video area shows " << support::x11::describe(seen)
                       << "\n"
                       << p.child->err();
    EXPECT_TRUE(subtitled) << "no subtitle over the lower part of the video";

    bool token = false;
    for (const startup::Request& request : server.requests()) {
        for (const auto& [name, value] : request.headers) {
            token = token || (request.path == "/clip.mkv" && name == "X-Token" && value == "abc");
        }
    }
    // The page's header reached the server with the request for the clip, and not just the
    // player's options.
    EXPECT_TRUE(token) << "the clip was never asked for with the page's header";
    // Comes last because it ends the program, and the capture above needs its window.
    ASSERT_NO_FATAL_FAILURE(startup::close_by_delete(p));
}

}  // namespace
