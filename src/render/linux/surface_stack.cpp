#include "render/linux/surface_stack.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/immortal.h"
#include "base/io.h"
#include "base/panic.h"
#include "framework/main_thread.h"
#include "render/gdk_display/gdk_display.h"
#include "render/gl/compositor.h"
#include "render/gl_api/gl.h"
#include "render/layers/layers.h"
#include "render/linux/frame_pace.h"
#include "render/linux/paint_report.h"
#include "render/linux/soft_compose.h"
#include "render/linux/soft_output.h"
#include "render/linux/video.h"
#include "render/linux/video_path.h"
#include "render/linux/x11_output.h"
#include "render/loaders/loaders.h"
#include "render/page_frames/frame_store.h"
#include "render/wayland_present/wayland_present.h"

namespace render::linux {

std::atomic<bool> TEST_LAYER{false};
std::atomic<std::uint64_t> TICKS{0};

namespace {

namespace present = render::wayland_present;
namespace frames = page_frames;
using Clock = std::chrono::steady_clock;

constexpr base::Switch TRACE_LAYOUT{"MIRN_DESKTOP_TRACE_LAYOUT"};
// What the framework's getters give for a window that is gone.
constexpr char WINDOW_GONE[] = "the window is gone";

void require_main(const char* what) {
    if (!base::is_main_thread()) base::panic(std::string(what) + " used off the main thread");
}

// Main-thread state. Never destroyed: the compositor's GL objects go with their context, and
// nothing may run GL at exit without it current. The widgets are forgotten when the area goes.
std::optional<Surfaces>& widgets() {
    require_main("the surface stack");
    static base::Immortal<std::optional<Surfaces>> WIDGETS;
    return WIDGETS.get();
}
std::optional<gl::Compositor>& compositor() {
    static base::Immortal<std::optional<gl::Compositor>> COMPOSITOR;
    return COMPOSITOR.get();
}
// The child window the frames go to under X11, once made for the realized area; none while GTK
// presents them.
struct Output {
    std::unique_ptr<X11Output> window;
    bool tried = false;
};
Output& output() {
    static base::Immortal<Output> OUTPUT;
    return OUTPUT.get();
}
// The CPU path's child window and what composes its frames, once made for the realized area.
struct Soft {
    std::unique_ptr<SoftOutput> window;
    SoftCompositor compositor;
    bool tried = false;
    bool exposed = false;  // an expose not drawn yet
};
Soft& soft() {
    static base::Immortal<Soft> SOFT;
    return SOFT.get();
}
PaintReport& report() {
    static base::Immortal<PaintReport> REPORT;
    return REPORT.get();
}

// glGetIntegerv, looked up once; null when GL does not have it.
PFNGLGETINTEGERVPROC gl_get_integerv() {
    static const auto RESOLVED = reinterpret_cast<PFNGLGETINTEGERVPROC>(gl_symbol("glGetIntegerv"));
    return RESOLVED;
}

// One rectangle over the whole toplevel, so the compositor of the desktop skips what is below.
void set_opaque_region(GtkWidget* toplevel) {
    GdkWindow* window = gtk_widget_get_window(toplevel);
    if (!window) return;
    const cairo_rectangle_int_t all{0, 0, std::max(1, gtk_widget_get_allocated_width(toplevel)),
                                    std::max(1, gtk_widget_get_allocated_height(toplevel))};
    cairo_region_t* region = cairo_region_create_rectangle(&all);
    gdk_window_set_opaque_region(window, region);
    cairo_region_destroy(region);
}

void on_toplevel_allocate(GtkWidget* toplevel, GdkRectangle*, gpointer) noexcept {
    framework::guard_main([toplevel] { set_opaque_region(toplevel); });
}

gboolean on_toplevel_scroll(GtkWidget*, GdkEventScroll* event, gpointer) noexcept {
    framework::guard_main(
        [event] { base::log_line(scroll_line(event->direction, event->delta_x, event->delta_y)); });
    return FALSE;
}

void on_geometry(GtkGLArea* area) {
    push_view_state(area);
    present::note_geometry(area);
    if (const auto& window = output().window) window->place(area);
    if (const auto& window = soft().window) window->place(area);
}

void on_box_allocate(GtkWidget*, GdkRectangle*, gpointer area) noexcept {
    framework::guard_main([area] { on_geometry(static_cast<GtkGLArea*>(area)); });
}

void on_scale_factor(GObject* area, GParamSpec*, gpointer) noexcept {
    framework::guard_main([area] { on_geometry(GTK_GL_AREA(area)); });
}

// One frame into `target` (`width` × `height` device pixels): the video, then the page layers
// over it. libmpv renders straight into the target when the video fills it, so the video costs
// one pass of libmpv's own, as in a player's own window.
void compose(unsigned target, std::int32_t width, std::int32_t height, std::int32_t scale,
             Clock::time_point start) {
    std::optional<gl::Compositor>& slot = compositor();
    if (!slot) {
        auto made = gl::Compositor::create(egl::gdk_egl_display);
        if (!made) {
            base::log_line("[render] the compositor could not start: ", made.error());
            return;
        }
        slot.emplace(std::move(*made));
    }
    gl::Compositor& c = *slot;
    const gl::Gl& api = c.gl();

    std::optional<gl::Rect> video;
    if (!present::VIDEO_ACTIVE.load()) video = video_rect(width, height, scale);
    const bool fills = video && mpv_attached() && video->x == 0 && video->y == 0 &&
                       video->width == width && video->height == height;
    if (fills) {
        render_mpv_into(target, width, height);
        api.BindFramebuffer(GL_FRAMEBUFFER, target);
        api.Viewport(0, 0, width, height);
    } else {
        if (video) {
            if (auto fbo = c.mpv_target(video->width, video->height)) {
                render_mpv_into(*fbo, video->width, video->height);
            }
        }
        api.BindFramebuffer(GL_FRAMEBUFFER, target);
        api.Viewport(0, 0, width, height);
        if (TEST_LAYER.load()) {
            api.ClearColor(1.0f, 0.0f, 1.0f, 1.0f);
        } else {
            api.ClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        }
        api.Clear(GL_COLOR_BUFFER_BIT);
        // Drawn also when libmpv could not render: the texture keeps its last frame.
        if (video) c.draw_video(*video, width, height);
    }
    // The presenter draws the page on its own subsurface.
    if (present::ACTIVE.load()) return;

    const LayerUpload upload = draw_cef_layers(c, width, height, scale);
    frames::store().uploaded_bytes.fetch_add(upload.bytes);
    if (auto line = report().composite(Clock::now(), start, upload.upload_time, frames::take_counts,
                                       TICKS)) {
        base::log_line(*line);
    }
}

// The GLArea's redraw, which GTK then copies into the window.
void draw_cef(GtkGLArea* area) {
    const Clock::time_point start = Clock::now();
    const DeviceSize size = device_size(area);
    gtk_gl_area_attach_buffers(area);
    GLint target = 0;
    if (auto get = gl_get_integerv()) get(GL_DRAW_FRAMEBUFFER_BINDING, &target);
    compose(static_cast<unsigned>(std::max(target, 0)), size.width, size.height, size.scale, start);
}

// The child window for a realized, mapped area, made on first use; none under Wayland, when it
// is switched off or refused.
X11Output* x11_output_for(GtkGLArea* area) {
    Output& out = output();
    if (out.window || out.tried) return out.window.get();
    GtkWidget* widget = GTK_WIDGET(area);
    if (!gtk_widget_get_realized(widget) || !gtk_widget_get_mapped(widget)) return nullptr;
    out.tried = true;
    gtk_gl_area_make_current(area);
    if (gtk_gl_area_get_error(area)) return nullptr;
    out.window = X11Output::create(area);
    return out.window.get();
}

// A frame drawn into the child window and shown there. A window that cannot take the context
// is given up, and GTK presents from then on.
void draw_x11(GtkGLArea* area, X11Output& window) {
    const Clock::time_point start = Clock::now();
    gtk_gl_area_make_current(area);
    if (gtk_gl_area_get_error(area)) return;
    if (!window.begin()) {
        base::log_line("[render] the X child window refused the GL context; GTK presents");
        output().window.reset();
        gtk_gl_area_queue_render(area);
        return;
    }
    const DeviceSize size = device_size(area);
    compose(0, size.width, size.height, size.scale, start);
    window.present();
}

// The CPU path's child window for a realized, mapped area, made on first use; none before, and
// none for good when it is refused.
SoftOutput* soft_output_for(GtkGLArea* area) {
    Soft& s = soft();
    if (s.window || s.tried) return s.window.get();
    GtkWidget* widget = GTK_WIDGET(area);
    if (!gtk_widget_get_realized(widget) || !gtk_widget_get_mapped(widget)) return nullptr;
    s.tried = true;
    s.window = SoftOutput::create(area);
    if (!s.window) {
        base::log_line(
            "[render] the X child window of the CPU path could not be made; the window "
            "stays empty");
    }
    return s.window.get();
}

// A frame composed on the CPU into the child window's image, and the part that changed sent.
void draw_soft(GtkGLArea* area, Soft& s, bool page, bool video, bool exposed) {
    const Clock::time_point start = Clock::now();
    const DeviceSize size = device_size(area);
    SoftImage image = s.window->image(size.width, size.height);
    if (!image.pixels) {
        static bool told = false;
        if (!std::exchange(told, true)) {
            base::log_line("[render] the CPU path has no window image of ",
                           std::to_string(size.width), "x", std::to_string(size.height),
                           "; nothing is drawn");
        }
        return;
    }
    SoftCompositor::Frame frame;
    frame.scale = size.scale;
    frame.background = TEST_LAYER.load() ? 0xffff00ffu : 0xff000000u;
    if (mpv_attached()) frame.video = video_rect(size.width, size.height, size.scale);
    // A redraw asked for anything else keeps the video image libmpv drew last.
    frame.video_changed = video && mpv_frame_due();
    frame.page_changed = page;
    frame.redraw_all = exposed;
    const std::optional<gl::Rect> changed =
        s.compositor.compose(image, frame, render_mpv_software, frames::store());
    if (!changed) return;
    const Clock::duration blend = Clock::now() - start;
    s.window->put(*changed);
    frames::store().uploaded_bytes.fetch_add(s.compositor.blended_bytes());
    if (auto line = report().composite(Clock::now(), start, blend, frames::take_counts, TICKS)) {
        base::log_line(*line);
    }
}

// True when this tick leaves a due redraw to the next one, so that the shell's jobs, queued
// behind redraws, run first: at most every other tick, so neither starves the other.
// `exposed` marks the video as due.
bool yield_to_shell(bool exposed) {
    static bool yielded = false;
    if (exposed) DIRTY.store(true);
    const bool due = DIRTY.load() || frames::store().dirty.load();
    if (!yielded && due && framework::shell_jobs_waiting()) {
        yielded = true;
        return true;
    }
    yielded = false;
    return false;
}

// The CPU path's tick: as the GL path's, and a frame whose image the X server has not read yet
// leaves the changes for a later tick.
void tick_soft(GtkGLArea* area) {
    SoftOutput* window = soft_output_for(area);
    if (!window || window->busy()) return;
    Soft& s = soft();
    s.exposed = window->take_exposed() || s.exposed;
    if (yield_to_shell(s.exposed)) return;
    if (!DIRTY.load() && !s.exposed && video_pace().hold_until(Clock::now())) return;
    const bool page = frames::store().dirty.exchange(false);
    const bool video = DIRTY.exchange(false);
    if (!page && !video && !s.exposed) return;
    draw_soft(area, s, page, video, std::exchange(s.exposed, false));
}

// One GTK frame-clock tick: redraws only what changed.
void tick(GtkGLArea* area) {
    TICKS.fetch_add(1, std::memory_order_relaxed);
    if (present::ensure(area)) {
        if (!present::VIDEO_ACTIVE.load() && DIRTY.exchange(false)) gtk_gl_area_queue_render(area);
        present::tick();
        return;
    }
    browser_ops().tick_begin_frame();
    if (cpu_video()) {
        tick_soft(area);
        return;
    }
    X11Output* window = x11_output_for(area);
    if (yield_to_shell(window && window->take_exposed())) return;
    // A page change waits for the video's next frame while it plays: one composite for both.
    if (!DIRTY.load() && video_pace().hold_until(Clock::now())) return;
    // Both swapped, always: a change landing after the swap asks again at the next tick.
    const bool page = frames::store().dirty.exchange(false);
    const bool video = DIRTY.exchange(false);
    if (!page && !video) return;
    if (window) {
        draw_x11(area, *window);
    } else {
        gtk_gl_area_queue_render(area);
    }
}

gboolean on_tick(GtkWidget* area, GdkFrameClock*, gpointer) noexcept {
    framework::guard_main([area] { tick(GTK_GL_AREA(area)); });
    return G_SOURCE_CONTINUE;
}

gboolean on_render(GtkGLArea* area, GdkGLContext*, gpointer) noexcept {
    framework::guard_main([area] { draw_cef(area); });
    return TRUE;
}

GdkGLContext* on_create_context(GtkGLArea* area, gpointer) noexcept {
    g_signal_stop_emission_by_name(area, "create-context");
    GError* error = g_error_new_literal(GDK_GL_ERROR, GDK_GL_ERROR_NOT_AVAILABLE,
                                        "the video and the page are composed on the CPU");
    gtk_gl_area_set_error(area, error);
    g_error_free(error);
    return nullptr;
}

// While the child window shows the frames, GTK neither redraws the area nor copies it.
gboolean on_area_draw(GtkWidget*, cairo_t*, gpointer) noexcept {
    return output().window || soft().window || cpu_video() ? TRUE : FALSE;
}

// Before GTK's own unrealize, which destroys the area's GL context.
void on_unrealize(GtkWidget* area, gpointer) noexcept {
    framework::guard_main([area] {
        output() = Output{};
        soft() = Soft{};
        release_on_unrealize(GTK_GL_AREA(area));
    });
}

// The window went: nothing may use the area from now on, nor build another stack.
std::atomic<bool> GONE{false};

void on_area_destroy(GtkWidget*, gpointer) noexcept {
    framework::guard_main([] {
        GONE.store(true);
        widgets().reset();
    });
}

// `value` with at least one fractional digit: 0 as "0.0", -1 as "-1.0", 0.25 as "0.25".
std::string fractional(double value) {
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    if (ec != std::errc()) return "?";
    std::string out(text, end);
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    return out;
}

}  // namespace

std::string scroll_line(int direction, double delta_x, double delta_y) {
    std::string_view name = "Smooth";
    switch (direction) {
        case GDK_SCROLL_UP:
            name = "Up";
            break;
        case GDK_SCROLL_DOWN:
            name = "Down";
            break;
        case GDK_SCROLL_LEFT:
            name = "Left";
            break;
        case GDK_SCROLL_RIGHT:
            name = "Right";
            break;
        default:
            break;
    }
    return "[scroll] toplevel saw " + std::string(name) + " delta (" + fractional(delta_x) + ", " +
           fractional(delta_y) + ")";
}

void queue_redraw(GtkGLArea* area) {
    if (output().window || cpu_video()) {
        DIRTY.store(true);  // the next tick draws into the child window
    } else {
        gtk_gl_area_queue_render(area);
    }
}

const std::optional<Surfaces>& built_surfaces() {
    return widgets();
}

base::Result<void> build_surfaces(const framework::Window& window) {
    std::optional<Surfaces>& built = widgets();
    if (built) return {};
    if (GONE.load()) return base::err(std::string("the window's surface is gone: ") + WINDOW_GONE);
    (void)video_path();  // decided, and said, once per run
    GtkBox* box = window.default_vbox();
    if (!box) return base::err(std::string("the window has no gtk container: ") + WINDOW_GONE);

    // The framework's webview stays in the window, never seen: the browser engine shows the page.
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* item = children; item; item = item->next) {
        GtkWidget* child = GTK_WIDGET(item->data);
        if (std::string_view(G_OBJECT_TYPE_NAME(child)) != "WebKitWebView") continue;
        gtk_widget_set_size_request(child, 1, 1);
        gtk_widget_set_no_show_all(child, TRUE);
        gtk_widget_hide(child);
        break;
    }
    g_list_free(children);

