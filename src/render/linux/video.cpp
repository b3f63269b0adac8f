#include "render/linux/video.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "base/env.h"
#include "base/immortal.h"
#include "base/io.h"
#include "base/panic.h"
#include "base/slot.h"
#include "framework/main_thread.h"
#include "render/linux/frame_pace.h"
#include "render/linux/surface_stack.h"
#include "render/linux/video_path.h"
#include "render/loaders/loaders.h"
#include "render/main_thread/main_thread.h"
#include "render/page_frames/frame_store.h"
#include "render/video_subsurface/video_subsurface.h"
#include "render/wayland_present/wayland_present.h"

// Last: Xlib's and libwayland's headers, with their macros.
#include <gdk/gdkwayland.h>

#include "x11/libx11.h"

namespace render::linux {
namespace {

namespace present = render::wayland_present;

constexpr base::Switch MPV_FLIP{"MIRN_DESKTOP_MPV_FLIP"};

// The attached render context and the core it renders for. Main thread only.
struct RenderState {
    mpv::ffi::Core mpv;  // the core the player attached; the context holds it too
    mpv::ffi::RenderContext context;
    bool on_video_surface = false;  // made on the presenter's video EGL context
    bool software = false;          // libmpv's software renderer: no GL context of its own
    // Software: libmpv has a frame not yet rendered. Its update callback also fires for other
    // changes, and each render costs a whole frame's scaling on the CPU.
    bool frame_due = false;
};

std::optional<RenderState>& render_state() {
    if (!base::is_main_thread()) base::panic("the video render state used off the main thread");
    static base::Immortal<std::optional<RenderState>> RENDER;
    return RENDER.get();
}

// Guarded by their own locks; any thread.
base::Slot<std::optional<mpv::MpvRect>>& video_rect_slot() {
    static base::Immortal<base::Slot<std::optional<mpv::MpvRect>>> VIDEO_RECT;
    return VIDEO_RECT.get();
}
base::Slot<std::optional<mpv::MpvRect>>& pending_slot() {
    static base::Immortal<base::Slot<std::optional<mpv::MpvRect>>> PENDING;
    return PENDING.get();
}
std::atomic<bool> POSTED{false};
std::atomic<bool> MPV_ON_VIDEO_SURFACE{false};

// libmpv's update callback wakes the main loop through this eventfd; -1 until the first attach
// creates it, then that descriptor for the rest of the process.
std::atomic<int> SERVICE_FD{-1};

void wake(int fd) noexcept {
    if (fd < 0) return;
    const std::uint64_t one = 1;
    // A full counter already wakes the reader; nothing else can go wrong that matters here.
    [[maybe_unused]] ssize_t written = write(fd, &one, sizeof one);
}

// libmpv's threads: flags and eventfd writes only, so libmpv never blocks here. The native
// presenter's wake-up is the frame store's notice: it draws the video subsurface too.
void on_mpv_update(void*) noexcept {
    DIRTY.store(true, std::memory_order_release);
    page_frames::store().notice.notify();
    wake(SERVICE_FD.load());
}

gboolean on_service_ready(gint, GIOCondition, gpointer) noexcept {
    framework::guard_main([] { service_mpv(); });
    return G_SOURCE_CONTINUE;
}

void install_service_source() {
    if (SERVICE_FD.load() >= 0) return;
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        base::log_line("[mpv] eventfd failed; libmpv's updates wait for the window's redraws");
        return;
    }
    g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, G_IO_IN, on_service_ready, nullptr, nullptr);
    SERVICE_FD.store(fd);
}

void* get_proc_address(void*, const char* name) noexcept {
    if (!name) return nullptr;
    return gl_symbol(name);
}

// On the current GL context.
base::Result<mpv::ffi::RenderContext> create_render_context(const mpv::ffi::Core& core) {
    mpv::ffi::RenderContext::Gl gl;
    gl.get_proc_address = get_proc_address;
    GdkDisplay* display = gdk_display_get_default();
    const std::string type = display ? G_OBJECT_TYPE_NAME(display) : "";
    if (type == "GdkWaylandDisplay") {
        gl.wayland_display = gdk_wayland_display_get_wl_display(display);
    } else if (type == "GdkX11Display") {
        gl.x11_display = gdk_x11_display_get_xdisplay(display);
    }
    if (!gl.wayland_display && !gl.x11_display) {
        base::log_line(
            "[mpv] no X11 or Wayland display handle for the render context: hardware decoding "
            "will not be available");
    }
    return mpv::ffi::RenderContext::create(core, gl);
}

