// Off-screen page rendering: an animated 1440 × 900 page through the engine layer into the frame
// store, beside the same page in a bare WebKitWebView in a GtkOffscreenWindow with the layer's
// configuration (hardware acceleration ALWAYS in the view's settings, the window drawn into an
// image surface of ours, the damage of each draw copied out). The ratio of the two is the layer's
// overhead; the bare view copies what GDK reports damaged, which with WebKit's compositing is the
// whole frame, where the layer compares and delivers the changed tiles only.
//
// Each case loads the page, lets it run for 2 s, then measures for `seconds` (the argument):
//   fps               frames delivered per second (paints into the store; damage events bare)
//   cpu_ms_per_frame  this process's CPU time (every thread: GTK, WebKit's UI side, the engine's
//                     UI thread, the consumer) per frame
//   web_ms_per_frame  the web process's CPU time per frame (rendering the page; the same work in
//                     both cases)
//   dirty             the part of the frame the delivered rectangles cover, on average
// The frame store's consumer stands in for the compositor: on each 60 Hz tick it takes what is
// pending, as an upload would.
//
// Needs a display (Xvfb will do) and WebKit's sandbox switch as root in a container; see README.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "render/page_frames/frame_store.h"

namespace {

using namespace std::chrono_literals;
using render::page_frames::DirtyRect;

// Both cases render at this size, and report() divides by the product, 1,296,000 pixels, so one
// delivered rectangle of 1440 x 90 counts as 0.1 of a frame.
constexpr int kWidth = 1440;
constexpr int kHeight = 900;

// Two 300 px boxes slide 1000 px each way, so their right edges stop at 1300 and neither leaves
// the view. Together they cover at most 180,000 pixels, about 0.14 of the page; the rest stays
// still, which lets a tile comparison show up in `dirty`. The periods of 2 s and 3 s keep the
// boxes from moving in step.
const char kPage[] =
    "<!doctype html><html><head><style>"
    "html,body{margin:0;background:#203040;font:16px sans-serif;color:#ddd}"
    ".b{position:absolute;width:300px;height:300px;border-radius:40px;"
    "background:linear-gradient(#f80,#08f)}"
    "@keyframes m{from{transform:translateX(0)}to{transform:translateX(1000px)}}"
    "#a{top:100px;animation:m 2s linear infinite alternate}"
    "#c{top:500px;animation:m 3s linear infinite alternate}"
    "</style></head><body><p>Page text that stays where it is.</p>"
    "<div class=b id=a></div><div class=b id=c></div></body></html>";

std::string page_url() {
    // The style sheet's colours and selectors contain '#', which would start a fragment and cut
    // the page short if it went into the URL unescaped. The escaped copy is GLib's allocation,
    // hence the g_free.
    char* escaped = g_uri_escape_string(kPage, nullptr, TRUE);
    std::string url = std::string("data:text/html;charset=utf-8,") + escaped;
    g_free(escaped);
    return url;
}

// Runs the default main context on the calling thread for at least `time`. The deadline is checked
// only between drains, so a long callback makes it overrun.
void pump_for(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        // Without the sleep this loop would spin, and its CPU time would land in what
        // process_cpu_seconds() reports.
        std::this_thread::sleep_for(1ms);
    }
}

// User plus system time of all threads since the process started, child processes not included.
// Only the difference between two calls means anything for a measurement.
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto s = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// CPU seconds of this process's web processes (children named WebKitWebProcess).
double web_cpu_seconds() {
    // A running total like process_cpu_seconds(), so callers subtract two samples.
    double total = 0;
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
        int pid = std::atoi(entry->d_name);
        // Entries that aren't processes, such as "self" or "meminfo", turn into 0 here and are
        // passed over.
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The name stands in parentheses and may itself hold spaces or parentheses, so it runs
        // from the first '(' to the last ')'; splitting the whole line at spaces could shift the
        // fields.
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        // The kernel cuts the name to 15 characters, so the 16 of WebKitWebProcess arrive without
        // the final "s".
        if (line.compare(open + 1, 15, "WebKitWebProces") != 0) continue;
        // After the name: state ppid ... utime (14th field) stime (15th).
        std::vector<std::string> fields;
        // Skipping ") " makes fields[0] the third field of the line, so field n sits at index n -
        // 3: the parent pid (4) at 1, utime (14) at 11 and stime (15) at 12.
        std::string rest = line.substr(close + 2), field;
        for (char c : rest) {
            if (c == ' ') {
                // A field is stored when the space after it is met, so the line's last one is
                // dropped; nothing past index 12 is read.
                fields.push_back(field);
                field.clear();
            } else {
                field += c;
            }
        }
        if (fields.size() < 13 || std::atoi(fields[1].c_str()) != getpid()) continue;
        // Both values are in clock ticks: at 100 ticks a second, 200 + 50 ticks add 2.5 s.
        total += (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) /
                 double(sysconf(_SC_CLK_TCK));
    }
    closedir(proc);
    return total;
}