    GtkWidget* area_widget = gtk_gl_area_new();
    GtkGLArea* area = GTK_GL_AREA(area_widget);
    // On the CPU path the area never draws: it makes no GL context, whose software rasteriser
    // would hold its threads and buffers for nothing.
    if (cpu_video())
        g_signal_connect(area, "create-context", G_CALLBACK(on_create_context), nullptr);
    gtk_gl_area_set_required_version(area, 3, 3);
    // Redraws are queued by the frame tick, the test layer and the video path only.
    gtk_gl_area_set_auto_render(area, FALSE);
    gtk_gl_area_set_has_alpha(area, FALSE);
    gtk_gl_area_set_has_depth_buffer(area, FALSE);
    gtk_gl_area_set_has_stencil_buffer(area, FALSE);
    gtk_widget_set_hexpand(area_widget, TRUE);
    gtk_widget_set_vexpand(area_widget, TRUE);

    GtkWidget* event_box = gtk_event_box_new();
    gtk_event_box_set_above_child(GTK_EVENT_BOX(event_box), TRUE);
    gtk_widget_set_can_focus(event_box, TRUE);
    gtk_widget_set_hexpand(event_box, TRUE);
    gtk_widget_set_vexpand(event_box, TRUE);
    gtk_container_add(GTK_CONTAINER(event_box), area_widget);
    gtk_box_pack_start(box, event_box, TRUE, TRUE, 0);
    gtk_widget_show_all(event_box);

