// CPU time (user + system, of each player's whole process tree) while it plays the same 10 s
// 1080p30 clip in a 1440 x 900 window, side by side in one run on a private Xvfb with GLX:
//
//   Mirn        mirn-desktop's window, surface stack and player (bench/playback_probe: the test
//               video and a page layer a producer writes into the frame store)
//   Celluloid   a GTK player that embeds libmpv (skipped when not installed: apt-get install
//               celluloid). On X11 it embeds mpv's own output window; under llvmpipe mpv's probe
//               then settles on vo=x11. Its render-API path (--mpv-vo=libmpv) renders nothing on
//               Xvfb, so it is measured as it runs by default.
//   MpvX11      mpv --no-config --vo=x11: software scaling, the floor
//   MpvGpuEgl   mpv --no-config --vo=gpu --gpu-context=x11egl
//
// Each runs for 10 s; its CPU time is taken over the same stretch of playback (from 3 s to 9 s
// after its start, when every one of them is playing). `cpu_s` is that CPU time, `cores` the CPU
// time per second of it, `of_celluloid` the ratio to Celluloid's. A measurement, not a test.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kFrom = 3s;
constexpr auto kTo = 9s;

std::filesystem::path g_clip;
std::optional<double> g_celluloid;  // cpu_s of Celluloid, once measured

// utime + stime + cutime + cstime of `pid`, and its parent.
struct Times {
    pid_t parent = 0;
    long long ticks = 0;
};

std::optional<Times> times_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string word; fields >> word;) f.push_back(word);
    if (f.size() < 15) return std::nullopt;
    // After the name: state(0) ppid(1) ... utime(11) stime(12) cutime(13) cstime(14).
    return Times{static_cast<pid_t>(std::stol(f[1])),
                 std::stoll(f[11]) + std::stoll(f[12]) + std::stoll(f[13]) + std::stoll(f[14])};
}

// CPU seconds of `root` and everything below it.
double tree_cpu(pid_t root) {
    std::map<pid_t, Times> all;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
            if (pid <= 0) continue;
            if (auto t = times_of(pid)) all[pid] = *t;
        }
        closedir(proc);
    }
    long long ticks = 0;
    for (const auto& [pid, t] : all) {
        for (pid_t p = pid; p > 1; p = all.count(p) ? all[p].parent : 0) {
            if (p == root) {
                ticks += t.ticks;
                break;
            }
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::optional<std::string> on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const auto candidate = std::filesystem::path(dir) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

void play(benchmark::State& state, const support::ChildSpec& spec, bool is_celluloid) {
    for (auto _ : state) {
        auto scratch = support::ScratchDir::create();
        if (!scratch) return state.SkipWithError(scratch.error().c_str());
        auto child = support::Child::spawn(spec, scratch->path());
        if (!child) return state.SkipWithError(child.error().c_str());
        std::this_thread::sleep_for(kFrom);
        const double before = tree_cpu(child->pid());
        std::this_thread::sleep_for(kTo - kFrom);
        const double after = tree_cpu(child->pid());
        if (!child->running()) {
            return state.SkipWithError(("the player ended early: " + child->err()).c_str());
        }
        const double cpu = after - before;
        const double seconds = std::chrono::duration<double>(kTo - kFrom).count();
        state.SetIterationTime(seconds);
        state.counters["cpu_s"] = cpu;
        state.counters["cores"] = cpu / seconds;
        if (is_celluloid) g_celluloid = cpu;
        if (g_celluloid && *g_celluloid > 0) state.counters["of_celluloid"] = cpu / *g_celluloid;
    }
}

void BM_Celluloid(benchmark::State& state) {
    auto celluloid = on_path("celluloid");
    if (!celluloid) return state.SkipWithError("celluloid is not installed");
    play(state,
         {*celluloid,
          {"--new-window", "--mpv-config=no", "--mpv-geometry=1440x900", g_clip.string()},
          {}},
         true);
}

void BM_Mirn(benchmark::State& state) {
    play(state, {PLAYBACK_PROBE, {g_clip.string()}, {}}, false);
}

// The same without the page layer: what compositing the page costs.
void BM_MirnWithoutPage(benchmark::State& state) {
    play(state, {PLAYBACK_PROBE, {g_clip.string()}, {{"MIRN_BENCH_NO_PAGE", "1"}}}, false);
}

void BM_MpvX11(benchmark::State& state) {
    auto mpv = on_path("mpv");
    if (!mpv) return state.SkipWithError("mpv is not installed");
    play(state, {*mpv, {"--no-config", "--vo=x11", "--geometry=1440x900", g_clip.string()}, {}},
         false);
}

void BM_MpvGpuEgl(benchmark::State& state) {
    auto mpv = on_path("mpv");
    if (!mpv) return state.SkipWithError("mpv is not installed");
    play(state,
         {*mpv,
          {"--no-config", "--vo=gpu", "--gpu-context=x11egl", "--geometry=1440x900",
           g_clip.string()},
          {}},
         false);
}

// Celluloid first: the others are reported against it.
BENCHMARK(BM_Celluloid)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Mirn)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_MirnWithoutPage)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_MpvX11)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_MpvGpuEgl)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    auto scratch = support::ScratchDir::create();
    if (!scratch) return 1;
    g_clip = scratch->path() / "clip-1080p30.mp4";
    const std::string make =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
        "testsrc2=size=1920x1080:rate=30:duration=10 -c:v libx264 "
        "-pix_fmt yuv420p '" +
        g_clip.string() + "'";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }
    Display display;
    if (!start_display(display)) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