struct Counters {
    double frames = 0;
    double dirty_area = 0;  // pixels of the delivered rectangles, summed
};

// Turns the totals of one measured stretch into per-frame figures. For example, 300 frames in 5 s
// with 1.5 s of CPU give 60 fps and 5 ms per frame.
void report(benchmark::State& state, const Counters& c, double seconds, double cpu, double web) {
    state.SetIterationTime(seconds);
    // Keeps the divisions defined when no frame came: fps still reports 0, while the per-frame
    // figures then show the whole stretch's CPU time.
    const double frames = std::max(c.frames, 1.0);
    state.counters["fps"] = c.frames / seconds;
    state.counters["cpu_ms_per_frame"] = cpu * 1000 / frames;
    state.counters["web_ms_per_frame"] = web * 1000 / frames;
    state.counters["dirty"] = c.dirty_area / frames / (double(kWidth) * kHeight);
}

// ---- Through the engine layer ------------------------------------------------------------

template <class T>
T* counted() {
    // The table must stay the first member, and the base the first member of T: the callbacks get
    // a pointer to the base and cast it back to the Table to reach the count. A callback that
    // isn't filled in stays null. The caller starts with one reference.
    struct Table {
        T table{};
        std::atomic<int> refs{1};
    };
    auto* t = new Table;
    auto* base = reinterpret_cast<cef_base_ref_counted_t*>(&t->table);
    // The size is that of the whole T, not of the base structure it is written through.
    base->size = sizeof(T);
    base->add_ref = [](cef_base_ref_counted_t* b) { reinterpret_cast<Table*>(b)->refs++; };
    base->release = [](cef_base_ref_counted_t* b) -> int {
        auto* self = reinterpret_cast<Table*>(b);
        // The decision uses the decrement's own result, so when two threads release at once just
        // one of them sees zero and deletes.
        if (--self->refs) return 0;
        delete self;
        return 1;
    };
    base->has_one_ref = [](cef_base_ref_counted_t* b) -> int {
        return reinterpret_cast<Table*>(b)->refs == 1;
    };
    base->has_at_least_one_ref = [](cef_base_ref_counted_t* b) -> int {
        return reinterpret_cast<Table*>(b)->refs >= 1;
    };
    return &t->table;
}

template <class T>
void release(T* table) {
    auto* base = reinterpret_cast<cef_base_ref_counted_t*>(table);
    base->release(base);
}

// These carry state from the engine's callbacks, which run on its own UI thread, to run_layer() on
// the main thread, hence the atomics. g_browser holds a counted reference, not just a pointer.
std::atomic<cef_browser_t*> g_browser{nullptr};
std::atomic<bool> g_closed{false};
std::atomic<double> g_dirty_area{0};

