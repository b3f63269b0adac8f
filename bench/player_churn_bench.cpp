// What a player leaves behind: the program's window and surface stack (as playback_probe builds
// them) and, `--cycles` times (default 300), a player created, loading a 1080p30 clip (made with
// ffmpeg) over the whole window, playing it for a second and destroyed, as a page that opens and
// closes videos does. The process's memory is read after every cycle, once the heap trim that a
// destroyed core asks for has run (base/memory.h). Counters:
//   rss_mb            resident set after the last cycle
//   rss_warm_mb       resident set after cycle 50, when every arena and cache has been made
//   growth_kb_per_cycle   least-squares slope of the resident set from cycle 50 to the last
//   heap_in_use_mb    what the program holds of the heap at the end (mallinfo2: uordblks + hblkhd)
//   heap_held_mb      what the allocator holds from the system at the end (arena + hblkhd)
//   arenas            the allocator's arenas at the end (malloc_info)
// The resident set every 50 cycles goes to standard error, for the README.
//
//   DISPLAY=:150 player_churn_bench [--cycles=N]
//
// A measurement, not a test; needs ffmpeg and an X server with GLX (Xvfb +extension GLX). The
// allocator's own settings come from the environment as usual (GLIBC_TUNABLES, e.g.
// glibc.malloc.arena_max=4), which is how arena bounds are compared.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/main.h"
#include "base/memory.h"
#include "base/panic.h"
#include "base/thread.h"
#include "discovery/discovery.h"
#include "events/events.h"
#include "framework/app.h"
#include "lib/browser_ops/browser_ops.h"
#include "mpv/ffi/ffi.h"
#include "player/player.h"
#include "render/linux/surface_stack.h"
#include "state/desktop_state.h"
#include "update/update.h"
#include "video_window.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int g_cycles = 300;
std::string g_clip;
framework::AppHandle* g_app = nullptr;

double rss_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

int arenas() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (!out) return -1;
    malloc_info(0, out);
    std::fclose(out);
    int count = 0;
    for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos;) {
        rest = rest.substr(rest.find("<heap nr=") + 9);
        ++count;
    }
    std::free(text);
    return count;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// One player: created, playing the clip over the window for a second, destroyed.
void cycle(const framework::AppHandle& app) {
    auto state = app.state<DesktopState>();
    mpv::MpvInitConfig config;
    config.hwdec = "no";
    config.muted = true;
    auto created = mpv::real::MpvPlayer::init(app, state->pump, config);
    if (!created) base::panic("player: " + created.error());
    auto player = std::move(created).value().first;
    if (auto loaded = player->load(g_clip, std::nullopt, std::nullopt); !loaded)
        base::panic("load: " + loaded.error());
    (void)mpv::real::set_geometry({0, 0, 1440, 900});
    const bool played = wait_for(
        [&] {
            auto at = mpv::ffi::get_property(player->handle(), "time-pos");
            return at && at->is_number() && at->get<double>() >= 1.0;
        },
        30s);
    if (!played) base::panic("the clip did not play for a second");
    const std::uint64_t trims = base::memory_trims_done();
    (void)mpv::real::MpvPlayer::destroy(std::move(player));
    (void)wait_for([&] { return base::memory_trims_done() > trims; }, 5s);
}

void BM_PlayerChurn(benchmark::State& state) {
    std::vector<double> rss;
    for (auto _ : state) {
        for (int i = 0; i < g_cycles; ++i) {
            cycle(*g_app);
            rss.push_back(rss_mb());
            if ((i + 1) % 50 == 0) {
                std::fprintf(stderr, "player_churn_bench: cycle %d rss %.0f MiB\n", i + 1,
                             rss.back());
            }
        }
    }
    const std::size_t warm = std::min<std::size_t>(49, rss.size() - 1);
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = warm; i < rss.size(); ++i) {
        const double x = static_cast<double>(i);
        n += 1;
        sx += x;
        sy += rss[i];
        sxx += x * x;
        sxy += x * rss[i];
    }
    const double slope = n > 1 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : 0;
    const struct mallinfo2 info = mallinfo2();
    state.counters["rss_mb"] = rss.back();
    state.counters["rss_warm_mb"] = rss[warm];
    state.counters["growth_kb_per_cycle"] = slope * 1024;
    state.counters["heap_in_use_mb"] = static_cast<double>(info.uordblks + info.hblkhd) / 1048576;
    state.counters["heap_held_mb"] = static_cast<double>(info.arena + info.hblkhd) / 1048576;
    state.counters["arenas"] = arenas();
}

base::Result<void> setup(const framework::AppHandle& app) {
    if (auto opened = bench::open_video_window(app); !opened) return opened;
    static framework::AppHandle handle = app;
    g_app = &handle;
    base::spawn_detached({.name = "churn"}, [] {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        std::fflush(stdout);
        _exit(0);
    });
    return {};
}

}  // namespace

BENCHMARK(BM_PlayerChurn)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    base::bound_heap_arenas();  // as mirn-desktop does
    return base::guarded_main(argc, argv, [&]() -> int {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg.rfind("--cycles=", 0) == 0) {
                g_cycles = std::max(1, std::atoi(arg.c_str() + 9));
                for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
                --argc;
                break;
            }
        }
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
        char dir[] = "/tmp/mirn-churn-XXXXXX";
        if (!mkdtemp(dir)) base::panic("no scratch directory");
        g_clip = std::string(dir) + "/clip-1080p30.mp4";
        const std::string make =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:"
            "duration=10 -c:v libx264 -preset veryfast -pix_fmt yuv420p '" +
            g_clip + "'";
        if (std::system(make.c_str()) != 0) base::panic("ffmpeg could not make the clip");
        auto state = std::make_shared<DesktopState>(
            std::make_shared<events::EventPump>(), std::make_shared<update::UpdateManager>(),
            std::make_shared<discovery::DiscoveryRegistry>());
        framework::Config config;
        config.product_name = "player-churn-bench";
        config.identifier = "dev.mirn.bench";
        auto app = framework::Builder()
                       .manage(state)
                       .setup([](const framework::AppHandle& app) { return setup(app); })
                       .build(framework::Context(std::move(config), framework::Assets()));
        if (!app) base::panic("the app failed to build: " + app.error());
        app->run([](const framework::AppHandle&, const framework::RunEvent&) {});
        return 0;
    });
}