    g_signal_connect(area, "render", G_CALLBACK(on_render), nullptr);
    g_signal_connect(area, "draw", G_CALLBACK(on_area_draw), nullptr);
    g_signal_connect(area, "unrealize", G_CALLBACK(on_unrealize), nullptr);
    g_signal_connect(area, "destroy", G_CALLBACK(on_area_destroy), nullptr);
    gtk_widget_add_tick_callback(area_widget, on_tick, nullptr, nullptr);
    g_signal_connect(event_box, "size-allocate", G_CALLBACK(on_box_allocate), area);
    g_signal_connect(area, "notify::scale-factor", G_CALLBACK(on_scale_factor), nullptr);

    GtkWindow* toplevel = window.gtk_window();
    if (!toplevel) return base::err(std::string("the window has no gtk toplevel: ") + WINDOW_GONE);
    browser_ops().connect_input(event_box, toplevel);
    built = Surfaces{area, event_box};
    return {};
}

base::Result<void> make_window_opaque(const framework::Window& window) {
    return framework::call_main(
        framework::Late::Run, "opaque window", [window]() -> base::Result<void> {
            GtkWindow* toplevel = window.gtk_window();
            if (!toplevel) {
                return base::err(std::string("the window has no gtk toplevel: ") + WINDOW_GONE);
            }
            GtkWidget* top = GTK_WIDGET(toplevel);
            set_opaque_region(top);
            if (TRACE_LAYOUT.present()) {
                gtk_widget_add_events(top, GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
                g_signal_connect(top, "scroll-event", G_CALLBACK(on_toplevel_scroll), nullptr);
            }
            g_signal_connect(top, "size-allocate", G_CALLBACK(on_toplevel_allocate), nullptr);
            return build_surfaces(window);
        });
}

base::Result<void> install_test_layer(const framework::Window& window) {
    return framework::call_main(
        framework::Late::Run, "test layer", [window]() -> base::Result<void> {
            if (auto built = build_surfaces(window); !built) return built;
            TEST_LAYER.store(true);
            return with_surfaces([](const Surfaces& s) { queue_redraw(s.area); });
        });
}

base::Result<ViewGeometry> cef_view_state(const framework::Window& window) {
    return framework::call_main(
        framework::Late::Run, "view state", [window]() -> base::Result<ViewGeometry> {
            if (auto built = build_surfaces(window); !built) return std::move(built).take_error();
            return with_surfaces([](const Surfaces& s) { return view_state_of(s.area); });
        });
}

DeviceSize device_size(GtkGLArea* area) {
    GtkWidget* widget = GTK_WIDGET(area);
    const std::int32_t scale = std::max(1, gtk_widget_get_scale_factor(widget));
    return {scale, std::max(1, gtk_widget_get_allocated_width(widget) * scale),
            std::max(1, gtk_widget_get_allocated_height(widget) * scale)};
}

ViewGeometry view_state_of(GtkGLArea* area) {
    GtkWidget* widget = GTK_WIDGET(area);
    ViewGeometry view;
    view.width = std::max(1, gtk_widget_get_allocated_width(widget));
    view.height = std::max(1, gtk_widget_get_allocated_height(widget));
    view.scale = static_cast<float>(std::max(1, gtk_widget_get_scale_factor(widget)));
    if (GdkWindow* window = gtk_widget_get_window(widget)) {
        gint x = 0, y = 0;
        gdk_window_get_origin(window, &x, &y);
        GtkAllocation allocation;
        gtk_widget_get_allocation(widget, &allocation);
        view.screen_x = x + allocation.x;
        view.screen_y = y + allocation.y;
    }
    return view;
}

std::int32_t refresh_hz(std::int32_t millihertz) {
    return static_cast<std::int32_t>((static_cast<std::int64_t>(millihertz) + 500) / 1000);
}

void push_view_state(GtkGLArea* area) {
    browser_ops().note_view(view_state_of(area));
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(area));
    if (!window) return;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(window), window);
    // A monitor that does not know its rate (Xvfb) reports 0, which the host raises.
    if (monitor) browser_ops().note_refresh_rate(refresh_hz(gdk_monitor_get_refresh_rate(monitor)));
}

}  // namespace render::linux
