// Playback's cost beside the players a user would pick instead: each plays the same 20 s 1080p30
// clip over the whole of a 1440 x 900 window on a private Xvfb with GLX and a session bus, in
// alternated rounds of one run (the order rotates every round, so a drift of the machine's load
// falls on all of them alike); the figures are the medians of the rounds.
//
//   MirnIdlePage    mirn-desktop itself on a loopback page that plays the clip through the bridge
//                   full-window and draws nothing (a transparent page), on the GL path
//                   (MIRN_DESKTOP_VIDEO_PATH=gl)
//   MirnBar4Hz      the same page with a progress bar at the bottom, moved 4 times a second
//   MirnBar30Hz     ... moved 30 times a second
//   MirnCpuIdlePage, MirnCpuBar4Hz, MirnCpuBar30Hz
//                   the same three on the CPU path (MIRN_DESKTOP_VIDEO_PATH=cpu): libmpv's
//                   software renderer and the page blended on the CPU into a shared-memory image
//   Probe           bench/playback_probe: the program's window, surface stack and player with a
//                   page layer a producer thread writes into the frame store, no browser: the
//                   lower bound of the program's own GL path
//   ProbeNoPage     the same without the page layer
//   Celluloid       a GTK player that embeds libmpv (skipped when not installed). On X11 it embeds
//                   mpv's own output window, which settles on vo=x11 under llvmpipe.
//   MpvX11          mpv --no-config --vo=x11: software scaling, the floor
//   MpvGpu          mpv --no-config --vo=gpu --gpu-context=x11egl (the autoprobe refuses
//                   llvmpipe; Debian's mpv has no GLX context)
//   MpvNull         mpv --no-config --vo=null: decoding only, no output
//   MpvX11BareView  mpv --vo=x11 and bench/bare_view_probe (a bare WebKitGTK view of the idle
//                   page) side by side, their figures summed: the memory goal's reference
//   BareViewCpu     bench/bare_view_probe alone on the idle page, painted on the CPU
//                   (WEBKIT_DISABLE_COMPOSITING_MODE=1, as the CPU path's pages are); no video
//   BareViewCpuBar30Hz   ... the bar page at 30 Hz: with BareViewCpu, WebKitGTK's own cost of
//                   painting the bar, beside MirnCpuBar30Hz - MirnCpuIdlePage
//
// A player is measured over `--seconds` (default 6) once it plays: mirn-desktop from its page's
// report that the clip passed 1 s, the probe 1.5 s after it loaded the file, a bare view 1 s after
// its page's report that it is up, the others from 3 s after their start. CPU time (user + system)
// comes from /proc for every process of the player's tree and every thread of its own process; PSS
// is the tree's (smaps_rollup) at the end. Counters:
//   cores            CPU seconds per second of the whole tree
//   of_mpv_gpu       cores / MpvGpu's cores
//   of_celluloid     cores / Celluloid's cores (when Celluloid ran)
//   llvmpipe         the player's own process's llvmpipe threads (Mesa's software GL)
//   llvmpipe_of_mpv_gpu   llvmpipe / MpvGpu's llvmpipe
//   mpv              its threads named "mpv/..." (libmpv's core, its decoders, VO), or "mpv" beside
//                    the main thread (the mpv program's decoders; its core is its main thread)
//   main_thread      its main thread
//   other_threads    the rest of its own process (exited threads and waited-for children too)
//   web, web_llvmpipe   its WebKit web processes, and their llvmpipe threads
//   network          its WebKit network processes
//   other_processes  any other process of the tree
//   pss_mb           PSS of the tree in MiB
//   pss_of_x11_view  pss_mb / MpvX11BareView's pss_mb (when it ran)
//   dropped_per_s    frames the player dropped per second (output and decoder, of the clip's 30),
//                    as it reports them (mirn-desktop's page and the probe each second, mpv on
//                    its status line; Celluloid tells none): a player that drops frames does less
// Every figure is a median over the rounds, each on its own, so the parts need not add up to
// `cores` exactly. At the end the table for the README is printed.
//
//   playback_bench [--rounds=N] [--seconds=S] [--benchmark_filter=REGEX]
//
// A measurement, not a test. The pages and the clip come from a loopback server and mirn-desktop's
// cloud API points at loopback: nothing leaves the machine.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "startup/page_server.h"
#include "support/child.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 60s;
constexpr int kClipSeconds = 20;