cef_client_t* make_client() {
    auto* client = counted<cef_client_t>();
    // Each call builds a new handler and hands its single reference to the caller; the client
    // keeps none.
    client->get_render_handler = [](cef_client_t*) {
        auto* h = counted<cef_render_handler_t>();
        h->get_view_rect = [](cef_render_handler_t*, cef_browser_t* b, cef_rect_t* r) {
            *r = {0, 0, kWidth, kHeight};
            // Object arguments arrive with a reference that the callback owns, so each callback
            // here must release the browser or keep it on purpose.
            release(b);
        };
        h->on_paint = [](cef_render_handler_t*, cef_browser_t* b, cef_paint_element_type_t type,
                         size_t count, const cef_rect_t* rects, const void* buffer, int w, int h) {
            std::vector<DirtyRect> dirty;
            double area = 0;
            for (size_t i = 0; i < count; ++i) {
                dirty.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
                area += double(rects[i].width) * rects[i].height;
            }
            // Summed from the engine's own rectangles, before the store sees the paint.
            g_dirty_area.store(g_dirty_area.load() + area);
            render::page_frames::store_paint(render::page_frames::store(),
                                             render::page_frames::slot_for(type), buffer, w, h,
                                             dirty);
            release(b);
        };
        return h;
    };
    client->get_life_span_handler = [](cef_client_t*) {
        auto* h = counted<cef_life_span_handler_t>();
        h->on_after_created = [](cef_life_span_handler_t*, cef_browser_t* b) {
            // The reference is kept instead of released; run_layer() takes it back out and
            // releases it once it has asked for the close.
            g_browser.store(b);
        };
        h->do_close = [](cef_life_span_handler_t*, cef_browser_t* b) -> int {
            release(b);
            // Zero lets the close go ahead by the default path, which ends in on_before_close.
            return 0;
        };
        h->on_before_close = [](cef_life_span_handler_t*, cef_browser_t* b) {
            release(b);
            // Set last, since run_layer() stops waiting as soon as it sees it.
            g_closed.store(true);
        };
        return h;
    };
    return client;
}

cef_browser_host_t* host_of(cef_browser_t* browser) {
    // The host comes back with a reference of its own, which the caller has to release.
    return browser->get_host(browser);
}

// The compositor's side: takes what is pending, as its upload would, once per frame tick.
struct Consumer {
    // Kept from tick to tick, because a partial frame refreshes only its rectangles and relies on
    // the rest being there already.
    std::vector<std::uint8_t> texture;
    void tick() {
        auto& store = render::page_frames::store();
        // The flag is cleared before the frame is read, so a paint that raises it during the copy
        // is picked up on the next tick.
        if (!store.dirty.exchange(false)) return;
        if (auto frame = store.frames[0].lock()) {
            texture.resize(frame->pixels.size());
            if (frame->full) {
                std::memcpy(texture.data(), frame->pixels.data(), frame->pixels.size());
            } else {
                // Rows are packed at 4 bytes a pixel: at width 1440 a rectangle at x 10, y 100
                // starts at byte 100 * 5760 + 40 = 576,040.
                const std::size_t row = std::size_t(frame->width) * 4;
                for (const DirtyRect& r : frame->rects)
                    for (int y = r.y; y < r.y + r.height; ++y)
                        std::memcpy(texture.data() + y * row + r.x * 4,
                                    frame->pixels.data() + y * row + r.x * 4,
                                    std::size_t(r.width) * 4);
            }
            // Marks the frame as taken; otherwise the next tick would copy the same areas again.
            frame->full = false;
            frame->rects.clear();
        }
    }
};