void clear_video_rect() {
    if (auto rect = video_rect_slot().lock()) rect->reset();
}

// Frees the context on the video subsurface's EGL context; false, leaving it, when that is gone.
bool free_on_video_surface(RenderState& state) {
    return present::with_video_context([&state] { state.context.reset(); });
}

void teardown(RenderState& state, GtkGLArea* area) {
    state.context.set_update_callback(nullptr, nullptr);
    DIRTY.store(false);
    if (state.software) {
        state.context.reset();
    } else if (state.on_video_surface) {
        MPV_ON_VIDEO_SURFACE.store(false);
        if (!free_on_video_surface(state)) {
            base::log_line(
                "[present] the video EGL context vanished before mpv's render context; leaking it "
                "rather than freeing it on the wrong context");
            state.context.leak();
        }
    } else if (gtk_widget_get_realized(GTK_WIDGET(area))) {
        gtk_gl_area_make_current(area);
        state.context.reset();
    } else {
        // Its GL context went with the area (release_on_unrealize had not run).
        base::log_line(
            "[mpv] the video surface lost its GL context before mpv's render context; leaking "
            "it rather than freeing it with no context current");
        state.context.leak();
    }
    present::stop_video();
    clear_video_rect();
    queue_redraw(area);
}

base::Result<GtkGLArea*> area_of_surfaces() {
    return with_surfaces([](const Surfaces& s) { return s.area; });
}

// libmpv's software renderer for the CPU path: no GL context is made current or used.
base::Result<void> attach_software(GtkGLArea* area, const mpv::ffi::Core& core) {
    std::optional<RenderState>& slot = render_state();
    if (slot) {
        RenderState previous = std::move(*slot);
        slot.reset();
        teardown(previous, area);
    }
    auto context = mpv::ffi::RenderContext::create_software(core);
    if (!context) return std::move(context).take_error();
    install_service_source();
    // Raises one update at once, which the service source answers.
    context->set_update_callback(on_mpv_update, nullptr);
    slot.emplace(RenderState{
        .mpv = core, .context = std::move(*context), .software = true, .frame_due = true});
    DIRTY.store(true);
    queue_redraw(area);
    return {};
}

base::Result<void> attach_now(const framework::Window& window, const mpv::ffi::Core& core) {
    if (auto built = build_surfaces(window); !built) return built;
    auto found = area_of_surfaces();
    if (!found) return std::move(found).take_error();
    GtkGLArea* area = *found;
    if (cpu_video()) return attach_software(area, core);
    gtk_widget_realize(GTK_WIDGET(area));
    if (GError* error = gtk_gl_area_get_error(area)) {
        return base::err(std::string("the video surface has no OpenGL context: ") + error->message);
    }
    gtk_gl_area_make_current(area);
    if (GError* error = gtk_gl_area_get_error(area)) {
        return base::err(std::string("the video surface's OpenGL context failed: ") +
                         error->message);
    }
    std::optional<RenderState>& slot = render_state();
    if (slot) {
        RenderState previous = std::move(*slot);
        slot.reset();
        teardown(previous, area);
        gtk_gl_area_make_current(area);
    }
    bool on_video_surface = false;
    if (present::ACTIVE.load()) {
        const gl::Rect r = video_rect_logical();
        auto started = present::start_video(r.x, r.y, r.width, r.height);
        if (started) {
            on_video_surface = true;
        } else {
            base::log_line("[present] the video subsurface could not start (", started.error(),
                           "); mpv stays on the GTK path");
            gtk_gl_area_make_current(area);
        }
    }
    auto context = create_render_context(core);
    if (!context) {
        if (on_video_surface) present::stop_video();
        return std::move(context).take_error();
    }
    install_service_source();
    present::set_video_path({on_native_present_started, render_mpv_to_window});
    MPV_ON_VIDEO_SURFACE.store(on_video_surface);
    // Raises one update at once, which the service source answers.
    context->set_update_callback(on_mpv_update, nullptr);
    slot.emplace(RenderState{core, std::move(*context), on_video_surface});
    DIRTY.store(true);
    if (on_video_surface) {
        present::tick_backstop();
    } else {
        queue_redraw(area);
    }
    return {};
}