int g_rounds = 3;
double g_seconds = 6;

// ---- What /proc says of a process tree -----------------------------------------------------

struct Stat {
    std::string comm;
    pid_t parent = 0;
    long long ticks = 0;  // utime + stime, plus cutime + cstime when `children` was asked for
};

std::optional<Stat> stat_of(const std::string& file, bool children) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string word; fields >> word;) f.push_back(word);
    if (f.size() < 15) return std::nullopt;
    // After the name: state(0) ppid(1) ... utime(11) stime(12) cutime(13) cstime(14).
    long long ticks = std::stoll(f[11]) + std::stoll(f[12]);
    if (children) ticks += std::stoll(f[13]) + std::stoll(f[14]);
    return Stat{text.substr(open + 1, close - open - 1), static_cast<pid_t>(std::stol(f[1])),
                ticks};
}

std::vector<pid_t> numbered(const std::string& dir) {
    std::vector<pid_t> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            const pid_t n = static_cast<pid_t>(std::atol(entry->d_name));
            if (n > 0) out.push_back(n);
        }
        closedir(d);
    }
    return out;
}

struct Process {
    Stat stat;
    std::map<pid_t, Stat> threads;
};

// Every process of the tree under `root` (itself included), with its threads.
std::map<pid_t, Process> snapshot(pid_t root) {
    std::map<pid_t, Stat> all;
    for (pid_t pid : numbered("/proc")) {
        if (auto s = stat_of("/proc/" + std::to_string(pid) + "/stat", true)) all[pid] = *s;
    }
    std::map<pid_t, Process> tree;
    for (const auto& [pid, s] : all) {
        for (pid_t p = pid; p > 1;) {
            if (p == root) {
                Process process{s, {}};
                const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
                for (pid_t tid : numbered(tasks)) {
                    if (auto t = stat_of(tasks + std::to_string(tid) + "/stat", false))
                        process.threads[tid] = *t;
                }
                tree[pid] = std::move(process);
                break;
            }
            auto up = all.find(p);
            p = up == all.end() ? 0 : up->second.parent;
        }
    }
    return tree;
}

double pss_mib(const std::map<pid_t, Process>& tree) {
    long long kib = 0;
    for (const auto& [pid, process] : tree) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("Pss:", 0) == 0) kib += std::atoll(line.c_str() + 4);
        }
    }
    return double(kib) / 1024;
}

// One round of one player: its figures in cores (MiB for "pss_mb").
using Sample = std::map<std::string, double>;

bool llvmpipe(const std::string& comm) {
    return comm.rfind("llvmpipe", 0) == 0;
}

