// The page subsurface: its start-up, draws, frame callbacks, wake-up source, geometry and stop.
//
// Threads: the main thread only; `state()` panics elsewhere. Frame callbacks come from GDK's
// dispatch of the default queue, the wake-up source from the default main context, both there.
// The host's paint callbacks mark the frame store dirty and write its notice from their own
// thread; the dirty flag is taken here, so a frame that arrives between the take and the draw is
// seen by the next trigger. Lock order: none; no lock is taken here (the store's calls take its
// own, each alone).

#include "render/wayland_present/wayland_present.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/immortal.h"
#include "base/io.h"
#include "base/panic.h"
#include "framework/main_thread.h"
#include "render/browser_ops/browser_ops.h"
#include "render/egl/egl.h"
#include "render/gl/compositor.h"
#include "render/gl_api/gl.h"
#include "render/layers/layers.h"
#include "render/libwayland/libwayland.h"
#include "render/loaders/gl_headers.h"
#include "render/page_frames/frame_store.h"
#include "render/subsurface/report.h"
#include "render/subsurface/subsurface.h"
#include "render/video_subsurface/video_subsurface.h"

// Last: GDK's Wayland header, with libwayland's protocol headers behind it.
#include <gdk/gdkwayland.h>

namespace render::wayland_present {

std::atomic<bool> GAVE_UP{false};
std::atomic<std::uint64_t> CALLBACKS{0};

namespace {

using Clock = std::chrono::steady_clock;
using linux::browser_ops;
namespace frames = page_frames;

constexpr std::string_view NOT_READY = "not ready";

// The page subsurface, drawn by a compositor of its own; not ready until its first frame is
// drawn and done.
struct Present : Subsurface {
    // Made with the page's context current; dropped with it current too (by `stop`).
    std::optional<gl::Compositor> compositor;
};

struct State {
    std::optional<Present> present;
    PageReport page_report;
    bool warned_current = false;
};

State& state() {
    if (!base::is_main_thread()) base::panic("the native presenter used off the main thread");
    static base::Immortal<State> STATE;
    return STATE.get();
}

std::atomic<void (*)()> g_on_started{nullptr};

bool tables_loaded() {
    return libwayland::api() && render::egl::api();
}

// "(a, b)".
std::string pair(std::int32_t a, std::int32_t b) {
    return "(" + std::to_string(a) + ", " + std::to_string(b) + ")";
}

// ---- Drawing ----

void report_page(Clock::time_point start) {
    State& s = state();
    if (auto line = s.page_report.composite(Clock::now(), start, frames::take_counts, CALLBACKS)) {
        base::log_line(*line);
    }
}

void on_frame(void*, wl_proxy* callback, std::uint32_t) noexcept;
constexpr CallbackListener CALLBACK_LISTENER{on_frame};

bool page_due() {
    const State& s = state();
    return s.present && s.present->ready && (s.present->missed || frames::store().dirty.load());
}

// The page layers onto `p`'s current surface, cleared to transparent, then the frame request
// and the swap that commits both.
void draw_page(Present& p) {
    const std::int32_t dw = p.device_width();
    const std::int32_t dh = p.device_height();
    const gl::Gl& api = p.compositor->gl();
    api.BindFramebuffer(GL_FRAMEBUFFER, 0);
    api.Viewport(0, 0, dw, dh);
    api.ClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    api.Clear(GL_COLOR_BUFFER_BIT);
    const linux::LayerUpload upload = linux::draw_cef_layers(*p.compositor, dw, dh, p.scale);
    frames::store().uploaded_bytes.fetch_add(upload.bytes);
    p.request_frame(CALLBACK_LISTENER);
    p.egl.swap();
}

void on_frame(void*, wl_proxy* callback, std::uint32_t) noexcept {
    framework::guard_main([callback] {
        CALLBACKS.fetch_add(1);
        State& s = state();
        if (libwayland::api()) {
            if (s.present && s.present->pending == callback) s.present->pending = nullptr;
            destroy_proxy(callback);
        }
        if (frames::store().dirty.load()) {
            draw_and_swap();
            return;
        }
        // Idle: the time until the next paint is neither a stall nor undriven.
        if (s.present) s.present->ready = true;
        s.page_report.forget_last();
        if (page_due()) draw_and_swap();
    });
}

// ---- The wake-up source ----

gboolean on_wakeup(gint fd, GIOCondition, gpointer) noexcept {
    framework::guard_main([fd] {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t got = read(fd, &count, sizeof count);
        if (page_due()) draw_and_swap();
        kick_video();
    });
    return G_SOURCE_CONTINUE;
}

// Once per process: the store's notice and its source stay for good.
void install_wakeup() {
    frames::Notice& notice = frames::store().notice;
    if (notice.fd() >= 0) return;
    const int fd = notice.open();
    if (fd < 0) {
        base::log_line("[present] eventfd failed; the idle trim falls back to the GTK tick");
        return;
    }
    g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, G_IO_IN, on_wakeup, nullptr, nullptr);
}

// ---- Start-up ----

struct Point {
    std::int32_t x = 0, y = 0;
};

// The widget's place in the toplevel's surface.
Point position_of(GtkWidget* widget, GdkWindow* toplevel) {
    GdkWindow* window = gtk_widget_get_window(widget);
    if (!window) return {};
    gint wx = 0, wy = 0, tx = 0, ty = 0;
    gdk_window_get_origin(window, &wx, &wy);
    gdk_window_get_origin(toplevel, &tx, &ty);
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    return {wx - tx + allocation.x, wy - ty + allocation.y};
}

// Where the page subsurface goes: the Wayland objects GDK has for the window, and the GLArea's
// place, size and scale.
struct Target {
    wl_display* display = nullptr;
    Parent parent;
    gl::Rect at;
    std::int32_t scale = 1;
};

base::Result<GdkDisplay*> gdk_wayland_display() {
    if (!libwayland::api()) return base::err("libwayland-client/libwayland-egl are not loadable");
    if (!render::egl::api()) return base::err("libEGL does not provide the entry points we need");
    GdkDisplay* gdk_display = gdk_display_get_default();
    if (!gdk_display) return base::err("no GDK display");
    if (std::string_view(G_OBJECT_TYPE_NAME(gdk_display)) != "GdkWaylandDisplay") {
        return base::err("the GDK backend is not Wayland");
    }
    return gdk_display;
}

// The toplevel's GdkWindow, once the toplevel is realised and mapped.
base::Result<GdkWindow*> mapped_toplevel(GtkWidget* widget) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    if (!toplevel || !GTK_IS_WINDOW(toplevel)) {
        return base::err("not ready: the widget has no toplevel yet");
    }
    GdkWindow* top_window = gtk_widget_get_window(toplevel);
    if (!top_window) return base::err("not ready: the toplevel is not realised");
    if (!gtk_widget_get_mapped(toplevel)) return base::err("not ready: the toplevel is not mapped");
    return top_window;
}