void run_layer(benchmark::State& state, bool begin_frames) {
    const auto seconds = std::chrono::seconds(state.range(0));
    for (auto _ : state) {
        // The globals outlive an iteration, so a closed flag left from the previous browser would
        // end the wait below at once.
        g_browser.store(nullptr);
        g_closed.store(false);
        cef_client_t* client = make_client();
        cef_window_info_t window{};
        window.size = sizeof window;
        window.windowless_rendering_enabled = 1;
        window.external_begin_frame_enabled = begin_frames ? 1 : 0;
        window.bounds = {0, 0, kWidth, kHeight};
        cef_browser_settings_t settings{};
        settings.size = sizeof settings;
        settings.windowless_frame_rate = 60;
        std::string url = page_url();
        cef_string_t address{};
        cef_string_utf8_to_utf16(url.data(), url.size(), &address);
        // Success means only that creation was accepted; the browser itself arrives later through
        // on_after_created.
        if (!cef_browser_host_create_browser(&window, client, &address, &settings, nullptr,
                                             nullptr)) {
            state.SkipWithError("the engine refused the browser");
            return;
        }
        cef_string_utf16_clear(&address);
        Consumer consumer;
        // The window's frame tick: begin-frames when they drive the page, then the consumer.
        struct Tick {
            Consumer* consumer;
            bool begin_frames;
        } tick{&consumer, begin_frames};
        // Fires only while pump_for() runs the main context. It holds a pointer to `tick` on this
        // stack frame, so it has to be removed before the iteration ends.
        guint timer = g_timeout_add(
            16,
            [](gpointer data) -> gboolean {
                auto* t = static_cast<Tick*>(data);
                // Null until the browser has been created; ticks before that only run the
                // consumer.
                if (cef_browser_t* b = g_browser.load(); b && t->begin_frames) {
                    cef_browser_host_t* h = host_of(b);
                    if (h) {
                        h->send_external_begin_frame(h);
                        release(h);
                    }
                }
                t->consumer->tick();
                return G_SOURCE_CONTINUE;
            },
            &tick);
        pump_for(2s);
        auto& store = render::page_frames::store();
        // Zeroes the count, so that frames from loading and warming up stay out of the
        // measurement; the dirty area is reset for the same reason.
        const std::uint64_t frames_before = store.frames_delivered.exchange(0);
        (void)frames_before;
        g_dirty_area.store(0);
        const double cpu = process_cpu_seconds();
        const double web = web_cpu_seconds();
        pump_for(seconds);
        Counters c;
        // Frames, area and CPU are read before the timer goes and the browser closes, which keeps
        // the teardown out of the figures.
        c.frames = double(store.frames_delivered.exchange(0));
        c.dirty_area = g_dirty_area.load();
        const double cpu_used = process_cpu_seconds() - cpu;
        const double web_used = web_cpu_seconds() - web;
        g_source_remove(timer);
        report(state, c, double(seconds.count()), cpu_used, web_used);
        // The exchange takes over the reference that on_after_created stored, so it is released
        // exactly once.
        if (cef_browser_t* b = g_browser.exchange(nullptr)) {
            cef_browser_host_t* h = host_of(b);
            if (h) {
                // The 1 forces the close, so the page's unload handlers can't hold it up.
                h->close_browser(h, 1);
                release(h);
            }
            release(b);
        }
        // The main context keeps running during the wait, and after 10 s the benchmark goes on
        // even if the close was never reported.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!g_closed.load() && std::chrono::steady_clock::now() < deadline) pump_for(10ms);
        pump_for(500ms);  // the page goes on the main thread
        release(client);
    }
}

void BM_EngineLayer(benchmark::State& state) {
    run_layer(state, false);
}
void BM_EngineLayerBeginFrames(benchmark::State& state) {
    run_layer(state, true);
}

// ---- A bare WebKitWebView ------------------------------------------------------------------

struct Bare {
    // A reference of our own to the surface GDK draws into, replaced whenever GDK asks for a new
    // one.
    cairo_surface_t* surface = nullptr;
    std::vector<std::uint8_t> frame;
    Counters counters;
    // Damage during the warm-up is copied as usual but not counted.
    bool counting = false;
};

// Answers GDK's request for the window's backing surface. The returned reference goes to GDK, and
// the second one lets bare_damage() read the pixels.
cairo_surface_t* bare_surface(GdkWindow* window, int width, int height, Bare* bare) {
    const int scale = std::max(1, gdk_window_get_scale_factor(window));
    cairo_surface_t* s =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
    cairo_surface_set_device_scale(s, scale, scale);
    if (bare->surface) cairo_surface_destroy(bare->surface);
    bare->surface = cairo_surface_reference(s);
    return s;
}