Sample measure(pid_t root, const std::map<pid_t, Process>& before,
               const std::map<pid_t, Process>& after, double seconds) {
    const double tick = double(sysconf(_SC_CLK_TCK)) * seconds;
    Sample s;
    for (const char* key : {"cores", "llvmpipe", "mpv", "main_thread", "other_threads", "web",
                            "web_llvmpipe", "network", "other_processes"})
        s[key] = 0;
    for (const auto& [pid, process] : after) {
        auto was = before.find(pid);
        const long long since = was == before.end() ? 0 : was->second.stat.ticks;
        const double cpu = double(process.stat.ticks - since) / tick;
        s["cores"] += cpu;
        double pipe = 0, mpv = 0, main = 0;
        for (const auto& [tid, thread] : process.threads) {
            long long from = 0;
            if (was != before.end()) {
                if (auto t = was->second.threads.find(tid); t != was->second.threads.end())
                    from = t->second.ticks;
            }
            const double t = double(thread.ticks - from) / tick;
            if (tid == pid) {
                main += t;
            } else if (llvmpipe(thread.comm)) {
                pipe += t;
            } else if (thread.comm == "mpv" || thread.comm.rfind("mpv/", 0) == 0) {
                // libmpv names its threads "mpv/..."; the decoders FFmpeg starts take the name of
                // the thread that started them ("mpv/mpv core" in libmpv, "mpv" in the mpv
                // program).
                mpv += t;
            }
        }
        const std::string& comm = process.stat.comm;  // the kernel's 15 bytes of the name
        if (pid == root) {
            s["llvmpipe"] = pipe;
            s["mpv"] = mpv;
            s["main_thread"] = main;
            s["other_threads"] = std::max(0.0, cpu - pipe - mpv - main);
        } else if (comm.rfind("WebKitWebProces", 0) == 0) {
            s["web"] += cpu;
            s["web_llvmpipe"] += pipe;
        } else if (comm.rfind("WebKitNetworkPr", 0) == 0) {
            s["network"] += cpu;
        } else {
            s["other_processes"] += cpu;
        }
    }
    s["pss_mb"] = pss_mib(after);
    return s;
}

// ---- The players ---------------------------------------------------------------------------

std::filesystem::path g_clip;
std::unique_ptr<startup::PageServer> g_pages;

// The page mirn-desktop plays the clip from: full-window through the bridge, transparent but for
// a progress bar at the bottom moved `hz` times a second (none at 0). It reports once the clip
// has played a second, and then every second the frames the player dropped; in a bare view it
// moves the bar all the same and reports that it is up.
constexpr char kPage[] = R"HTML(<!doctype html><html><head><meta charset=utf-8><style>
html,body{margin:0;height:100%;overflow:hidden;background:transparent}
#bar{position:fixed;left:0;right:0;bottom:0;height:64px;background:rgba(20,20,20,.6);display:none}
#track{position:absolute;left:40px;right:40px;top:28px;height:8px;background:#3c3c3c}
#done{height:100%;width:0;background:#ffa028}
</style></head><body><div id=bar><div id=track><div id=done></div></div></div><script>
(async function () {
  var q = new URLSearchParams(location.search);
  var hz = Number(q.get("hz")), run = Number(q.get("run"));
  function report(r) { r.run = run; fetch("/report", { method: "POST", body: JSON.stringify(r) }); }
  if (hz > 0) {
    document.getElementById("bar").style.display = "block";
    var done = document.getElementById("done"), start = performance.now();
    setInterval(function () {
      done.style.width = (((performance.now() - start) / 20000) % 1) * 100 + "%";
    }, 1000 / hz);
  }
  // A bare view of the page has no bridge: it moves the bar and only says it is up.
  if (!window.__MIRN_DESKTOP__) return report({ bare: true });
  try {
    var mpv = window.__MIRN_DESKTOP__.mpv, sent = false;
    mpv.subscribe(function (e) {
      if (!sent && e.type === "property" && e.name === "time-pos" && e.value > 1) {
        sent = true;
        report({ playing: true });
      }
    });
    var g = (await mpv.init({ hwdec: "no" })).generation;
    await mpv.setGeometry({ x: 0, y: 0, width: innerWidth, height: innerHeight }, g);
    await mpv.load(location.origin + "/clip.mp4", null, g);
    // The frames the player dropped so far, every second.
    setInterval(async function () {
      var n = 0;
      for (var name of ["frame-drop-count", "decoder-frame-drop-count"])
        n += Number(await mpv.getProperty(name, g)) || 0;
      report({ dropped: n });
    }, 1000);
  } catch (e) {
    report({ failed: String(e && e.stack) });
  }
})();
</script></body></html>)HTML";

std::optional<std::string> on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const auto candidate = std::filesystem::path(dir) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

std::vector<support::EnvVar> posture_env() {
    if (std::system("unshare --user true >/dev/null 2>&1") == 0) return {};
    return {{"MIRN_DESKTOP_ALLOW_NO_SANDBOX", "1"}};
}