// What a late attach and its caller agree on: whether the caller still waits, and whether the
// job attached. The job holds the lock while it works, so a caller that timed out just then
// learns the outcome instead of guessing.
struct AttachTicket {
    std::mutex mutex;
    bool caller_left = false;  // guarded by mutex
    bool attached = false;     // guarded by mutex
};

void render_frame(mpv::ffi::RenderContext& context, int framebuffer, std::int32_t width,
                  std::int32_t height, int flip) {
    (void)context.update();
    context.render(framebuffer, width, height, flip);
}

gboolean apply_geometry(gpointer) noexcept {
    framework::guard_main([] {
        POSTED.store(false);
        std::optional<mpv::MpvRect> rect;
        if (auto pending = pending_slot().lock()) rect = std::exchange(*pending, std::nullopt);
        if (!rect) return;
        base::Result<void> applied =
            video_rect_slot().with("the video rect is unusable",
                                   [&](std::optional<mpv::MpvRect>& current) { current = *rect; });
        if (applied) {
            DIRTY.store(true);
            if (MPV_ON_VIDEO_SURFACE.load()) {
                const gl::Rect r = video_rect_logical();
                present::note_video_geometry(r.x, r.y, r.width, r.height);
            } else {
                applied = with_surfaces([](const Surfaces& s) { queue_redraw(s.area); });
            }
        }
        if (!applied) base::log_line("[mpv] set_geometry failed: ", applied.error());
    });
    return G_SOURCE_REMOVE;
}

// v rounded half away from zero and saturated to 32 bits; NaN gives 0.
std::int64_t round_saturated(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int64_t>(r);
}

