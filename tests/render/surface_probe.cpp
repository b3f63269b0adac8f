// Runs the window surface stack in a real framework window, as start-up builds it, and prints
// what the test checks on standard output.
//
//   surface_probe test-layer | producer | late | present | late-video CLIP | video-page CLIP
//
// test-layer: the stack with the magenta test layer; prints the view geometry once the window is
//   allocated, how the framework's webview was hidden, and what a second build changed. Runs
//   until the window is closed.
// producer: a thread paints page frames into the frame store as the browser engine does: a blue
//   frame of the view's size, then a yellow square by dirty rectangle, over and over. Runs until
//   the window is closed.
// late: the first call into the stack comes from a worker while the main loop is blocked; it
//   times out and the worker ends, and the job it left behind builds the stack later. Then the
//   probe exits with 0.
// present: the producer's page under a 40 px strip at the top of the window, for the native
//   presenter (MIRN_DESKTOP_NATIVE_PRESENT=1 on Wayland); once it runs, the video subsurface is
//   started and stopped for a small rectangle and for the largest one, then "video placed".
// late-video: libmpv plays CLIP (no page frames) in a hidden window, so its render context starts
//   on the GTK path; once the video output is configured the window is shown and the presenter
//   moves the context to the video subsurface while the file plays: "shown while playing", then
//   "presenting" once it runs. The video fills (160, 100) to (480, 300) of the page.
// video-page CLIP: libmpv plays CLIP over the whole window under a transparent page whose square
//   turns yellow and blue in turn every 300 ms, by dirty rectangle. Runs until the window is
//   closed.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/main.h"
#include "base/panic.h"
#include "base/thread.h"
#include "framework/app.h"
#include "framework/main_thread.h"
#include "lib/browser_ops/browser_ops.h"
#include "mpv/ffi/ffi.h"
#include "mpv/types/types.h"
#include "render/linux/surface_stack.h"
#include "render/linux/video.h"
#include "render/page_frames/frame_store.h"
#include "render/texture/rect.h"
#include "render/video_subsurface/video_subsurface.h"
#include "render/wayland_present/wayland_present.h"
#include "support/main_loop.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
namespace frames = render::page_frames;

// Every wait of the probe ends; the test's own deadline is longer.
constexpr auto kWaitLimit = 30s;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

frames::ViewGeometry view() {
    if (auto v = frames::store().view.lock()) return *v;
    return {};
}

// What the stack did to the window's box: how the framework's webview is kept, and how many event
// boxes the box holds.
void describe_box(const framework::Window& window) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(window.default_vbox()));
    int boxes = 0;
    for (GList* item = children; item; item = item->next) {
        GtkWidget* child = GTK_WIDGET(item->data);
        if (GTK_IS_EVENT_BOX(child)) ++boxes;
        if (std::string(G_OBJECT_TYPE_NAME(child)) != "WebKitWebView") continue;
        int w = 0, h = 0;
        gtk_widget_get_size_request(child, &w, &h);
        say("webview: " + std::string(gtk_widget_get_visible(child) ? "shown" : "hidden") + ", " +
            std::to_string(w) + "x" + std::to_string(h) + ", no-show-all " +
            (gtk_widget_get_no_show_all(child) ? "on" : "off"));
    }
    g_list_free(children);
    say("event boxes: " + std::to_string(boxes));
}

// BGRA, premultiplied: opaque, and nothing.
constexpr std::uint8_t BLUE[4] = {255, 0, 0, 255};
constexpr std::uint8_t YELLOW[4] = {0, 255, 255, 255};
constexpr std::uint8_t CLEAR[4] = {0, 0, 0, 0};
constexpr frames::DirtyRect SQUARE{40, 30, 100, 80};

void fill(std::vector<std::uint8_t>& pixels, std::int32_t width, const frames::DirtyRect& r,
          const std::uint8_t* colour) {
    for (std::int32_t y = r.y; y < r.y + r.height; ++y) {
        for (std::int32_t x = r.x; x < r.x + r.width; ++x) {
            std::copy(colour, colour + 4, pixels.begin() + (std::ptrdiff_t{y} * width + x) * 4);
        }
    }
}

