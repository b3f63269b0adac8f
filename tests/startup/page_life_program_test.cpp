// A player's life in the real program under a real X server: it ends with its page's document
// (the page reloaded by itself, or again after its web process was killed), so the next
// document starts from no player and hears nothing of the old one; and a window manager's close
// ends the process promptly even while libmpv's core is stuck (here in a sound server that
// accepts the connection and never answers), leaving that core behind with one line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "json/json.h"
#include "startup/page_server.h"
#include "startup/program.h"
#include "support/child.h"
#include "support/clip.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;
using startup::kDeadline;
using startup::PageServer;
using startup::Program;

std::string page_with(const Value& config, const char* script) {
    auto text = json::to_compact(config);
    return "<!doctype html><html><body style='margin:0;background:#000'><script>var C = " +
           (text ? *text : std::string("{}")) + ";" + script + "</script></body></html>";
}

// ---- A player belongs to its page's document ----------------------------------------------

// The first document plays the clip, marks the URL with its player's generation (a reload keeps
// it) and reports; it reloads itself when asked. The next document first reads the old player's
// position, then watches for a second what reaches it, then makes a player of its own and plays the
// clip with it.
constexpr char kDocuments[] = R"JS(
  var mpv = window.__MIRN_DESKTOP__.mpv;
  var events = [];
  mpv.subscribe(function (e) { events.push(e); });
  function report(r) { return fetch("/report", { method: "POST", body: JSON.stringify(r) }); }
  function later(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  async function playing(g) {
    for (;;) {
      if (events.some(function (e) {
            return e.generation === g && e.type === "property" && e.name === "time-pos" &&
                   e.value > 0.3;
          })) return;
      await later(20);
    }
  }
  async function settle(p) {
    try { var v = await p; return { ok: true, value: v === undefined ? null : v }; }
    catch (e) { return { ok: false, error: String(e && e.message) }; }
  }
  (async function () {
    if (location.hash.indexOf("#next") !== 0) {
      var g = (await mpv.init({ hwdec: "no" })).generation;
      await mpv.setGeometry({ x: 0, y: 0, width: innerWidth, height: innerHeight }, g);
      await mpv.load(C.clip, null, g);
      await playing(g);
      history.replaceState(null, "", "#next" + g);
      await report({ first: true, generation: g });
      if (C.reload) location.reload();
      return;
    }
    var r = { next: true };
    r.oldPosition = await settle(mpv.getProperty("time-pos", Number(location.hash.slice(5))));
    r.anyPosition = await settle(mpv.getProperty("time-pos"));
    // The old player's time-pos would come four times a second.
    await later(1000);
    r.heard = events.slice();
    var made = await mpv.init({ hwdec: "no" });
    r.generation = made.generation;
    await mpv.setGeometry({ x: 0, y: 0, width: innerWidth, height: innerHeight }, made.generation);
    await mpv.load(C.clip, null, made.generation);
    await playing(made.generation);
    r.played = true;
    await report(r);
  })().catch(function (e) { report({ failed: String(e && e.message) }); });
)JS";

struct Going {
    const char* name;
    bool reload;  // the page reloads itself; else its web process is killed
};

void PrintTo(const Going& g, std::ostream* out) {
    *out << g.name;
}

class PlayerOfTheDocument : public ::testing::TestWithParam<Going> {};