struct Player {
    std::string name;   // the case: "BM_" + name
    std::string label;  // its row in the table
    // The program to run for round `run` of the whole run, or the reason it cannot run here.
    std::function<base::Result<support::ChildSpec>(int run)> spec;
    // Waits until the player plays; the error when it does not.
    std::function<base::Result<void>(support::Child&, int run)> playing;
    // The frames it dropped so far (video output and decoder), as it last told; none when it
    // does not tell.
    std::function<std::optional<double>(support::Child&, int run)> dropped;
    // A second program measured side by side with it, started first and its figures added to
    // its own, and the wait until it is up; none for a player alone.
    std::function<base::Result<support::ChildSpec>(int run)> beside = {};
    std::function<base::Result<void>(support::Child&, int run)> beside_up = {};
};

// The sum of the two numbers after the last `prefix` in `text` (lines, or terminal status
// updates).
std::optional<double> last_count(const std::string& all, const std::string& prefix) {
    // Only what is complete: the output may end inside a line.
    const std::string text = all.substr(0, all.find_last_of("\r\n") + 1);
    const auto at = text.rfind(prefix);
    if (at == std::string::npos) return std::nullopt;
    std::istringstream in(text.substr(at + prefix.size()));
    double total = 0;
    int read = 0;
    for (double n; read < 2 && in >> n; ++read) total += n;
    if (read == 0) return std::nullopt;
    return total;
}

base::Result<void> after(std::chrono::milliseconds delay, support::Child& child) {
    std::this_thread::sleep_for(delay);
    if (!child.running()) return base::err("it ended early: " + child.err());
    return {};
}

bool of_run(const json::Value& r, int run) {
    return r.is_object() && r.contains("run") && r["run"].is_number() && r["run"].get<int>() == run;
}

// The start of the program's one line that says the video goes the CPU way.
constexpr char kCpuLine[] = "[render] the video is drawn on the CPU";

// `path` is MIRN_DESKTOP_VIDEO_PATH: "gl" or "cpu"; a run that did not take that path is not
// measured.
Player mirn(std::string name, std::string label, int hz, std::string path) {
    return {std::move(name), std::move(label),
            [hz, path](int run) -> base::Result<support::ChildSpec> {
                auto env = posture_env();
                env.push_back({"MIRN_DESKTOP_CLOUD_API", "http://127.0.0.1:9"});
                env.push_back({"MIRN_DESKTOP_VIDEO_PATH", path});
                return support::ChildSpec{MIRN_DESKTOP,
                                          {"--url", g_pages->url() + "?hz=" + std::to_string(hz) +
                                                        "&run=" + std::to_string(run)},
                                          env};
            },
            [path](support::Child& child, int run) -> base::Result<void> {
                auto r = g_pages->wait_for_report(
                    [run](const json::Value& r) {
                        return of_run(r, run) && (r.contains("playing") || r.contains("failed"));
                    },
                    kDeadline);
                if (!r) return base::err("the page did not play within 60 s: " + child.err());
                if (r->contains("failed"))
                    return base::err("the page failed: " + g_pages->reports());
                const bool cpu = child.err().find(kCpuLine) != std::string::npos;
                if (cpu != (path == "cpu"))
                    return base::err(std::string("the program took the ") + (cpu ? "CPU" : "GL") +
                                     " path, not the one asked for");
                return {};
            },
            [](support::Child&, int run) -> std::optional<double> {
                auto all = g_pages->wait_for_reports([](const auto&) { return true; }, 0ms);
                if (!all) return std::nullopt;
                for (auto r = all->rbegin(); r != all->rend(); ++r) {
                    if (of_run(*r, run) && r->contains("dropped") && (*r)["dropped"].is_number())
                        return (*r)["dropped"].get<double>();
                }
                return std::nullopt;
            }};
}