// The browser engine's paint callbacks, in their manner: every frame into the store from a thread
// of their own, a new size as a whole frame of `background`, changes after it as dirty rectangles:
// the square every 10 ms, yellow, or with `alternate` yellow and blue in turn every 300 ms.
void start_producer(const std::uint8_t* background = BLUE, bool alternate = false) {
    base::spawn_detached({.name = "page-producer"}, [background, alternate] {
        int changes = 0;
        std::int32_t width = 0, height = 0;
        std::vector<std::uint8_t> pixels;
        for (;;) {
            std::this_thread::sleep_for(alternate ? 300ms : 10ms);
            const frames::ViewGeometry v = view();
            const auto w = static_cast<std::int32_t>(static_cast<float>(v.width) * v.scale);
            const auto h = static_cast<std::int32_t>(static_cast<float>(v.height) * v.scale);
            if (w <= SQUARE.x + SQUARE.width || h <= SQUARE.y + SQUARE.height) continue;
            if (w != width || h != height) {
                width = w;
                height = h;
                pixels.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0);
                fill(pixels, w, {0, 0, w, h}, background);
                frames::store_paint(frames::store(), frames::VIEW_SLOT, pixels.data(), w, h, {});
                continue;
            }
            fill(pixels, w, SQUARE, alternate && changes++ % 2 ? BLUE : YELLOW);
            const frames::DirtyRect rects[] = {SQUARE};
            frames::store_paint(frames::store(), frames::VIEW_SLOT, pixels.data(), w, h, rects);
        }
    });
}

// The worker's call times out behind a blocked main loop; its job runs afterwards all the same.
void start_late(const framework::AppHandle& app, const framework::Window& main) {
    auto worker_done = std::make_shared<std::atomic<bool>>(false);
    // The worker starts from the blocking job itself: a call still queued after a while goes
    // ahead of the shell's older posts, so a worker started before the block could overtake it.
    framework::post_main([main, worker_done] {
        base::spawn_detached({.name = "late-caller"}, [main, worker_done] {
            {
                // The worker's own handle, gone with its frame before the job runs.
                auto window = std::make_unique<framework::Window>(main);
                auto opaque = render::linux::make_window_opaque(*window);
                say("worker: " + (opaque ? std::string("ok") : opaque.error()));
            }
            worker_done->store(true);
        });
        auto returned = support::wait_until(
            "the worker to return", [worker_done] { return worker_done->load(); }, kWaitLimit,
            10ms);
        say(returned ? "main loop free again" : returned.error());
    });
    support::when(
        "the late job to build the stack",
        [] { return render::linux::built_surfaces().has_value(); },
        [app](base::Result<void> built) {
            say(built ? "late job built the stack" : built.error());
            app.exit(0);
        },
        kWaitLimit);
}

// The video subsurface for a rectangle in the page and for the largest one there is.
void place_video(const base::Result<void>& presenting) {
    if (!presenting) return say(presenting.error());
    namespace present = render::wayland_present;
    constexpr std::int32_t MAX = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t MIN = std::numeric_limits<std::int32_t>::min();
    for (const render::gl::Rect& r :
         {render::gl::Rect{100, 50, 200, 100}, render::gl::Rect{MIN, MIN, MAX, MAX}}) {
        auto started = present::start_video(r.x, r.y, r.width, r.height);
        if (!started) say("the video subsurface failed: " + started.error());
        present::stop_video();
    }
    say("video placed");
}

// A core that renders through a render context of its own, no file loaded yet.
base::Result<mpv::ffi::Core> ready_core() {
    auto core = mpv::ffi::create();
    if (!core) return core;
    for (const auto& [name, value] : {std::pair{"vo", "libmpv"}, std::pair{"hwdec", "no"},
                                      std::pair{"ao", "null"}, std::pair{"terminal", "no"}}) {
        if (auto set = mpv::ffi::set_option(core->get(), name, value); !set) {
            return std::move(set).take_error();
        }
    }
    if (auto ready = mpv::ffi::initialize(core->get()); !ready) {
        return std::move(ready).take_error();
    }
    return core;
}

base::Result<mpv::ffi::Core> play(const std::string& clip) {
    auto core = ready_core();
    if (!core) return core;
    if (auto loaded = mpv::ffi::command(core->get(), {"loadfile", clip}); !loaded) {
        return std::move(loaded).take_error();
    }
    return core;
}

bool vo_configured(const mpv::ffi::Core& core) {
    auto configured = mpv::ffi::get_property(core.get(), "vo-configured");
    return configured && configured->is_boolean() && configured->get<bool>();
}