TEST_P(PlayerOfTheDocument, TheNextDocumentStartsFromNoPlayer) {
    SKIP_WITHOUT_DISPLAY();
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    const fs::path clip = scratch->path() / "clip.mp4";
    auto made = support::make_clip(
        clip, "-f lavfi -i testsrc=size=320x180:rate=30:duration=30 -c:v libx264 -pix_fmt yuv420p");
    ASSERT_TRUE(made) << made.error();
    PageServer media({{"/clip.mp4", support::read_text(clip), {}, "video/mp4"}});

    Value config{{"clip", media.origin() + "/clip.mp4"}, {"reload", GetParam().reload}};
    PageServer pages(page_with(config, kDocuments));
    Program p;
    ASSERT_NO_FATAL_FAILURE(
        startup::start_shown(p, {{"--url", pages.url()}, startup::posture_env()}));
    auto first =
        pages.wait_for_report([](const Value& r) { return r.contains("first"); }, kDeadline);
    ASSERT_TRUE(first) << pages.reports() << p.child->err();
    const auto old_generation = (*first)["generation"].get<std::uint32_t>();

    if (!GetParam().reload) {
        std::vector<pid_t> processes = startup::page_processes(p.child->pid());
        ASSERT_EQ(processes.size(), 1u) << p.child->err();
        ASSERT_EQ(kill(processes[0], SIGKILL), 0);
    }
    auto next = pages.wait_for_report(
        [](const Value& r) { return r.contains("next") || r.contains("failed"); }, kDeadline);
    ASSERT_TRUE(next) << pages.reports() << p.child->err();
    ASSERT_TRUE(next->contains("next")) << pages.reports();
    SCOPED_TRACE(json::to_compact(*next).value_or("?"));

    // Neither by the old generation nor by none does the next document reach the old player.
    const Value none{{"ok", false}, {"error", "mpv is not initialised"}};
    EXPECT_EQ((*next)["oldPosition"], none);
    EXPECT_EQ((*next)["anyPosition"], none);
    // Nothing of the old player's reached it, and its own player is a new one that plays.
    EXPECT_EQ((*next)["heard"], Value::array());
    EXPECT_GT((*next)["generation"].get<std::uint32_t>(), old_generation);
    EXPECT_EQ((*next)["played"], true);
    ASSERT_NO_FATAL_FAILURE(startup::close_by_delete(p));
}