Player probe(std::string name, std::string label, bool page) {
    return {std::move(name), std::move(label),
            [page](int) -> base::Result<support::ChildSpec> {
                std::vector<support::EnvVar> env{{"MIRN_DESKTOP_VIDEO_PATH", "gl"}};
                if (!page) env.push_back({"MIRN_BENCH_NO_PAGE", "1"});
                return support::ChildSpec{PLAYBACK_PROBE, {g_clip.string()}, env};
            },
            [](support::Child& child, int) -> base::Result<void> {
                if (!child.wait_for_out_line("playback_probe: loaded", kDeadline))
                    return base::err("the probe did not load the clip: " + child.err());
                return after(1500ms, child);
            },
            [](support::Child& child, int) {
                return last_count(child.out(), "playback_probe: dropped ");
            }};
}

// mpv's terminal status line, which it writes to standard error even into a file.
constexpr char kDropTag[] = "bench-dropped ";
const std::string kDropStatus = std::string("--term-status-msg=") + kDropTag +
                                "${frame-drop-count} ${decoder-frame-drop-count}";

Player external(std::string name, std::string label, std::string program,
                std::vector<std::string> args) {
    return {std::move(name), std::move(label),
            [program, args](int) -> base::Result<support::ChildSpec> {
                auto path = on_path(program);
                if (!path) return base::err(program + " is not installed");
                auto all = args;
                all.push_back(g_clip.string());
                return support::ChildSpec{*path, all, {}};
            },
            [](support::Child& child, int) { return after(3000ms, child); },
            [](support::Child& child, int) { return last_count(child.err(), kDropTag); }};
}

// `mpv --vo=x11` beside a bare WebKitGTK view of the idle page.
Player x11_and_view() {
    Player p = external("MpvX11BareView", "`mpv --vo=x11` + bare WebKitGTK view", "mpv",
                        {"--no-config", "--vo=x11", "--geometry=1440x900", kDropStatus});
    p.beside = [](int run) -> base::Result<support::ChildSpec> {
        return support::ChildSpec{
            BARE_VIEW_PROBE, {g_pages->url() + "?hz=0&run=" + std::to_string(run)}, {}};
    };
    p.beside_up = [](support::Child& child, int run) -> base::Result<void> {
        auto r = g_pages->wait_for_report(
            [run](const json::Value& r) { return of_run(r, run) && r.contains("bare"); },
            kDeadline);
        if (!r) return base::err("the bare view did not show the page within 60 s: " + child.err());
        return {};
    };
    return p;
}

// A bare WebKitGTK view of the page alone, painted on the CPU as the CPU path's pages are
// (WebKit's accelerated compositing off), measured once the page is up.
Player bare_view(std::string name, std::string label, int hz) {
    return {
        std::move(name), std::move(label),
        [hz](int run) -> base::Result<support::ChildSpec> {
            return support::ChildSpec{
                BARE_VIEW_PROBE,
                {g_pages->url() + "?hz=" + std::to_string(hz) + "&run=" + std::to_string(run)},
                {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}};
        },
        [](support::Child& child, int run) -> base::Result<void> {
            auto r = g_pages->wait_for_report(
                [run](const json::Value& r) { return of_run(r, run) && r.contains("bare"); },
                kDeadline);
            if (!r)
                return base::err("the bare view did not show the page within 60 s: " + child.err());
            return after(1000ms, child);
        },
        [](support::Child&, int) -> std::optional<double> { return std::nullopt; }};
}