base::Result<Target> find_target(GtkGLArea* area) {
    auto gdk_display = gdk_wayland_display();
    if (!gdk_display) return std::move(gdk_display).take_error();
    Target t;
    t.display = gdk_wayland_display_get_wl_display(*gdk_display);
    if (!t.display) return base::err("the GDK display has no wl_display");
    GtkWidget* widget = GTK_WIDGET(area);
    auto top_window = mapped_toplevel(widget);
    if (!top_window) return std::move(top_window).take_error();
    t.parent.surface = proxy(gdk_wayland_window_get_wl_surface(*top_window));
    if (!t.parent.surface) return base::err("not ready: the toplevel GdkWindow has no wl_surface");
    t.parent.compositor = proxy(gdk_wayland_display_get_wl_compositor(*gdk_display));
    if (!t.parent.compositor) return base::err("the GDK display has no wl_compositor");
    t.parent.subcompositor = subcompositor(t.display);
    if (!t.parent.subcompositor) {
        return base::err("the compositor does not advertise wl_subcompositor");
    }
    t.scale = std::max(1, gtk_widget_get_scale_factor(widget));
    const int allocated_w = gtk_widget_get_allocated_width(widget);
    const int allocated_h = gtk_widget_get_allocated_height(widget);
    if (allocated_w < 2 && allocated_h < 2) {
        return base::err("not ready: the GLArea has no allocation yet");
    }
    const Point at = position_of(widget, *top_window);
    t.at = gl::Rect{at.x, at.y, std::max(1, allocated_w), std::max(1, allocated_h)};
    return t;
}

// What a start-up attempt made so far; released when it fails.
struct Attempt {
    Present p;
    void* egl_display = nullptr;
    bool done = false;

    ~Attempt() {
        if (done) return;
        if (egl_display) release_current(egl_display);
        p.close_drawing();
        p.close_surface();
        gdk_gl_context_clear_current();
    }
};

constexpr SubsurfaceTexts PAGE_TEXTS{
    "wl_compositor.create_surface failed",
    "wl_subcompositor.get_subsurface failed",
};

constexpr EglWindowKind PAGE_EGL{
    .alpha = true,
    .no_config = "no EGL config with an alpha channel and a window surface",
    .context_failed = "eglCreateContext for GL 3.3 core failed",
    .surface_failed = "eglCreateWindowSurface failed",
    .current_failed = "eglMakeCurrent failed",
    .window_failed = "wl_egl_window_create failed",
};