gboolean bare_damage(GtkWidget*, GdkEventExpose* event, Bare* bare) {
    if (!bare->surface) return FALSE;
    // Finishes pending drawing, which cairo requires before the pixels are read directly.
    cairo_surface_flush(bare->surface);
    const int w = cairo_image_surface_get_width(bare->surface);
    const int h = cairo_image_surface_get_height(bare->surface);
    const int stride = cairo_image_surface_get_stride(bare->surface);
    const std::uint8_t* data = cairo_image_surface_get_data(bare->surface);
    bare->frame.resize(std::size_t(w) * h * 4);
    double area = 0;
    for (int i = 0, n = cairo_region_num_rectangles(event->region); i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(event->region, i, &r);
        // Trims damage that reaches past the surface, so the copy stays in bounds: 100 pixels wide
        // from x 1400 becomes 40 on a 1440 surface.
        r.width = std::min(r.width, w - r.x);
        r.height = std::min(r.height, h - r.y);
        // Copied row by row because cairo's stride may be wider than the packed rows of `frame`.
        for (int y = r.y; y < r.y + r.height; ++y)
            std::memcpy(bare->frame.data() + std::size_t(y) * w * 4 + r.x * 4,
                        data + std::size_t(y) * stride + r.x * 4, std::size_t(r.width) * 4);
        area += double(r.width) * r.height;
    }
    if (bare->counting) {
        bare->counters.frames += 1;
        bare->counters.dirty_area += area;
    }
    return FALSE;
}

void BM_BareWebView(benchmark::State& state) {
    const auto seconds = std::chrono::seconds(state.range(0));
    for (auto _ : state) {
        // The signal handlers below hold its address, so the window has to be destroyed before it
        // goes out of scope.
        Bare bare;
        WebKitWebContext* context = webkit_web_context_new_ephemeral();
        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_hardware_acceleration_policy(
            settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                  "settings", settings, nullptr));
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
        GtkWidget* window = gtk_offscreen_window_new();
        gtk_widget_set_app_paintable(window, TRUE);
        // The GdkWindow exists only once the widget is realized, so "create-surface" can't be
        // connected earlier. The unary plus turns the lambda into the plain function pointer that
        // G_CALLBACK casts.
        g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* w, Bare* b) {
                             g_signal_connect(gtk_widget_get_window(w), "create-surface",
                                              G_CALLBACK(bare_surface), b);
                         }),
                         &bare);
        g_signal_connect(window, "damage-event", G_CALLBACK(bare_damage), &bare);
        // An offscreen window takes its size from its child, so this request sets the size of the
        // page.
        gtk_widget_set_size_request(GTK_WIDGET(view), kWidth, kHeight);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
        webkit_web_view_load_uri(view, page_url().c_str());
        pump_for(2s);
        const double cpu = process_cpu_seconds();
        const double web = web_cpu_seconds();
        bare.counting = true;
        pump_for(seconds);
        bare.counting = false;
        const double cpu_used = process_cpu_seconds() - cpu;
        const double web_used = web_cpu_seconds() - web;
        report(state, bare.counters, double(seconds.count()), cpu_used, web_used);
        gtk_widget_destroy(window);
        g_object_unref(settings);
        g_object_unref(context);
        // Drops the reference bare_surface() kept; the window's own went with the window.
        if (bare.surface) cairo_surface_destroy(bare.surface);
        pump_for(500ms);
    }
}

// The 5 is the measured seconds, not a repeat count. One iteration with manual time makes the
// library report just that stretch, without the load, warm-up and teardown around it.
BENCHMARK(BM_EngineLayer)->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_EngineLayerBeginFrames)
    ->Arg(5)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_BareWebView)->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "engine_render_bench needs a display\n");
        return 1;
    }
    // Selects the API version the structures are built for, so it comes before the other calls
    // into the engine.
    if (!cef_api_hash(CEF_API_VERSION, 0)) return 1;
    cef_settings_t settings{};
    settings.size = sizeof settings;
    settings.no_sandbox = 1;
    // The engine runs its UI on a thread of its own, leaving the main thread free to run GTK in
    // pump_for().
    settings.multi_threaded_message_loop = 1;
    settings.windowless_rendering_enabled = 1;
    // Keeps the benchmark's flags, still in argv at this point, from being read as engine
    // switches.
    settings.command_line_args_disabled = 1;
    cef_main_args_t args{argc, argv};
    if (!cef_initialize(&args, &settings, nullptr, nullptr)) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Comes after the last benchmark, since each layer case creates and closes its browser inside
    // its run.
    cef_shutdown();
    return 0;
}