std::vector<Player> players() {
    return {
        mirn("MirnIdlePage", "mirn-desktop, GL path, idle transparent page", 0, "gl"),
        mirn("MirnBar4Hz", "mirn-desktop, GL path, progress bar at 4 Hz", 4, "gl"),
        mirn("MirnBar30Hz", "mirn-desktop, GL path, progress bar at 30 Hz", 30, "gl"),
        mirn("MirnCpuIdlePage", "mirn-desktop, CPU path, idle transparent page", 0, "cpu"),
        mirn("MirnCpuBar4Hz", "mirn-desktop, CPU path, progress bar at 4 Hz", 4, "cpu"),
        mirn("MirnCpuBar30Hz", "mirn-desktop, CPU path, progress bar at 30 Hz", 30, "cpu"),
        probe("Probe", "`playback_probe` (page layer by producer)", true),
        probe("ProbeNoPage", "`playback_probe`, no page layer", false),
        external("Celluloid", "Celluloid", "celluloid",
                 {"--new-window", "--mpv-config=no", "--mpv-geometry=1440x900"}),
        external("MpvX11", "`mpv --vo=x11`", "mpv",
                 {"--no-config", "--vo=x11", "--geometry=1440x900", kDropStatus}),
        external("MpvGpu", "`mpv --vo=gpu`", "mpv",
                 {"--no-config", "--vo=gpu", "--gpu-context=x11egl", "--geometry=1440x900",
                  kDropStatus}),
        external("MpvNull", "`mpv --vo=null`", "mpv", {"--no-config", "--vo=null", kDropStatus}),
        x11_and_view(),
        bare_view("BareViewCpu", "bare WebKitGTK view, CPU-painted, idle page", 0),
        bare_view("BareViewCpuBar30Hz", "bare WebKitGTK view, CPU-painted, progress bar at 30 Hz",
                  30),
    };
}

// ---- Rounds --------------------------------------------------------------------------------

struct Result {
    std::vector<Sample> samples;
    std::string error;
};

std::vector<Player> g_players;
std::map<std::string, Result> g_results;

Sample one_round(const Player& player, std::string& error) {
    static int runs = 0;
    const int run = ++runs;
    auto spec = player.spec(run);
    if (!spec) {
        error = spec.error();
        return {};
    }
    auto scratch = support::ScratchDir::create();
    if (!scratch) {
        error = scratch.error();
        return {};
    }
    std::optional<support::Child> beside;
    if (player.beside) {
        auto beside_spec = player.beside(run);
        if (!beside_spec) {
            error = beside_spec.error();
            return {};
        }
        auto started = support::Child::spawn(*beside_spec, scratch->path() / "beside");
        if (!started) {
            error = started.error();
            return {};
        }
        beside.emplace(std::move(*started));
        if (auto up = player.beside_up(*beside, run); !up) {
            error = up.error();
            return {};
        }
    }
    auto child = support::Child::spawn(*spec, scratch->path());
    if (!child) {
        error = child.error();
        return {};
    }
    if (auto playing = player.playing(*child, run); !playing) {
        error = playing.error();
        return {};
    }
    const auto dropped_before = player.dropped(*child, run);
    const auto before = snapshot(child->pid());
    const auto beside_before = beside ? snapshot(beside->pid()) : std::map<pid_t, Process>{};
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(g_seconds));
    const auto after = snapshot(child->pid());
    const auto beside_after = beside ? snapshot(beside->pid()) : std::map<pid_t, Process>{};
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto dropped_after = player.dropped(*child, run);
    if (!child->running() || (beside && !beside->running())) {
        error = "it ended while measured: " + child->err() + (beside ? beside->err() : "");
        return {};
    }
    Sample s = measure(child->pid(), before, after, seconds);
    if (beside) {
        for (const auto& [key, value] :
             measure(beside->pid(), beside_before, beside_after, seconds))
            s[key] += value;
    }
    if (dropped_before && dropped_after)
        s["dropped_per_s"] = (*dropped_after - *dropped_before) / seconds;
    return s;
}