// The page subsurface at `t`, its context current and its compositor made on it.
base::Result<void> make_page(Attempt& attempt, const Target& t) {
    auto opened = open_subsurface(t.parent, nullptr, t.at, t.scale, PAGE_TEXTS);
    if (!opened) return std::move(opened).take_error();
    Present& p = attempt.p;
    static_cast<Subsurface&>(p) = *opened;
    // Blended over the video and the window: nothing of it is opaque.
    set_opaque_region(p.surface, nullptr);
    auto display = open_egl_display(t.display);
    if (!display) return std::move(display).take_error();
    attempt.egl_display = *display;
    auto egl = attach_egl(p, *display, PAGE_EGL);
    if (!egl) return std::move(egl).take_error();
    auto made = gl::Compositor::create();
    if (!made) return std::move(made).take_error();
    p.compositor.emplace(std::move(*made));
    return {};
}

// The made page subsurface becomes the presenter's: the video learns where it is, the first
// frame is drawn, and the video render path is told.
void publish(Attempt& attempt, const Target& t) {
    const Present& made = attempt.p;
    base::log_line("[present] subsurface ", pair(made.at.width, made.at.height), " logical, scale ",
                   std::to_string(made.scale), ", at ", pair(made.at.x, made.at.y),
                   " in the parent surface");
    attempt.done = true;
    const Present& p = state().present.emplace(std::move(attempt.p));
    page_started(Link{t.display, t.parent, p.surface, p.egl.display}, p.at, p.scale);
    install_wakeup();
    commit(t.parent.surface);
    flush(t.display);
    // The GTK compositor may have taken the page's last frame: this surface needs it whole.
    frames::mark_whole(frames::store());
    draw_and_swap();
    ACTIVE.store(true);
    base::log_line(
        "mirn: native Wayland present ON (wl_subsurface, frame-callback paced); the GTK frame "
        "clock no longer gates the UI");
    if (auto started = g_on_started.load()) started();
}

base::Result<void> start(GtkGLArea* area) {
    auto target = find_target(area);
    if (!target) return std::move(target).take_error();
    Attempt attempt;
    auto made = make_page(attempt, *target);
    if (!made) return std::move(made).take_error();
    publish(attempt, *target);
    return {};
}

}  // namespace

bool ensure(GtkGLArea* area) {
    if (ACTIVE.load()) return true;
    if (!requested() || GAVE_UP.load()) return false;
    auto started = start(area);
    if (started) return true;
    if (started.error().rfind(NOT_READY, 0) == 0) return false;
    GAVE_UP.store(true);
    base::log_line("mirn: native Wayland present unavailable (", started.error(),
                   "); staying on the GTK path");
    return false;
}

bool ui_ready() {
    const State& s = state();
    return s.present && s.present->ready;
}

void draw_and_swap() {
    const Clock::time_point start = Clock::now();
    if (!tables_loaded()) return;
    browser_ops().tick_begin_frame();
    (void)frames::store().dirty.exchange(false);
    State& s = state();
    if (s.present && s.present->begin_draw(s.warned_current, "UI") && s.present->compositor) {
        draw_page(*s.present);
    }
    // GTK makes its own context current again when it next draws.
    gdk_gl_context_clear_current();
    report_page(start);
}

void tick() {
    if (page_due()) {
        draw_and_swap();
    } else {
        // The engine may be waiting for a begin-frame to paint at all.
        browser_ops().tick_begin_frame();
    }
    kick_video();
}

void note_geometry(GtkGLArea* area) {
    if (!ACTIVE.load() || !libwayland::api()) return;
    GtkWidget* widget = GTK_WIDGET(area);
    const std::int32_t scale = std::max(1, gtk_widget_get_scale_factor(widget));
    const std::int32_t width = std::max(1, gtk_widget_get_allocated_width(widget));
    const std::int32_t height = std::max(1, gtk_widget_get_allocated_height(widget));
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    GdkWindow* top_window = toplevel ? gtk_widget_get_window(toplevel) : nullptr;
    if (!top_window) return;
    const Point at = position_of(widget, top_window);
    State& s = state();
    if (!s.present) return;
    Present& p = *s.present;
    const Subsurface::Change change = p.place(gl::Rect{at.x, at.y, width, height}, scale);
    // A subsurface's position takes effect with its parent's commit; a size with the next draw.
    if (change.moved) commit(p.parent);
    if (change.moved || change.resized) page_moved(p.at, p.scale);
}

void tick_backstop() {
    if (page_due()) draw_and_swap();
    kick_video();
}

void stop() {
    stop_video();
    if (!ACTIVE.exchange(false)) return;
    page_stopped();
    State& s = state();
    if (!tables_loaded() || !s.present) return;
    Present p = std::move(*s.present);
    s.present.reset();
    // The compositor's GL objects are deleted on its own context.
    (void)p.egl.make_current();
    p.compositor.reset();
    p.close_drawing();
    p.close_surface();
    gdk_gl_context_clear_current();
}

void set_video_path(VideoPath path) {
    g_on_started.store(path.on_native_present_started);
    set_render_to_window(path.render_mpv_to_window);
}

}  // namespace render::wayland_present