// The window stays hidden, so the presenter cannot start, until libmpv has its video output on
// the GTK path's render context.
void start_late_video(const framework::AppHandle& app, const framework::Window& main,
                      const std::string& clip) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(main.default_vbox()));
    gtk_widget_hide(toplevel);
    base::spawn_detached({.name = "late-video"}, [app, main, clip] {
        auto core = play(clip);
        if (!core) return say("mpv failed: " + core.error());
        // The attached render context keeps the core.
        if (auto attached = render::linux::attach(app, *core); !attached) {
            return say("attach failed: " + attached.error());
        }
        (void)render::linux::set_geometry(mpv::MpvRect{160, 100, 320, 200});
        auto configured = support::wait_until(
            "libmpv to configure its video output", [&] { return vo_configured(*core); },
            kWaitLimit, 20ms);
        if (!configured) return say(configured.error());
        framework::post_main([main] {
            say(render::wayland_present::ACTIVE.load() ? "the presenter started too early"
                                                       : "shown while playing");
            (void)main.show();
            support::when(
                "the video to move to the presenter",
                [] { return render::wayland_present::VIDEO_ACTIVE.load(); },
                [](base::Result<void> moved) { say(moved ? "presenting" : moved.error()); },
                kWaitLimit);
        });
    });
}

// CLIP plays over the whole window, libmpv rendering straight into it.
void start_video(const framework::AppHandle& app, const std::string& clip) {
    base::spawn_detached({.name = "video"}, [app, clip] {
        // Attached before the file loads, as the player does: libmpv's video output needs the
        // render context when it starts.
        auto core = ready_core();
        if (!core) return say("mpv failed: " + core.error());
        if (auto attached = render::linux::attach(app, *core); !attached) {
            return say("attach failed: " + attached.error());
        }
        (void)render::linux::set_geometry(mpv::MpvRect{0, 0, 640, 400});
        if (auto loaded = mpv::ffi::command(core->get(), {"loadfile", clip}); !loaded) {
            return say("loadfile failed: " + loaded.error());
        }
        auto configured = support::wait_until(
            "libmpv to configure its video output", [&] { return vo_configured(*core); },
            kWaitLimit, 20ms);
        say(configured ? "playing" : configured.error());
    });
}

base::Result<void> setup(const framework::AppHandle& app, const std::string& scenario,
                         const std::string& clip) {
    render::linux::set_browser_ops(shell::browser_ops());
    auto main = framework::WindowBuilder(app, "main", "about:blank")
                    .title("surface-probe")
                    .inner_size(640, 400)
                    .decorations(false)
                    .transparent(true)
                    .build();
    if (!main) return std::move(main).take_error();
    if (scenario == "late") {
        start_late(app, *main);
        return {};
    }
    if (scenario == "late-video") {
        if (auto opaque = render::linux::make_window_opaque(*main); !opaque) return opaque;
        start_late_video(app, *main, clip);
        return {};
    }
    if (scenario == "present") {
        GtkWidget* strip = gtk_drawing_area_new();
        gtk_widget_set_size_request(strip, -1, 40);
        gtk_box_pack_start(main->default_vbox(), strip, FALSE, FALSE, 0);
        gtk_widget_show(strip);
    }
    if (auto opaque = render::linux::make_window_opaque(*main); !opaque) return opaque;
    if (scenario == "test-layer") {
        if (auto layer = render::linux::install_test_layer(*main); !layer) return layer;
    }
    auto measured = render::linux::cef_view_state(*main);
    if (!measured) return std::move(measured).take_error();
    auto again = render::linux::build_surfaces(*main);
    say("second build: " + (again ? std::string("ok") : again.error()));
    describe_box(*main);
    support::when(
        "a view wider than 1", [] { return view().width > 1; },
        [](base::Result<void> measured) {
            const frames::ViewGeometry v = view();
            say("view " + std::to_string(v.width) + "x" + std::to_string(v.height) + " scale " +
                std::to_string(static_cast<int>(v.scale)) +
                (measured ? "" : " (" + measured.error() + ")"));
        },
        kWaitLimit);
    if (scenario == "producer") start_producer();
    if (scenario == "video-page") {
        start_producer(CLEAR, true);
        start_video(app, clip);
    }
    if (scenario == "present") {
        start_producer();
        support::when(
            "the presenter to start", [] { return render::wayland_present::ACTIVE.load(); },
            place_video, kWaitLimit);
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    return base::guarded_main(argc, argv, [&]() -> int {
        const std::string scenario = argc > 1 ? argv[1] : "";
        const std::string clip = argc > 2 ? argv[2] : "";
        framework::Config config;
        config.product_name = "surface-probe";
        config.identifier = "dev.mirn.test";
        auto app = framework::Builder()
                       .setup([scenario, clip](const framework::AppHandle& app) {
                           return setup(app, scenario, clip);
                       })
                       .build(framework::Context(std::move(config), framework::Assets()));
        if (!app) base::panic("the probe app failed to build: " + app.error());
        app->run([](const framework::AppHandle&, const framework::RunEvent&) {});
    });
}