void run_rounds() {
    for (int round = 0; round < g_rounds; ++round) {
        for (std::size_t i = 0; i < g_players.size(); ++i) {
            const Player& player = g_players[(i + std::size_t(round)) % g_players.size()];
            Result& result = g_results[player.name];
            if (!result.error.empty()) continue;
            std::fprintf(stderr, "round %d: %s\n", round + 1, player.name.c_str());
            std::string error;
            Sample s = one_round(player, error);
            if (!error.empty()) {
                result.error = error;
                std::fprintf(stderr, "  skipped: %s\n", error.c_str());
                continue;
            }
            result.samples.push_back(std::move(s));
        }
    }
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Over the rounds that have the figure; none when none has it.
std::optional<double> median_if(const Result& r, const std::string& key) {
    std::vector<double> v;
    for (const Sample& s : r.samples) {
        if (auto it = s.find(key); it != s.end()) v.push_back(it->second);
    }
    if (v.empty()) return std::nullopt;
    return median(v);
}

double median_of(const Result& r, const std::string& key) {
    return median_if(r, key).value_or(0);
}

std::pair<double, double> range_of(const Result& r, const std::string& key) {
    double lo = 1e9, hi = 0;
    for (const Sample& s : r.samples) {
        lo = std::min(lo, s.at(key));
        hi = std::max(hi, s.at(key));
    }
    return {lo, hi};
}

const Result* result_of(const std::string& name) {
    auto it = g_results.find(name);
    if (it == g_results.end() || it->second.samples.empty()) return nullptr;
    return &it->second;
}

const Result* reference() {
    return result_of("MpvGpu");
}

// The ratio of a player's median to that of the named one, when that one ran and has it.
std::optional<double> ratio(const Result& r, const std::string& to, const std::string& key) {
    const Result* other = result_of(to);
    if (!other || median_of(*other, key) <= 0) return std::nullopt;
    return median_of(r, key) / median_of(*other, key);
}

void report(benchmark::State& state, const std::string& name) {
    for (auto _ : state) state.SetIterationTime(g_seconds);
    const Result& r = g_results[name];
    if (r.samples.empty()) return state.SkipWithError(r.error.c_str());
    for (const auto& [key, value] : r.samples.front()) state.counters[key] = median_of(r, key);
    if (auto dropped = median_if(r, "dropped_per_s")) state.counters["dropped_per_s"] = *dropped;
    if (const Result* ref = reference()) {
        const double cores = median_of(*ref, "cores"), pipe = median_of(*ref, "llvmpipe");
        if (cores > 0) state.counters["of_mpv_gpu"] = median_of(r, "cores") / cores;
        if (pipe > 0) state.counters["llvmpipe_of_mpv_gpu"] = median_of(r, "llvmpipe") / pipe;
    }
    if (auto of = ratio(r, "Celluloid", "cores")) state.counters["of_celluloid"] = *of;
    if (auto of = ratio(r, "MpvX11BareView", "pss_mb")) state.counters["pss_of_x11_view"] = *of;
}

std::string fixed(double v, int digits = 2) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

// The README's table, in Markdown.
void print_table() {
    const Result* ref = reference();
    std::printf(
        "\n| %d rounds of %.0f s, medians | cores (range) | of `mpv --vo=gpu` | of Celluloid | "
        "own llvmpipe (of mpv's) | mpv threads | main thread | other threads | web process (its "
        "llvmpipe) | network process | PSS MiB | PSS of `mpv --vo=x11` + view | dropped frames/s "
        "|\n|---|---|---|---|---|---|---|---|---|---|---|---|---|\n",
        g_rounds, g_seconds);
    for (const Player& p : g_players) {
        const Result& r = g_results[p.name];
        if (r.samples.empty()) {
            std::printf("| %s | skipped: %s |\n", p.label.c_str(), r.error.c_str());
            continue;
        }
        auto m = [&](const char* key) { return median_of(r, key); };
        auto [lo, hi] = range_of(r, "cores");
        std::string of = "", pipe_of = "";
        if (ref) {
            of = fixed(m("cores") / median_of(*ref, "cores"));
            if (median_of(*ref, "llvmpipe") > 0)
                pipe_of = " (" + fixed(m("llvmpipe") / median_of(*ref, "llvmpipe")) + ")";
        }
        const bool browser = m("web") > 0 || m("network") > 0;
        const auto dropped = median_if(r, "dropped_per_s");
        const auto of_celluloid = ratio(r, "Celluloid", "cores");
        const auto pss_of = ratio(r, "MpvX11BareView", "pss_mb");
        std::printf(
            "| %s | %s (%s–%s) | %s | %s | %s%s | %s | %s | %s | %s | %s | %.0f | %s | %s |\n",
            p.label.c_str(), fixed(m("cores")).c_str(), fixed(lo).c_str(), fixed(hi).c_str(),
            of.c_str(), of_celluloid ? fixed(*of_celluloid).c_str() : "",
            fixed(m("llvmpipe")).c_str(), pipe_of.c_str(), fixed(m("mpv")).c_str(),
            fixed(m("main_thread")).c_str(), fixed(m("other_threads")).c_str(),
            browser ? (fixed(m("web")) + " (" + fixed(m("web_llvmpipe")) + ")").c_str() : "",
            browser ? fixed(m("network")).c_str() : "", m("pss_mb"),
            pss_of ? fixed(*pss_of).c_str() : "", dropped ? fixed(*dropped, 1).c_str() : "n/a");
    }
    std::fflush(stdout);
}

// A private X server with GLX and a session bus for the run; stopped at exit.
struct Display {
    pid_t xvfb = -1;
    pid_t bus = -1;
    ~Display() {
        if (xvfb > 0) kill(xvfb, SIGTERM);
        if (bus > 0) kill(bus, SIGTERM);
    }
};

bool start_display(Display& d) {
    int n = 150;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
           std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        ++n;
    }
    const std::string display = ":" + std::to_string(n);
    d.xvfb = fork();
    if (d.xvfb == 0) {
        execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1920x1080x24", "+extension", "GLX",
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 100 && !std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n));
         ++i) {
        std::this_thread::sleep_for(100ms);
    }
    setenv("DISPLAY", display.c_str(), 1);
    if (FILE* bus = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r")) {
        char address[512] = {}, pid[32] = {};
        if (fgets(address, sizeof address, bus) && fgets(pid, sizeof pid, bus)) {
            std::string a(address);
            if (!a.empty() && a.back() == '\n') a.pop_back();
            setenv("DBUS_SESSION_BUS_ADDRESS", a.c_str(), 1);
            d.bus = static_cast<pid_t>(std::atol(pid));
        }
        pclose(bus);
    }
    return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n));
}

