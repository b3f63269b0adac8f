#include "render/wayland_present/wayland_present.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/env.h"
#include "base/immortal.h"
#include "base/io.h"
#include "base/panic.h"
#include "base/text.h"
#include "framework/main_thread.h"
#include "render/gl/api/gl.h"
#include "render/gl/compositor.h"
#include "render/linux/browser_ops/browser_ops.h"
#include "render/linux/layers/layers.h"
#include "render/linux/loaders/gl_headers.h"
#include "render/linux/loaders/loaders.h"
#include "render/linux/main_thread/main_thread.h"
#include "render/wayland_present/libwayland/libwayland.h"
#include "render/wayland_present/report.h"
#include "render/wayland_present/rules.h"

// Last: GDK's Wayland header, with libwayland's protocol headers behind it.
#include <gdk/gdkwayland.h>

namespace render::wayland_present {

std::atomic<bool> GAVE_UP{false};
std::atomic<std::uint64_t> CALLBACKS{0};

namespace {

using Clock = std::chrono::steady_clock;
using libwayland::WlApi;
using linux::browser_ops;

constexpr base::Switch CONTENT_TYPE{"MIRN_DESKTOP_WL_CONTENT_TYPE"};

// ---- EGL, looked up at run time ----

#define MIRN_EGL_ENTRY_POINTS(X)                             \
    X(eglGetPlatformDisplay, PFNEGLGETPLATFORMDISPLAYPROC)   \
    X(eglInitialize, PFNEGLINITIALIZEPROC)                   \
    X(eglBindAPI, PFNEGLBINDAPIPROC)                         \
    X(eglChooseConfig, PFNEGLCHOOSECONFIGPROC)               \
    X(eglCreateContext, PFNEGLCREATECONTEXTPROC)             \
    X(eglCreateWindowSurface, PFNEGLCREATEWINDOWSURFACEPROC) \
    X(eglMakeCurrent, PFNEGLMAKECURRENTPROC)                 \
    X(eglSwapBuffers, PFNEGLSWAPBUFFERSPROC)                 \
    X(eglSwapInterval, PFNEGLSWAPINTERVALPROC)               \
    X(eglGetError, PFNEGLGETERRORPROC)                       \
    X(eglDestroySurface, PFNEGLDESTROYSURFACEPROC)           \
    X(eglDestroyContext, PFNEGLDESTROYCONTEXTPROC)           \
    X(eglGetConfigAttrib, PFNEGLGETCONFIGATTRIBPROC)

struct EglApi {
#define MIRN_EGL_FIELD(name, type) type name = nullptr;
    MIRN_EGL_ENTRY_POINTS(MIRN_EGL_FIELD)
#undef MIRN_EGL_FIELD
};

const EglApi* egl_api() {
    static const EglApi* const API = []() -> const EglApi* {
        static EglApi table;
#define MIRN_EGL_LOAD(name, type)                                         \
    if (void* p = linux::egl_symbol(#name)) {                             \
        table.name = reinterpret_cast<type>(p);                           \
    } else {                                                              \
        base::log_line("[present] EGL entry point " #name " is missing"); \
        return nullptr;                                                   \
    }
        MIRN_EGL_ENTRY_POINTS(MIRN_EGL_LOAD)
#undef MIRN_EGL_LOAD
        return &table;
    }();
    return API;
}

const WlApi* wl_api() {
    return libwayland::api();
}

// ---- Requests ----

// A request on `target` at its own version; `made` is the interface of a new object, if any.
template <class... Args>
wl_proxy* request(wl_proxy* target, std::uint32_t opcode, const wl_interface* made,
                  std::uint32_t flags, Args... args) {
    const WlApi* wl = wl_api();
    return wl->wl_proxy_marshal_flags(target, opcode, made, wl->wl_proxy_get_version(target), flags,
                                      args...);
}

template <class T>
wl_proxy* proxy(T* object) {
    return reinterpret_cast<wl_proxy*>(object);
}

void destroy_request(wl_proxy* target, std::uint32_t opcode) {
    request(target, opcode, nullptr, libwayland::MARSHAL_DESTROY);
}

// wl_compositor
wl_proxy* create_surface(wl_proxy* compositor) {
    return request(compositor, 0, wl_api()->wl_surface_interface, 0, nullptr);
}
wl_proxy* create_region(wl_proxy* compositor) {
    return request(compositor, 1, wl_api()->wl_region_interface, 0, nullptr);
}
// wl_surface
void surface_destroy(wl_proxy* surface) {
    destroy_request(surface, 0);
}
wl_proxy* surface_frame(wl_proxy* surface) {
    return request(surface, 3, wl_api()->wl_callback_interface, 0, nullptr);
}
void set_opaque_region(wl_proxy* surface, wl_proxy* region) {
    request(surface, 4, nullptr, 0, region);
}
void set_input_region(wl_proxy* surface, wl_proxy* region) {
    request(surface, 5, nullptr, 0, region);
}
void commit(wl_proxy* surface) {
    request(surface, 6, nullptr, 0);
}
void set_buffer_scale(wl_proxy* surface, std::int32_t scale) {
    if (wl_api()->wl_proxy_get_version(surface) >= 3) request(surface, 8, nullptr, 0, scale);
}
// wl_region
void region_destroy(wl_proxy* region) {
    destroy_request(region, 0);
}
void region_add(wl_proxy* region, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    request(region, 1, nullptr, 0, x, y, w, h);
}
// wl_subcompositor
wl_proxy* get_subsurface(wl_proxy* subcompositor, wl_proxy* surface, wl_proxy* parent) {
    return request(subcompositor, 1, wl_api()->wl_subsurface_interface, 0, nullptr, surface,
                   parent);
}
// wl_subsurface
void subsurface_destroy(wl_proxy* subsurface) {
    destroy_request(subsurface, 0);
}
void set_position(wl_proxy* subsurface, std::int32_t x, std::int32_t y) {
    request(subsurface, 1, nullptr, 0, x, y);
}
void place_below(wl_proxy* subsurface, wl_proxy* sibling) {
    request(subsurface, 3, nullptr, 0, sibling);
}
void set_desync(wl_proxy* subsurface) {
    request(subsurface, 5, nullptr, 0);
}

// An empty input region: every click goes through to the window's event box.
void clear_input_region(wl_proxy* compositor, wl_proxy* surface) {
    if (wl_proxy* region = create_region(compositor)) {
        set_input_region(surface, region);
        region_destroy(region);
    }
}

void set_video_opaque(wl_proxy* compositor, wl_proxy* surface, std::int32_t w, std::int32_t h) {
    wl_proxy* region = create_region(compositor);
    if (!region) return;
    region_add(region, 0, 0, w, h);
    set_opaque_region(surface, region);
    region_destroy(region);
}

// ---- Binding globals on a private queue ----

struct GlobalSearch {
    std::string_view wanted;
    std::uint32_t name = 0;
    std::uint32_t version = 0;
    bool found = false;
};

void on_global(void* data, wl_proxy*, std::uint32_t name, const char* interface,
               std::uint32_t version) noexcept {
    auto* search = static_cast<GlobalSearch*>(data);
    if (!search || !interface || search->wanted != interface) return;
    search->name = name;
    search->version = version;
    search->found = true;
}

void on_global_remove(void*, wl_proxy*, std::uint32_t) noexcept {}

struct RegistryListener {
    void (*global)(void*, wl_proxy*, std::uint32_t, const char*, std::uint32_t) noexcept;
    void (*global_remove)(void*, wl_proxy*, std::uint32_t) noexcept;
};
constexpr RegistryListener REGISTRY_LISTENER{on_global, on_global_remove};

struct CallbackListener {
    void (*done)(void*, wl_proxy*, std::uint32_t) noexcept;
};

template <class Listener>
void add_listener(wl_proxy* target, const Listener& listener, void* data) {
    // libwayland reads the table as an array of function pointers.
    wl_api()->wl_proxy_add_listener(
        target, reinterpret_cast<void (**)(void)>(const_cast<Listener*>(&listener)), data);
}

wl_proxy* bind_global(wl_display* display, std::string_view name, const wl_interface* interface) {
    const WlApi* wl = wl_api();
    if (!wl || !display || !interface) return nullptr;
    wl_event_queue* queue = wl->wl_display_create_queue(display);
    if (!queue) return nullptr;
    wl_proxy* registry = request(proxy(display), 1, wl->wl_registry_interface, 0, nullptr);
    if (!registry) {
        wl->wl_event_queue_destroy(queue);
        return nullptr;
    }
    wl->wl_proxy_set_queue(registry, queue);
    GlobalSearch search{name};
    add_listener(registry, REGISTRY_LISTENER, &search);
    wl->wl_display_roundtrip_queue(display, queue);
    wl_proxy* bound = nullptr;
    if (search.found) {
        const std::uint32_t version =
            std::min(search.version, static_cast<std::uint32_t>(interface->version));
        bound = wl->wl_proxy_marshal_flags(registry, 0, interface, version, 0, search.name,
                                           interface->name, version, nullptr);
        if (bound) wl->wl_proxy_set_queue(bound, nullptr);
    }
    wl->wl_proxy_destroy(registry);
    wl->wl_event_queue_destroy(queue);
    return bound;
}

wl_proxy* subcompositor(wl_display* display) {
    static wl_proxy* const BOUND =
        bind_global(display, "wl_subcompositor", wl_api()->wl_subcompositor_interface);
    return BOUND;
}

// ---- Main-thread state ----

void require_main() {
    if (!base::is_main_thread()) base::panic("the native presenter used off the main thread");
}

// What the page's and the video's subsurfaces both are: an EGL window surface on a subsurface of
// the toplevel, its place and size, and the frame callback it waits for.
struct Subsurface {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface surface = EGL_NO_SURFACE;
    wl_egl_window* window = nullptr;
    wl_proxy* subsurface = nullptr;
    wl_proxy* parent = nullptr;
    std::int32_t x = 0, y = 0;
    std::int32_t width = 1, height = 1;
    wl_proxy* pending = nullptr;
    std::int32_t scale = 1;
    // A draw could not make the context current: the next tick tries again.
    bool missed = false;
};

struct Present : Subsurface {
    std::optional<gl::Compositor> compositor;
    wl_proxy* page = nullptr;
    bool ready = false;
};

struct Link {
    wl_display* display = nullptr;
    wl_proxy* compositor = nullptr;
    wl_proxy* subcompositor = nullptr;
    wl_proxy* parent = nullptr;
    wl_proxy* page = nullptr;
    EGLDisplay egl_display = EGL_NO_DISPLAY;
};

struct Video : Subsurface {
    wl_proxy* video = nullptr;
    wl_proxy* video_hint = nullptr;
    wl_proxy* window_hint = nullptr;
    bool ready = true;
};

// Every slot of the presenter's main-thread state; never destroyed (its objects go with `stop`).
struct State {
    std::optional<Present> present;
    std::optional<Link> link;
    std::optional<Video> video;
    // The video rectangle as last asked for, in the page's logical pixels.
    gl::Rect video_rect{0, 0, 1, 1};
    PageReport page_report;
    VideoReport video_report;
    bool warned_page_current = false;
    bool warned_video_current = false;
};

State& state() {
    require_main();
    static base::Immortal<State> STATE;
    return STATE.get();
}

VideoCounters& video_counters() {
    static base::Immortal<VideoCounters> COUNTERS;
    return COUNTERS.get();
}

std::atomic<void (*)()> g_on_started{nullptr};
std::atomic<void (*)(std::int32_t, std::int32_t)> g_render_to_window{nullptr};

void clear_gdk_current() {
    gdk_gl_context_clear_current();
}

// ---- Content-type hints, described at run time ----

CtMode content_type_mode() {
    static const CtMode MODE = [] {
        auto value = CONTENT_TYPE.value();
        // Not UTF-8 counts as unset.
        if (value && !base::is_valid_utf8(*value)) value.reset();
        return content_type_mode_of(value);
    }();
    return MODE;
}

struct ContentTypeIfaces {
    wl_message hint_requests[2];
    wl_interface hint;
    const wl_interface* manager_types[2];
    wl_message manager_requests[2];
    wl_interface manager;
};

const ContentTypeIfaces* content_type_ifaces() {
    static const ContentTypeIfaces* const IFACES = []() -> const ContentTypeIfaces* {
        const WlApi* wl = wl_api();
        if (!wl) return nullptr;
        static ContentTypeIfaces d{};
        static const wl_interface* NO_TYPES[1] = {nullptr};
        d.hint_requests[0] = {"destroy", "", NO_TYPES};
        d.hint_requests[1] = {"set_content_type", "u", NO_TYPES};
        d.hint = {"wp_content_type_v1", 1, 2, d.hint_requests, 0, nullptr};
        d.manager_types[0] = &d.hint;
        d.manager_types[1] = wl->wl_surface_interface;
        d.manager_requests[0] = {"destroy", "", NO_TYPES};
        d.manager_requests[1] = {"get_surface_content_type", "no", d.manager_types};
        d.manager = {"wp_content_type_manager_v1", 1, 2, d.manager_requests, 0, nullptr};
        return &d;
    }();
    return IFACES;
}

wl_proxy* content_type_manager(wl_display* display) {
    static wl_proxy* const BOUND = [display]() -> wl_proxy* {
        const ContentTypeIfaces* d = content_type_ifaces();
        if (!d) return nullptr;
        return bind_global(display, "wp_content_type_manager_v1", &d->manager);
    }();
    return BOUND;
}

// 2 video, 3 game in the protocol.
wl_proxy* tag_content_type(wl_display* display, wl_proxy* surface, std::uint32_t type) {
    wl_proxy* manager = content_type_manager(display);
    const ContentTypeIfaces* d = content_type_ifaces();
    if (!manager || !d) return nullptr;
    wl_proxy* hint = request(manager, 1, &d->hint, 0, nullptr, surface);
    if (hint) request(hint, 1, nullptr, 0, type);
    return hint;
}

// ---- The page subsurface ----

void report_page(Clock::time_point start) {
    State& s = state();
    if (auto line = s.page_report.composite(Clock::now(), start, browser_ops().take_paint_counts,
                                            CALLBACKS)) {
        base::log_line(*line);
    }
}

void on_frame(void*, wl_proxy* callback, std::uint32_t) noexcept;
constexpr CallbackListener CALLBACK_LISTENER{on_frame};

// Starts a draw of `surface` (a Present or a Video): not ready until its frame callback, its
// context current. When that fails, the first time for the surface is said, and the draw is
// missed: nothing is in flight, so the surface stays ready and the next tick draws it again.
template <class Surface>
bool current_for_draw(const EglApi& egl, Surface& surface, bool& warned, std::string_view which) {
    surface.ready = false;
    if (egl.eglMakeCurrent(surface.display, surface.surface, surface.surface, surface.context) ==
        EGL_TRUE) {
        surface.missed = false;
        return true;
    }
    if (!std::exchange(warned, true)) {
        base::log_line("[present] eglMakeCurrent failed for the ", which, " surface (",
                       egl_error_text(egl.eglGetError()), "); trying again next tick");
    }
    surface.ready = true;
    surface.missed = true;
    return false;
}

bool page_due() {
    const State& s = state();
    return s.present && s.present->ready && (s.present->missed || browser_ops().page_dirty());
}

}  // namespace

void draw_and_swap() {
    const Clock::time_point start = Clock::now();
    const WlApi* wl = wl_api();
    const EglApi* egl = egl_api();
    if (!wl || !egl) return;
    browser_ops().tick_begin_frame();
    (void)browser_ops().take_page_dirty();
    State& s = state();
    if (s.present) {
        Present& p = *s.present;
        if (current_for_draw(*egl, p, s.warned_page_current, "UI") && p.compositor) {
            const auto dw = static_cast<std::int32_t>(
                std::max<std::int64_t>(1, std::int64_t{p.width} * p.scale));
            const auto dh = static_cast<std::int32_t>(
                std::max<std::int64_t>(1, std::int64_t{p.height} * p.scale));
            const gl::Gl& api = p.compositor->gl();
            api.BindFramebuffer(GL_FRAMEBUFFER, 0);
            api.Viewport(0, 0, dw, dh);
            api.ClearColor(0.0f, 0.0f, 0.0f, 0.0f);
            api.Clear(GL_COLOR_BUFFER_BIT);
            const linux::LayerUpload upload =
                linux::draw_cef_layers(*p.compositor, dw, dh, p.scale);
            browser_ops().add_uploaded(upload.bytes);
            if (wl_proxy* callback = surface_frame(p.page)) {
                add_listener(callback, CALLBACK_LISTENER, nullptr);
                p.pending = callback;
            }
            egl->eglSwapBuffers(p.display, p.surface);
        }
    }
    clear_gdk_current();
    report_page(start);
}

namespace {

void on_frame(void*, wl_proxy* callback, std::uint32_t) noexcept {
    framework::guard_main([callback] {
        CALLBACKS.fetch_add(1);
        State& s = state();
        if (const WlApi* wl = wl_api()) {
            if (s.present && s.present->pending == callback) s.present->pending = nullptr;
            wl->wl_proxy_destroy(callback);
        }
        if (browser_ops().page_dirty()) {
            draw_and_swap();
            return;
        }
        if (s.present) s.present->ready = true;
        s.page_report.forget_last();
        if (page_due()) draw_and_swap();
    });
}

gboolean on_wakeup(gint fd, GIOCondition, gpointer) noexcept {
    framework::guard_main([fd] {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t got = read(fd, &count, sizeof count);
        if (page_due()) draw_and_swap();
        kick_video();
    });
    return G_SOURCE_CONTINUE;
}

void install_wakeup() {
    if (WAKE_FD.load() >= 0) return;
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        base::log_line("[present] eventfd failed; the idle trim falls back to the GTK tick");
        return;
    }
    WAKE_FD.store(fd);
    g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, G_IO_IN, on_wakeup, nullptr, nullptr);
}

struct Point {
    std::int32_t x = 0, y = 0;
};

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

constexpr std::string_view NOT_READY = "not ready";

// "(a, b)".
std::string pair(std::int32_t a, std::int32_t b) {
    return "(" + std::to_string(a) + ", " + std::to_string(b) + ")";
}

// The EGL config among `configs` whose red, green and blue sizes are exactly 8 and whose alpha
// size is `alpha` (Mesa offers 10-bit configs first); none when there is no such config.
std::optional<EGLConfig> exact_config(const EglApi& egl, EGLDisplay display, const EGLint* attrs,
                                      EGLint alpha) {
    EGLConfig configs[64];
    EGLint count = 0;
    if (egl.eglChooseConfig(display, attrs, configs, 64, &count) != EGL_TRUE || count <= 0) {
        return std::nullopt;
    }
    for (EGLint i = 0; i < count; ++i) {
        EGLint r = 0, g = 0, b = 0, a = 0;
        egl.eglGetConfigAttrib(display, configs[i], EGL_RED_SIZE, &r);
        egl.eglGetConfigAttrib(display, configs[i], EGL_GREEN_SIZE, &g);
        egl.eglGetConfigAttrib(display, configs[i], EGL_BLUE_SIZE, &b);
        egl.eglGetConfigAttrib(display, configs[i], EGL_ALPHA_SIZE, &a);
        if (r == 8 && g == 8 && b == 8 && a == alpha) return configs[i];
    }
    return std::nullopt;
}

constexpr EGLint CONTEXT_ATTRS[] = {EGL_CONTEXT_MAJOR_VERSION,
                                    3,
                                    EGL_CONTEXT_MINOR_VERSION,
                                    3,
                                    EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                    EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                    EGL_NONE};

// What a start-up attempt made so far; released when it fails.
struct Attempt {
    const WlApi* wl = nullptr;
    const EglApi* egl = nullptr;
    Present p;
    bool done = false;