// The video track libmpv plays, as "vid" takes it: the id "vid" names, or, while it says "auto",
// the id of the track playing; empty without a file or without video. Read while the render
// context is still in place: libmpv forgets the playing track once it is freed.
std::string playing_video_track(const mpv::ffi::Core& core) {
    auto is_id = [](const std::string& text) {
        return !text.empty() &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (auto vid = mpv::ffi::get_string_property(core.get(), "vid"); vid && is_id(*vid)) {
        return *vid;
    }
    auto playing = mpv::ffi::get_property(core.get(), "current-tracks/video/id");
    if (playing && playing->is_number_integer()) {
        return std::to_string(playing->get<std::int64_t>());
    }
    return "";
}

// Freeing a render context that a video output still uses makes libmpv fail the video track
// (libmpv 0.35: "Video: no video"), and a file without audio ends with it. With the track
// deselected first the file waits, without any output, for the new context. Queued, not waited
// for: libmpv may need this thread to release decoder images while the video chain goes, and the
// free's own teardown is queued behind it on the same core queue.
void deselect_video_track(const mpv::ffi::Core& core) {
    auto off = mpv::ffi::set_property_async(core.get(), "vid", json::Value("no"));
    if (!off) base::log_line("[mpv] the video track could not be set aside: ", off.error());
}

// Chooses the video track `id` again once the new render context exists. ("auto" cannot be set
// back while a file plays: libmpv 0.35 takes it as no track.)
void reselect_video_track(const mpv::ffi::Core& core, const std::string& id) {
    auto on = mpv::ffi::set_property_async(core.get(), "vid", json::Value(id));
    if (!on) base::log_line("[mpv] the video track could not be chosen again: ", on.error());
}

std::int32_t narrow(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

base::Result<void> pre_init(const framework::AppHandle& app) {
    auto window = app.get_window("main");
    if (!window) return base::err(MAIN_WINDOW_GONE);
    return framework::call_main(framework::Late::Run, "video surface stack",
                                [window = *window]() { return build_surfaces(window); });
}

base::Result<void> attach(const framework::AppHandle& app, mpv::ffi::Core core) {
    auto window = app.get_window("main");
    if (!window) return base::err(MAIN_WINDOW_GONE);
    auto ticket = std::make_shared<AttachTicket>();
    auto job = [window = *window, core, ticket]() -> base::Result<void> {
        std::lock_guard lock(ticket->mutex);
        // The caller has given up and destroys the core: no context for it.
        if (ticket->caller_left) return {};
        auto done = attach_now(window, core);
        ticket->attached = done.ok();
        return done;
    };
    auto attached = framework::call_main(framework::Late::Run, "video attach", std::move(job));
    if (attached || attached.error() != framework::MAIN_TIMED_OUT) return attached;
    std::lock_guard lock(ticket->mutex);
    if (ticket->attached) return {};  // it finished just as the wait ran out
    ticket->caller_left = true;
    return attached;
}

base::Result<void> detach(mpv::ffi::Core core) {
    std::weak_ptr<mpv_handle> which = core;
    core.reset();
    auto job = [which]() -> base::Result<void> {
        std::optional<RenderState>& slot = render_state();
        if (!slot || which.owner_before(slot->mpv) || slot->mpv.owner_before(which)) return {};
        auto area = area_of_surfaces();
        if (!area) return std::move(area).take_error();
        RenderState state = std::move(*slot);
        slot.reset();
        teardown(state, *area);
        return {};
    };
    return framework::call_main(framework::Late::Run, "video detach", std::move(job));
}

base::Result<void> set_geometry(const mpv::MpvRect& rect) {
    {
        auto pending = pending_slot().lock();
        if (!pending) return base::err(GEOMETRY_UNUSABLE);
        *pending = rect;
    }
    if (!POSTED.exchange(true)) {
        g_main_context_invoke_full(nullptr, framework::PRIORITY_SHELL, apply_geometry, nullptr,
                                   nullptr);
    }
    return {};
}

std::optional<gl::Rect> device_rect(const mpv::MpvRect& rect, std::int32_t width,
                                    std::int32_t height, std::int32_t scale) {
    const std::int64_t x0 = round_saturated(rect.x);
    const std::int64_t y0 = round_saturated(rect.y);
    const std::int64_t x1 = round_saturated(rect.x + rect.width);
    const std::int64_t y1 = round_saturated(rect.y + rect.height);
    const std::int64_t s = scale;
    const std::int64_t h = (y1 - y0) * s;
    if (h <= 0) return std::nullopt;
    const std::int64_t w = (x1 - x0) * s;
    if (w <= 0) return std::nullopt;
    const std::int64_t top = std::clamp<std::int64_t>(y0 * s, 0, height);
    if (top >= height) return std::nullopt;
    const std::int64_t left = std::clamp<std::int64_t>(x0 * s, 0, width);
    if (left >= width) return std::nullopt;
    return gl::Rect{narrow(left), narrow(top), narrow(std::min<std::int64_t>(w, width - left)),
                    narrow(std::min<std::int64_t>(h, height - top))};
}

std::optional<gl::Rect> video_rect(std::int32_t width, std::int32_t height, std::int32_t scale) {
    auto rect = current_rect();
    if (!rect) return std::nullopt;
    return device_rect(*rect, width, height, scale);
}

gl::Rect logical_rect(const mpv::MpvRect& rect) {
    const std::int64_t x0 = round_saturated(rect.x);
    const std::int64_t y0 = round_saturated(rect.y);
    const std::int64_t w = std::max<std::int64_t>(1, round_saturated(rect.x + rect.width) - x0);
    const std::int64_t h = std::max<std::int64_t>(1, round_saturated(rect.y + rect.height) - y0);
    return gl::Rect{narrow(x0), narrow(y0), narrow(w), narrow(h)};
}

gl::Rect video_rect_logical() {
    auto rect = current_rect();
    if (!rect) return gl::Rect{0, 0, 1, 1};
    return logical_rect(*rect);
}

std::optional<mpv::MpvRect> current_rect() {
    auto rect = video_rect_slot().lock();
    if (!rect) return std::nullopt;
    return *rect;
}

void render_mpv_into(unsigned framebuffer, std::int32_t width, std::int32_t height) {
    std::optional<RenderState>& slot = render_state();
    if (!slot || slot->software) return;
    render_frame(slot->context, static_cast<int>(framebuffer), width, height, 1);
}

void render_mpv_software(SoftImage& image) {
    std::optional<RenderState>& slot = render_state();
    if (!slot || !slot->software || !image.pixels) return;
    (void)slot->context.update();
    slot->context.render_software(image.width, image.height, static_cast<std::size_t>(image.stride),
                                  image.pixels);
    slot->frame_due = false;
}

bool mpv_frame_due() {
    const std::optional<RenderState>& slot = render_state();
    return slot && slot->software && slot->frame_due;
}

int flip_of(std::optional<std::string_view> value) {
    return value == "0" || value == "false" ? 0 : 1;
}

void render_mpv_to_window(std::int32_t width, std::int32_t height) {
    static const int FLIP = flip_of(MPV_FLIP.value());
    std::optional<RenderState>& slot = render_state();
    if (!slot || slot->software) return;
    render_frame(slot->context, 0, width, height, FLIP);
}

void service_mpv() {
    if (const int fd = SERVICE_FD.load(); fd >= 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t got = read(fd, &count, sizeof count);
    }
    std::optional<RenderState>& slot = render_state();
    if (!slot) return;
    mpv::ffi::RenderContext& context = slot->context;
    if (slot->on_video_surface) {
        // The video subsurface draws every new frame itself, paced by its frame callbacks.
        present::with_video_context([&context] { (void)context.update(); });
        present::kick_video();
        return;
    }
    auto area = area_of_surfaces();
    if (!area || !gtk_widget_get_realized(GTK_WIDGET(*area))) return;
    if (!slot->software) {
        gtk_gl_area_make_current(*area);
        if (gtk_gl_area_get_error(*area)) return;
    }
    if (!context.update()) return;
    const DeviceSize size = device_size(*area);
    if (gtk_widget_get_mapped(GTK_WIDGET(*area)) && !present::VIDEO_ACTIVE.load() &&
        video_rect(size.width, size.height, size.scale)) {
        video_pace().note_frame(FramePace::Clock::now());
        slot->frame_due = true;
        queue_redraw(*area);  // the redraw renders it
        return;
    }
    // The frame is taken as shown, so libmpv goes on decoding without a window that draws it.
    context.skip();
}

void release_on_unrealize(GtkGLArea* area) {
    std::optional<RenderState>& slot = render_state();
    if (!slot) return;
    RenderState state = std::move(*slot);
    slot.reset();
    teardown(state, area);
}

void abandon() {
    std::optional<RenderState>& slot = render_state();
    if (!slot) return;
    RenderState state = std::move(*slot);
    slot.reset();
    state.context.set_update_callback(nullptr, nullptr);
    DIRTY.store(false);
    MPV_ON_VIDEO_SURFACE.store(false);
    state.context.leak();
    present::stop_video();
    clear_video_rect();
    if (auto area = area_of_surfaces()) queue_redraw(*area);
}

bool mpv_attached() {
    return render_state().has_value();
}

void stop_native_present() {
    std::optional<RenderState>& slot = render_state();
    if (slot) {
        RenderState state = std::move(*slot);
        slot.reset();
        if (auto area = area_of_surfaces()) {
            teardown(state, *area);
        } else {
            state.context.set_update_callback(nullptr, nullptr);
            if (!state.on_video_surface || !free_on_video_surface(state)) state.context.leak();
        }
    }
    present::stop();
}

void on_native_present_started() {
    std::optional<RenderState>& slot = render_state();
    if (!slot) return;
    auto area = area_of_surfaces();
    if (slot->on_video_surface || slot->software || !area) return;
    RenderState state = std::move(*slot);
    slot.reset();
    const std::string track = playing_video_track(state.mpv);
    if (!track.empty()) deselect_video_track(state.mpv);
    state.context.set_update_callback(nullptr, nullptr);
    gtk_gl_area_make_current(*area);
    state.context.reset();

    bool on_video_surface = false;
    const gl::Rect r = video_rect_logical();
    base::Result<mpv::ffi::RenderContext> context = base::err("");
    auto started = present::start_video(r.x, r.y, r.width, r.height);
    if (started) context = create_render_context(state.mpv);
    if (started && context) {
        on_video_surface = true;
    } else {
        base::log_line("[present] could not move mpv onto the video subsurface (",
                       started ? context.error() : started.error(), "); back on GTK");
        present::stop_video();
        gtk_gl_area_make_current(*area);
        context = create_render_context(state.mpv);
        if (!context) {
            // The player plays on without video output until the next attach.
            base::log_line("[mpv] the render context could not be re-created: ", context.error());
            return;
        }
    }
    context->set_update_callback(on_mpv_update, nullptr);
    MPV_ON_VIDEO_SURFACE.store(on_video_surface);
    state.context = std::move(*context);
    state.on_video_surface = on_video_surface;
    slot.emplace(std::move(state));
    if (!track.empty()) reselect_video_track(slot->mpv, track);
    DIRTY.store(true);
    if (present::ui_ready() && page_frames::store().dirty.load()) present::draw_and_swap();
    present::kick_video();
}

}  // namespace render::linux
