// The player as mirn-desktop composes it, for the playback benchmark: the framework's main window
// of 1440 x 900 with the surface stack, a player in the player slot playing the file given over the
// whole window (as a page plays a video), and a page layer fed the way the browser engine feeds
// it, from a producer thread writing into the frame store: a whole transparent page with a control
// bar, then a progress bar redrawn by dirty rectangle four times a second, as a web UI's does.
// It prints "playback_probe: loaded" on standard output once the file is loading, then every
// second "playback_probe: dropped N" with the frames the player dropped so far.
//
//   playback_probe FILE        runs until it is killed
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/main.h"
#include "base/panic.h"
#include "base/thread.h"
#include "discovery/discovery.h"
#include "events/events.h"
#include "framework/app.h"
#include "lib/browser_ops/browser_ops.h"
#include "mpv/ffi/ffi.h"
#include "player/player.h"
#include "render/linux/surface_stack.h"
#include "render/page_frames/frame_store.h"
#include "state/desktop_state.h"
#include "update/update.h"
#include "video_window.h"

namespace {

using namespace std::chrono_literals;
namespace frames = render::page_frames;

void fill(std::vector<std::uint8_t>& pixels, std::int32_t width, const frames::DirtyRect& r,
          std::uint8_t b, std::uint8_t g, std::uint8_t red, std::uint8_t a) {
    for (std::int32_t y = r.y; y < r.y + r.height; ++y) {
        for (std::int32_t x = r.x; x < r.x + r.width; ++x) {
            std::uint8_t* p = pixels.data() + (static_cast<std::ptrdiff_t>(y) * width + x) * 4;
            p[0] = b;  // premultiplied BGRA
            p[1] = g;
            p[2] = red;
            p[3] = a;
        }
    }
}

void start_page_producer() {
    base::spawn_detached({.name = "page-producer"}, [] {
        std::int32_t width = 0, height = 0;
        std::vector<std::uint8_t> pixels;
        int tick = 0;
        for (;;) {
            std::this_thread::sleep_for(250ms);
            frames::ViewGeometry v;
            if (auto view = frames::store().view.lock()) v = *view;
            const auto w = static_cast<std::int32_t>(static_cast<float>(v.width) * v.scale);
            const auto h = static_cast<std::int32_t>(static_cast<float>(v.height) * v.scale);
            if (w < 200 || h < 200) continue;
            const frames::DirtyRect bar{0, h - 80, w, 80};
            const frames::DirtyRect track{40, h - 44, w - 80, 8};
            if (w != width || h != height) {
                width = w;
                height = h;
                pixels.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0);
                fill(pixels, w, bar, 20, 20, 20, 160);
                fill(pixels, w, track, 60, 60, 60, 255);
                frames::store_paint(frames::store(), frames::VIEW_SLOT, pixels.data(), w, h, {});
                continue;
            }
            ++tick;
            const std::int32_t done = std::min(track.width, tick * 4);
            fill(pixels, w, {track.x, track.y, done, track.height}, 255, 160, 40, 255);
            const frames::DirtyRect rects[] = {track};
            frames::store_paint(frames::store(), frames::VIEW_SLOT, pixels.data(), w, h, rects);
        }
    });
}

// The file in a fresh player of the player slot, its video over the whole window.
base::Result<void> play(const framework::AppHandle& app, const std::string& file) {
    auto state = app.state<DesktopState>();
    const std::uint32_t generation = state->generation.fetch_add(1) + 1;
    state->pump->generation.store(generation);
    auto created = mpv::real::MpvPlayer::init(app, state->pump, {});
    if (!created) return std::move(created).take_error();
    auto player = std::move(created).value().first;
    if (auto loaded = player->load(file, std::nullopt, std::nullopt); !loaded) return loaded;
    auto window = app.get_window("main");
    if (!window) return base::err("the main window is gone");
    auto size = window->inner_size();
    if (!size) return base::err("no window size: " + size.error());
    auto scale = window->scale_factor();
    const double s = scale && *scale >= 1 ? *scale : 1.0;
    const mpv::MpvRect all{0, 0, static_cast<double>(size->width) / s,
                           static_cast<double>(size->height) / s};
    if (auto placed = mpv::real::set_geometry(all); !placed) return placed;
    auto slot = state->player.lock();
    if (!slot) return base::err("the player slot is poisoned");
    slot->emplace(std::move(player), generation);
    return {};
}

base::Result<void> setup(const framework::AppHandle& app, const std::string& file) {
    if (auto opened = bench::open_video_window(app); !opened) return opened;
    // Without a page layer for comparison: MIRN_BENCH_NO_PAGE set.
    if (!std::getenv("MIRN_BENCH_NO_PAGE")) start_page_producer();
    base::spawn_detached({.name = "probe-player"}, [app, file] {
        if (auto played = play(app, file); !played)
            base::panic("the probe's player: " + played.error());
        (void)base::write_all(STDOUT_FILENO, "playback_probe: loaded\n");
        for (;;) {
            std::this_thread::sleep_for(1s);
            auto slot = app.state<DesktopState>()->player.lock();
            if (!slot || !*slot) continue;
            mpv::real::MpvPlayer* player = (*slot)->player.get();
            std::int64_t dropped = 0;
            for (const char* name : {"frame-drop-count", "decoder-frame-drop-count"}) {
                auto n = mpv::ffi::get_property(player->handle(), name);
                if (n && n->is_number_integer()) dropped += n->get<std::int64_t>();
            }
            (void)base::write_all(STDOUT_FILENO,
                                  "playback_probe: dropped " + std::to_string(dropped) + "\n");
        }
    });
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    return base::guarded_main(argc, argv, [&]() -> int {
        if (argc < 2) base::panic("usage: playback_probe FILE");
        const std::string file = argv[1];
        auto state = std::make_shared<DesktopState>(
            std::make_shared<events::EventPump>(), std::make_shared<update::UpdateManager>(),
            std::make_shared<discovery::DiscoveryRegistry>());
        framework::Config config;
        config.product_name = "playback-probe";
        config.identifier = "dev.mirn.bench";
        auto app = framework::Builder()
                       .manage(state)
                       .setup([file](const framework::AppHandle& app) { return setup(app, file); })
                       .build(framework::Context(std::move(config), framework::Assets()));
        if (!app) base::panic("the probe app failed to build: " + app.error());
        app->run([](const framework::AppHandle&, const framework::RunEvent&) {});
    });
}