    ~Attempt() {
        if (done) return;
        if (p.display != EGL_NO_DISPLAY) {
            egl->eglMakeCurrent(p.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        p.compositor.reset();
        if (p.surface != EGL_NO_SURFACE) egl->eglDestroySurface(p.display, p.surface);
        if (p.context != EGL_NO_CONTEXT) egl->eglDestroyContext(p.display, p.context);
        if (p.window) wl->wl_egl_window_destroy(p.window);
        if (p.subsurface) subsurface_destroy(p.subsurface);
        if (p.page) surface_destroy(p.page);
        clear_gdk_current();
    }
};

base::Result<void> start(GtkGLArea* area) {
    const WlApi* wl = wl_api();
    if (!wl) return base::err("libwayland-client/libwayland-egl are not loadable");
    const EglApi* egl = egl_api();
    if (!egl) return base::err("libEGL does not provide the entry points we need");
    GdkDisplay* gdk_display = gdk_display_get_default();
    if (!gdk_display) return base::err("no GDK display");
    if (std::string_view(G_OBJECT_TYPE_NAME(gdk_display)) != "GdkWaylandDisplay") {
        return base::err("the GDK backend is not Wayland");
    }
    wl_display* display = gdk_wayland_display_get_wl_display(gdk_display);
    if (!display) return base::err("the GDK display has no wl_display");
    GtkWidget* widget = GTK_WIDGET(area);
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    if (!toplevel || !GTK_IS_WINDOW(toplevel)) {
        return base::err("not ready: the widget has no toplevel yet");
    }
    GdkWindow* top_window = gtk_widget_get_window(toplevel);
    if (!top_window) return base::err("not ready: the toplevel is not realised");
    if (!gtk_widget_get_mapped(toplevel)) return base::err("not ready: the toplevel is not mapped");
    wl_proxy* parent = proxy(gdk_wayland_window_get_wl_surface(top_window));
    if (!parent) return base::err("not ready: the toplevel GdkWindow has no wl_surface");
    wl_proxy* compositor = proxy(gdk_wayland_display_get_wl_compositor(gdk_display));
    if (!compositor) return base::err("the GDK display has no wl_compositor");
    wl_proxy* sub = subcompositor(display);
    if (!sub) return base::err("the compositor does not advertise wl_subcompositor");
    const std::int32_t scale = std::max(1, gtk_widget_get_scale_factor(widget));
    const int allocated_w = gtk_widget_get_allocated_width(widget);
    const int allocated_h = gtk_widget_get_allocated_height(widget);
    if (allocated_w < 2 && allocated_h < 2) {
        return base::err("not ready: the GLArea has no allocation yet");
    }
    const Point at = position_of(widget, top_window);

    Attempt attempt{wl, egl, {}};
    Present& p = attempt.p;
    p.parent = parent;
    p.x = at.x;
    p.y = at.y;
    p.width = std::max(1, allocated_w);
    p.height = std::max(1, allocated_h);
    p.scale = scale;
    p.page = create_surface(compositor);
    if (!p.page) return base::err("wl_compositor.create_surface failed");
    p.subsurface = get_subsurface(sub, p.page, parent);
    if (!p.subsurface) return base::err("wl_subcompositor.get_subsurface failed");
    set_desync(p.subsurface);
    set_position(p.subsurface, p.x, p.y);
    clear_input_region(compositor, p.page);
    set_opaque_region(p.page, nullptr);
    set_buffer_scale(p.page, scale);

    p.display = egl->eglGetPlatformDisplay(EGL_PLATFORM_WAYLAND_KHR, display, nullptr);
    if (p.display == EGL_NO_DISPLAY) {
        return base::err("eglGetPlatformDisplay(EGL_PLATFORM_WAYLAND_KHR) failed");
    }
    if (egl->eglInitialize(p.display, nullptr, nullptr) != EGL_TRUE) {
        return base::err("eglInitialize failed");
    }
    if (egl->eglBindAPI(EGL_OPENGL_API) != EGL_TRUE) {
        return base::err("eglBindAPI(EGL_OPENGL_API) failed");
    }
    const EGLint config_attrs[] = {EGL_SURFACE_TYPE,
                                   EGL_WINDOW_BIT,
                                   EGL_RENDERABLE_TYPE,
                                   EGL_OPENGL_BIT,
                                   EGL_RED_SIZE,
                                   8,
                                   EGL_GREEN_SIZE,
                                   8,
                                   EGL_BLUE_SIZE,
                                   8,
                                   EGL_ALPHA_SIZE,
                                   8,
                                   EGL_NONE};
    const std::optional<EGLConfig> config = exact_config(*egl, p.display, config_attrs, 8);
    if (!config) return base::err("no EGL config with an alpha channel and a window surface");
    p.context = egl->eglCreateContext(p.display, *config, EGL_NO_CONTEXT, CONTEXT_ATTRS);
    if (p.context == EGL_NO_CONTEXT) {
        return base::err("eglCreateContext for GL 3.3 core failed (" +
                         egl_error_text(egl->eglGetError()) + ")");
    }
    p.window = wl->wl_egl_window_create(reinterpret_cast<wl_surface*>(p.page), p.width * scale,
                                        p.height * scale);
    if (!p.window) return base::err("wl_egl_window_create failed");
    p.surface = egl->eglCreateWindowSurface(
        p.display, *config, reinterpret_cast<EGLNativeWindowType>(p.window), nullptr);
    if (p.surface == EGL_NO_SURFACE) {
        return base::err("eglCreateWindowSurface failed (" + egl_error_text(egl->eglGetError()) +
                         ")");
    }
    if (egl->eglMakeCurrent(p.display, p.surface, p.surface, p.context) != EGL_TRUE) {
        return base::err("eglMakeCurrent failed (" + egl_error_text(egl->eglGetError()) + ")");
    }
    // Interval 1 would block the main loop in eglSwapBuffers until the compositor's release.
    egl->eglSwapInterval(p.display, 0);
    auto made = gl::Compositor::create();
    if (!made) return std::move(made).take_error();
    p.compositor.emplace(std::move(*made));

    base::log_line("[present] subsurface ", pair(p.width, p.height), " logical, scale ",
                   std::to_string(scale), ", at ", pair(p.x, p.y), " in the parent surface");
    State& s = state();
    attempt.done = true;
    s.present.emplace(std::move(p));
    s.link = Link{display, compositor, sub, parent, s.present->page, s.present->display};
    install_wakeup();
    commit(parent);
    wl->wl_display_flush(display);
    // The GTK compositor may have taken the page's last frame: this surface needs it whole.
    browser_ops().mark_page_whole();
    draw_and_swap();
    ACTIVE.store(true);
    base::log_line(
        "mirn: native Wayland present ON (wl_subsurface, frame-callback paced); the GTK frame "
        "clock no longer gates the UI");
    if (auto started = g_on_started.load()) started();
    return {};
}

// ---- The video subsurface ----

void report_video() {
    if (auto line = state().video_report.call(Clock::now(), video_counters())) {
        base::log_line(*line);
    }
}

void on_video_frame(void*, wl_proxy* callback, std::uint32_t) noexcept;
constexpr CallbackListener VIDEO_CALLBACK_LISTENER{on_video_frame};

void draw_video_and_swap() {
    const EglApi* egl = egl_api();
    State& s = state();
    if (!s.video || !egl) return;
    Video& v = *s.video;
    if (!current_for_draw(*egl, v, s.warned_video_current, "video")) return;
    if (auto render = g_render_to_window.load()) {
        render(
            static_cast<std::int32_t>(std::max<std::int64_t>(1, std::int64_t{v.width} * v.scale)),
            static_cast<std::int32_t>(std::max<std::int64_t>(1, std::int64_t{v.height} * v.scale)));
    }
    if (wl_proxy* callback = surface_frame(v.video)) {
        add_listener(callback, VIDEO_CALLBACK_LISTENER, nullptr);
        v.pending = callback;
    }
    egl->eglSwapBuffers(v.display, v.surface);
    video_counters().swaps.fetch_add(1);
}

// A new video frame is drawn now: the kick's and the frame callback's common part.
void draw_new_video_frame() {
    video_counters().wakes.fetch_add(1);
    draw_video_and_swap();
    clear_gdk_current();
    report_video();
}

void on_video_frame(void*, wl_proxy* callback, std::uint32_t) noexcept {
    framework::guard_main([callback] {
        VideoCounters& counters = video_counters();
        counters.callbacks.fetch_add(1);
        State& s = state();
        if (const WlApi* wl = wl_api()) {
            if (s.video && s.video->pending == callback) s.video->pending = nullptr;
            wl->wl_proxy_destroy(callback);
        }
        if (linux::DIRTY.exchange(false)) {
            if (wl_api() && egl_api()) draw_new_video_frame();
        } else {
            counters.parks.fetch_add(1);
            if (s.video) s.video->ready = true;
            if (linux::DIRTY.load()) kick_video();
        }
        report_video();
    });
}

// The page subsurface's rectangle in the parent surface (logical pixels).
gl::Rect page_area(const State& s) {
    if (!s.present) return gl::Rect{0, 0, 1, 1};
    return gl::Rect{s.present->x, s.present->y, s.present->width, s.present->height};
}

std::int32_t video_scale(const State& s) {
    return s.present ? std::max(1, s.present->scale) : 1;
}

const char* bool_text(bool value) {
    return value ? "true" : "false";
}

// Follows a new place of the video subsurface (parent coordinates) or scale.
void move_video(State& s, const gl::Rect& at, std::int32_t scale) {
    if (!s.video || !s.link) return;
    Video& v = *s.video;
    const bool moved = at.x != v.x || at.y != v.y;
    const bool resized = at.width != v.width || at.height != v.height || scale != v.scale;
    if (moved) {
        v.x = at.x;
        v.y = at.y;
        set_position(v.subsurface, v.x, v.y);
    }
    if (resized) {
        v.width = at.width;
        v.height = at.height;
        v.scale = scale;
        wl_api()->wl_egl_window_resize(v.window, v.width * scale, v.height * scale, 0, 0);
        set_buffer_scale(v.video, scale);
        set_video_opaque(s.link->compositor, v.video, v.width, v.height);
    }
    if (moved) commit(v.parent);
    if (resized) {
        linux::DIRTY.store(true);
        kick_video();
    }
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
    const WlApi* wl = wl_api();
    if (!ACTIVE.load() || !wl) return;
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
    const bool moved = at.x != p.x || at.y != p.y;
    const bool resized = width != p.width || height != p.height || scale != p.scale;
    if (moved) {
        p.x = at.x;
        p.y = at.y;
        set_position(p.subsurface, p.x, p.y);
    }
    if (resized) {
        p.width = width;
        p.height = height;
        p.scale = scale;
        wl->wl_egl_window_resize(p.window, width * scale, height * scale, 0, 0);
        set_buffer_scale(p.page, scale);
    }
    if (moved) commit(p.parent);
    // The video is bounded by the page and offset with it.
    if (moved || resized)
        note_video_geometry(s.video_rect.x, s.video_rect.y, s.video_rect.width,
                            s.video_rect.height);
}

void tick_backstop() {
    if (page_due()) draw_and_swap();
    kick_video();
}

void stop() {
    stop_video();
    if (!ACTIVE.exchange(false)) return;
    State& s = state();
    s.link.reset();
    const WlApi* wl = wl_api();
    const EglApi* egl = egl_api();
    if (!wl || !egl || !s.present) return;
    Present p = std::move(*s.present);
    s.present.reset();
    egl->eglMakeCurrent(p.display, p.surface, p.surface, p.context);
    p.compositor.reset();
    egl->eglMakeCurrent(p.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    egl->eglDestroySurface(p.display, p.surface);
    egl->eglDestroyContext(p.display, p.context);
    wl->wl_egl_window_destroy(p.window);
    if (p.pending) wl->wl_proxy_destroy(p.pending);
    subsurface_destroy(p.subsurface);
    surface_destroy(p.page);
    clear_gdk_current();
}

base::Result<void> start_video(std::int32_t x, std::int32_t y, std::int32_t width,
                               std::int32_t height) {
    if (VIDEO_ACTIVE.load()) return {};
    if (!ACTIVE.load()) return base::err("native present is not running");
    const WlApi* wl = wl_api();
    if (!wl) return base::err("libwayland is not loadable");
    const EglApi* egl = egl_api();
    if (!egl) return base::err("libEGL is not loadable");
    State& s = state();
    if (!s.link) return base::err("the UI surface did not record its Wayland link");
    const Link& link = *s.link;
    s.video_rect = gl::Rect{x, y, std::max(1, width), std::max(1, height)};
    const std::int32_t scale = video_scale(s);
    const gl::Rect at = place_video(s.video_rect, page_area(s), scale);

    Video v;
    v.display = link.egl_display;
    v.parent = link.parent;
    v.x = at.x;
    v.y = at.y;
    v.width = at.width;
    v.height = at.height;
    v.scale = scale;
    v.video = create_surface(link.compositor);
    if (!v.video) return base::err("wl_compositor.create_surface failed for the video surface");
    v.subsurface = get_subsurface(link.subcompositor, v.video, link.parent);
    if (!v.subsurface) {
        surface_destroy(v.video);
        return base::err("wl_subcompositor.get_subsurface failed for the video surface");
    }
    set_desync(v.subsurface);
    place_below(v.subsurface, link.page);
    set_position(v.subsurface, v.x, v.y);
    clear_input_region(link.compositor, v.video);
    set_buffer_scale(v.video, scale);
    set_video_opaque(link.compositor, v.video, v.width, v.height);

    auto fail = [&](std::string text) -> base::Result<void> {
        subsurface_destroy(v.subsurface);
        surface_destroy(v.video);
        return base::err(std::move(text));
    };
    const EGLint config_attrs[] = {EGL_SURFACE_TYPE,
                                   EGL_WINDOW_BIT,
                                   EGL_RENDERABLE_TYPE,
                                   EGL_OPENGL_BIT,
                                   EGL_RED_SIZE,
                                   8,
                                   EGL_GREEN_SIZE,
                                   8,
                                   EGL_BLUE_SIZE,
                                   8,
                                   EGL_NONE};
    std::optional<EGLConfig> config = exact_config(*egl, v.display, config_attrs, 0);
    if (!config) config = exact_config(*egl, v.display, config_attrs, 8);
    if (!config) return fail("no opaque EGL window config for the video surface");
    v.context = egl->eglCreateContext(v.display, *config, EGL_NO_CONTEXT, CONTEXT_ATTRS);
    if (v.context == EGL_NO_CONTEXT) {
        return fail("eglCreateContext for the video surface failed (" +
                    egl_error_text(egl->eglGetError()) + ")");
    }
    v.window = wl->wl_egl_window_create(reinterpret_cast<wl_surface*>(v.video), v.width * scale,
                                        v.height * scale);
    if (!v.window) {
        egl->eglDestroyContext(v.display, v.context);
        return fail("wl_egl_window_create failed for the video surface");
    }
    v.surface = egl->eglCreateWindowSurface(
        v.display, *config, reinterpret_cast<EGLNativeWindowType>(v.window), nullptr);
    if (v.surface == EGL_NO_SURFACE) {
        const std::string code = egl_error_text(egl->eglGetError());
        wl->wl_egl_window_destroy(v.window);
        egl->eglDestroyContext(v.display, v.context);
        return fail("eglCreateWindowSurface failed for the video surface (" + code + ")");
    }
    if (egl->eglMakeCurrent(v.display, v.surface, v.surface, v.context) != EGL_TRUE) {
        const std::string code = egl_error_text(egl->eglGetError());
        egl->eglDestroySurface(v.display, v.surface);
        wl->wl_egl_window_destroy(v.window);
        egl->eglDestroyContext(v.display, v.context);
        return fail("eglMakeCurrent failed for the video surface (" + code + ")");
    }
    egl->eglSwapInterval(v.display, 0);
    if (const CtMode mode = content_type_mode(); mode != CtMode::Off) {
        const bool game = mode == CtMode::Game;
        v.video_hint = tag_content_type(link.display, v.video, 2);
        v.window_hint = tag_content_type(link.display, link.parent, game ? 3 : 2);
        base::log_line("[present] wp_content_type_v1: video=", v.video_hint ? "video" : "no",
                       ", toplevel=", v.window_hint ? (game ? "game" : "video") : "no",
                       " (tagged: video ", bool_text(v.video_hint != nullptr), ", toplevel ",
                       bool_text(v.window_hint != nullptr), ")");
    }
    s.video.emplace(v);
    VIDEO_ACTIVE.store(true);
    commit(link.parent);
    wl->wl_display_flush(link.display);
    base::log_line("[present] video subsurface ", pair(v.width, v.height), " logical at ",
                   pair(v.x, v.y), ", scale ", std::to_string(scale),
                   ", below the UI surface, opaque, mpv-paced");
    return {};
}

void stop_video() {
    if (!VIDEO_ACTIVE.exchange(false)) return;
    const WlApi* wl = wl_api();
    const EglApi* egl = egl_api();
    State& s = state();
    if (!wl || !egl || !s.video) return;
    Video v = *s.video;
    s.video.reset();
    egl->eglMakeCurrent(v.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    egl->eglDestroySurface(v.display, v.surface);
    egl->eglDestroyContext(v.display, v.context);
    wl->wl_egl_window_destroy(v.window);
    if (v.pending) wl->wl_proxy_destroy(v.pending);
    if (v.video_hint) destroy_request(v.video_hint, 0);
    if (v.window_hint) destroy_request(v.window_hint, 0);
    subsurface_destroy(v.subsurface);
    surface_destroy(v.video);
    clear_gdk_current();
}

bool with_video_context(const std::function<void()>& op) {
    const EglApi* egl = egl_api();
    State& s = state();
    if (!egl || !s.video) return false;
    const Video& v = *s.video;
    if (egl->eglMakeCurrent(v.display, v.surface, v.surface, v.context) != EGL_TRUE) return false;
    op();
    egl->eglMakeCurrent(v.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    clear_gdk_current();
    return true;
}

void note_video_geometry(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
    if (!VIDEO_ACTIVE.load() || !wl_api()) return;
    State& s = state();
    s.video_rect = gl::Rect{x, y, std::max(1, width), std::max(1, height)};
    const std::int32_t scale = video_scale(s);
    move_video(s, place_video(s.video_rect, page_area(s), scale), scale);
}

void kick_video() {
    State& s = state();
    if (!s.video || !s.video->ready || !wl_api() || !egl_api()) return;
    if (!s.video->missed && !linux::DIRTY.load()) return;
    const bool missed = s.video->missed;
    if (!linux::DIRTY.exchange(false) && !missed) return;
    draw_new_video_frame();
}

void set_video_path(VideoPath path) {
    g_on_started.store(path.on_native_present_started);
    g_render_to_window.store(path.render_mpv_to_window);
}

}  // namespace render::wayland_present