INSTANTIATE_TEST_SUITE_P(, PlayerOfTheDocument,
                         ::testing::Values(Going{"ThePageReloads", true},
                                           Going{"ItsWebProcessIsKilled", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A close always wins --------------------------------------------------------------------

// A sound server that takes connections and never says a word: libmpv's core waits in it when
// the clip's audio starts. Listens until destroyed.
class SilentSoundServer {
  public:
    explicit SilentSoundServer(const fs::path& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (fd_ < 0 || path.string().size() >= sizeof addr.sun_path) return;
        path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0)
            return;
        listening_ = true;
    }
    ~SilentSoundServer() {
        if (fd_ >= 0) close(fd_);
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    SilentSoundServer(const SilentSoundServer&) = delete;
    SilentSoundServer& operator=(const SilentSoundServer&) = delete;
    // Connections wait in the backlog, accepted by the kernel and never answered.
    bool listening() const { return listening_; }

  private:
    fs::path path_;
    int fd_ = -1;
    bool listening_ = false;
};

// Plays the clip and reports once the core is stuck: a read of the position has gone unanswered
// for a second (C.read: the read still holds the player's slot at the close), or the player has
// been silent for a second after the file loaded (nothing of the page's is in flight).
constexpr char kStuck[] = R"JS(
  var mpv = window.__MIRN_DESKTOP__.mpv;
  function report(r) { return fetch("/report", { method: "POST", body: JSON.stringify(r) }); }
  function later(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  (async function () {
    var loaded = false, heard = Date.now();
    mpv.subscribe(function (e) {
      heard = Date.now();
      if (e.type === "file-loaded") loaded = true;
    });
    var g = (await mpv.init({ hwdec: "no" })).generation;
    await mpv.setGeometry({ x: 0, y: 0, width: innerWidth, height: innerHeight }, g);
    await mpv.load(C.clip, null, g);
    while (!loaded) await later(20);
    for (;;) {
      if (!C.read) {
        if (Date.now() - heard > 1000) return report({ stuck: true });
        await later(20);
        continue;
      }
      var answered = false, asked = Date.now();
      mpv.getProperty("time-pos", g).then(function () { answered = true; },
                                          function () { answered = true; });
      while (!answered && Date.now() - asked < 1000) await later(20);
      if (!answered) return report({ stuck: true });
    }
  })().catch(function (e) { report({ failed: String(e && e.message) }); });
)JS";

struct Stuck {
    const char* name;
    bool read;         // a read of the page's waits in the core, holding the player's slot
    const char* left;  // the line of what the close left behind
};

void PrintTo(const Stuck& s, std::ostream* out) {
    *out << s.name;
}

class CloseWins : public ::testing::TestWithParam<Stuck> {};

TEST_P(CloseWins, AWindowManagerCloseEndsTheProcessWhileTheCoreIsStuck) {
    SKIP_WITHOUT_DISPLAY();
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    const fs::path clip = scratch->path() / "clip.mp4";
    auto made = support::make_clip(
        clip,
        "-f lavfi -i testsrc=size=320x180:rate=30:duration=30 -f lavfi -i "
        "sine=frequency=440:duration=30 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
    ASSERT_TRUE(made) << made.error();
    SilentSoundServer sound(scratch->path() / "pulse");
    ASSERT_TRUE(sound.listening());
    PageServer media({{"/clip.mp4", support::read_text(clip), {}, "video/mp4"}});
    PageServer pages(
        page_with({{"clip", media.origin() + "/clip.mp4"}, {"read", GetParam().read}}, kStuck));
    // The core left behind keeps what it allocated until the process ends, by design.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string no_leaks = std::string(asan ? asan : "") + ":detect_leaks=0";

    Program p;
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(
        p, {{"--url", pages.url()},
            startup::with(startup::posture_env(),
                          {{"PULSE_SERVER", "unix:" + (scratch->path() / "pulse").string()},
                           {"ASAN_OPTIONS", no_leaks}})}));
    auto stuck = pages.wait_for_report(
        [](const Value& r) { return r.contains("stuck") || r.contains("failed"); }, kDeadline);
    ASSERT_TRUE(stuck) << pages.reports() << p.child->err();
    ASSERT_TRUE(stuck->contains("stuck")) << pages.reports() << p.child->err();

    const auto began = std::chrono::steady_clock::now();
    auto sent = p.x->send_delete(p.window);
    ASSERT_TRUE(sent) << sent.error();
    // The sound client gives up only after a minute; the close does not wait for it.
    auto status = p.child->wait(20s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    RecordProperty("close_ms", std::to_string(took.count()));
    const std::string err = p.child->err();
    ASSERT_TRUE(status) << "the process did not end after the close: " << status.error() << "\n"
                        << err;
    EXPECT_EQ(*status, 0) << err;
    // One line for the core left behind, then the rest of the exit as always.
    const std::string line =
        std::string(GetParam().left) + " within 1500 ms; the exit goes on without it\n";
    const auto left = err.find(line);
    ASSERT_NE(left, std::string::npos) << err;
    EXPECT_EQ(err.find("the exit goes on without it\n", left + line.size()), std::string::npos)
        << err;
    EXPECT_NE(err.find("\nmirn: cef shutdown\n", left), std::string::npos) << err;
    // The geometry was saved and the run marked clean (its crash marker is gone).
    const fs::path data = support::Child::data_home(p.scratch->path());
    bool saved = false, marker = false;
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        const std::string name = entry.path().filename();
        if (name == "window.json") saved = true;
        if (name == std::to_string(p.child->pid()) + ".json") marker = true;
    }
    EXPECT_TRUE(saved) << "no window.json under " << data;
    EXPECT_FALSE(marker) << "the run's crash marker is still there: the exit was not marked clean";
}

INSTANTIATE_TEST_SUITE_P(, CloseWins,
                         ::testing::Values(Stuck{"WithAReadInFlight", true,
                                                 "mirn: the player's slot did not come free"},
                                           Stuck{"WithNothingInFlight", false,
                                                 "mirn: the player's core did not finish its "
                                                 "teardown"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