// Takes `--NAME=VALUE` out of the arguments; none when absent.
std::optional<std::string> take_flag(int& argc, char** argv, const std::string& name) {
    const std::string prefix = "--" + name + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]).rfind(prefix, 0) != 0) continue;
        std::string value = argv[i] + prefix.size();
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        return value;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto rounds = take_flag(argc, argv, "rounds"))
        g_rounds = std::max(1, std::atoi(rounds->c_str()));
    if (auto seconds = take_flag(argc, argv, "seconds"))
        g_seconds = std::max(1.0, std::atof(seconds->c_str()));
    std::string filter = ".";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--benchmark_filter=", 0) == 0) filter = arg.substr(19);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    auto scratch = support::ScratchDir::create();
    if (!scratch) return 1;
    g_clip = scratch->path() / "clip-1080p30.mp4";
    const std::string make =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=" +
        std::to_string(kClipSeconds) +
        " -c:v libx264 -preset veryfast -pix_fmt yuv420p -movflags +faststart '" + g_clip.string() +
        "'";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }
    g_pages = std::make_unique<startup::PageServer>(std::vector<startup::ServedPage>{
        {"/", kPage}, {"/clip.mp4", support::read_text(g_clip), {}, "video/mp4"}});
    Display display;
    if (!start_display(display)) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    setenv("NO_AT_BRIDGE", "1", 1);
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        const auto runtime = scratch->path() / "runtime";
        std::filesystem::create_directory(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    // The reference always takes part, for the ratios.
    const std::regex selected(filter);
    for (Player& p : players()) {
        if (p.name == "MpvGpu" || std::regex_search("BM_" + p.name, selected))
            g_players.push_back(std::move(p));
    }
    run_rounds();
    for (const Player& p : g_players) {
        benchmark::RegisterBenchmark(("BM_" + p.name).c_str(),
                                     [name = p.name](benchmark::State& s) { report(s, name); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table();
    g_pages.reset();
    return 0;
}
