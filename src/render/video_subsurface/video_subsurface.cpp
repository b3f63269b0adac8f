// The video subsurface: its making, drawing, frame callbacks, placement and tear-down.
//
// Threads: the main thread only; `state()` panics elsewhere. The frame callbacks come from GDK's
// dispatch of the default queue there. libmpv's threads touch only render::linux::DIRTY (an
// atomic), taken here with exchange, so a frame flagged between the test and the draw is seen by
// the next trigger. Lock order: none; no lock is taken here.

#include "render/video_subsurface/video_subsurface.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/env.h"
#include "base/immortal.h"
#include "base/io.h"
#include "base/panic.h"
#include "base/text.h"
#include "framework/main_thread.h"
#include "render/egl/egl.h"
#include "render/libwayland/libwayland.h"
#include "render/main_thread/main_thread.h"
#include "render/present_flags/flags.h"
#include "render/subsurface/report.h"
#include "render/video_subsurface/rules.h"

namespace render::wayland_present {
namespace {

using Clock = std::chrono::steady_clock;

constexpr base::Switch CONTENT_TYPE{"MIRN_DESKTOP_WL_CONTENT_TYPE"};

// The content-type hints of wp_content_type_v1.
constexpr std::uint32_t CONTENT_VIDEO = 2;
constexpr std::uint32_t CONTENT_GAME = 3;

struct Video : Subsurface {
    // The hints on the video surface and on the parent, which last as long as the video.
    wl_proxy* video_hint = nullptr;
    wl_proxy* window_hint = nullptr;
};

struct State {
    std::optional<Video> video;
    std::optional<Link> link;
    // The page subsurface's place in the parent and its scale, as it last said.
    gl::Rect page{0, 0, 1, 1};
    std::int32_t page_scale = 1;
    // The video rectangle as last asked for, in the page's logical pixels.
    gl::Rect video_rect{0, 0, 1, 1};
    VideoReport report;
    bool warned_current = false;
};

State& state() {
    if (!base::is_main_thread()) base::panic("the video subsurface used off the main thread");
    static base::Immortal<State> STATE;
    return STATE.get();
}

VideoCounters& counters() {
    static base::Immortal<VideoCounters> COUNTERS;
    return COUNTERS.get();
}

std::atomic<void (*)(std::int32_t, std::int32_t)> g_render_to_window{nullptr};

bool tables_loaded() {
    return libwayland::api() && render::egl::api();
}

CtMode content_type_mode() {
    static const CtMode MODE = [] {
        auto value = CONTENT_TYPE.value();
        // Not UTF-8 counts as unset.
        if (value && !base::is_valid_utf8(*value)) value.reset();
        return content_type_mode_of(value);
    }();
    return MODE;
}

const char* bool_text(bool value) {
    return value ? "true" : "false";
}

// "(a, b)".
std::string pair(std::int32_t a, std::int32_t b) {
    return "(" + std::to_string(a) + ", " + std::to_string(b) + ")";
}

void report_video() {
    if (auto line = state().report.call(Clock::now(), counters())) base::log_line(*line);
}

// ---- Drawing ----

void on_video_frame(void*, wl_proxy* callback, std::uint32_t) noexcept;
constexpr CallbackListener VIDEO_CALLBACK_LISTENER{on_video_frame};

void draw_video_and_swap() {
    State& s = state();
    if (!s.video || !render::egl::api()) return;
    Video& v = *s.video;
    if (!v.begin_draw(s.warned_current, "video")) return;
    if (auto render = g_render_to_window.load()) render(v.device_width(), v.device_height());
    v.request_frame(VIDEO_CALLBACK_LISTENER);
    v.egl.swap();
    counters().swaps.fetch_add(1);
}

// A new video frame is drawn now: the kick's and the frame callback's common part.
void draw_new_video_frame() {
    counters().wakes.fetch_add(1);
    draw_video_and_swap();
    gdk_gl_context_clear_current();
    report_video();
}

void on_video_frame(void*, wl_proxy* callback, std::uint32_t) noexcept {
    framework::guard_main([callback] {
        counters().callbacks.fetch_add(1);
        State& s = state();
        if (libwayland::api()) {
            if (s.video && s.video->pending == callback) s.video->pending = nullptr;
            destroy_proxy(callback);
        }
        if (linux::DIRTY.exchange(false)) {
            if (tables_loaded()) draw_new_video_frame();
        } else {
            counters().parks.fetch_add(1);
            if (s.video) s.video->ready = true;
            if (linux::DIRTY.load()) kick_video();
        }
        report_video();
    });
}

// ---- Making and placing ----

// The video is opaque: the compositor need not draw what it covers.
void set_video_opaque(wl_proxy* compositor, wl_proxy* surface, std::int32_t w, std::int32_t h) {
    wl_proxy* region = create_region(compositor);
    if (!region) return;
    region_add(region, 0, 0, w, h);
    set_opaque_region(surface, region);
    region_destroy(region);
}

constexpr SubsurfaceTexts VIDEO_TEXTS{
    "wl_compositor.create_surface failed for the video surface",
    "wl_subcompositor.get_subsurface failed for the video surface",
};

constexpr EglWindowKind VIDEO_EGL{
    .alpha = false,
    .no_config = "no opaque EGL window config for the video surface",
    .context_failed = "eglCreateContext for the video surface failed",
    .surface_failed = "eglCreateWindowSurface failed for the video surface",
    .current_failed = "eglMakeCurrent failed for the video surface",
    .window_failed = "wl_egl_window_create failed for the video surface",
};

// The video subsurface at `at` below the page, with its EGL context current; ready at once.
base::Result<Video> make_video(const Link& link, const gl::Rect& at, std::int32_t scale) {
    auto opened = open_subsurface(link.parent, link.page, at, scale, VIDEO_TEXTS);
    if (!opened) return std::move(opened).take_error();
    Video v{*opened};
    set_video_opaque(link.parent.compositor, v.surface, at.width, at.height);
    if (auto egl = attach_egl(v, link.egl_display, VIDEO_EGL); !egl) {
        v.close_surface();
        return std::move(egl).take_error();
    }
    v.ready = true;
    return v;
}

// The content-type hints asked for with MIRN_DESKTOP_WL_CONTENT_TYPE, and the line saying which
// the compositor took.
void tag_video(Video& v, const Link& link) {
    const CtMode mode = content_type_mode();
    if (mode == CtMode::Off) return;
    const bool game = mode == CtMode::Game;
    v.video_hint = tag_content_type(link.display, v.surface, CONTENT_VIDEO);
    v.window_hint =
        tag_content_type(link.display, link.parent.surface, game ? CONTENT_GAME : CONTENT_VIDEO);
    base::log_line("[present] wp_content_type_v1: video=", v.video_hint ? "video" : "no",
                   ", toplevel=", v.window_hint ? (game ? "game" : "video") : "no",
                   " (tagged: video ", bool_text(v.video_hint != nullptr), ", toplevel ",
                   bool_text(v.window_hint != nullptr), ")");
}

// Follows a new place of the video subsurface (parent coordinates) or scale.
void move_video(State& s, const gl::Rect& to, std::int32_t scale) {
    if (!s.video || !s.link) return;
    Video& v = *s.video;
    const Subsurface::Change change = v.place(to, scale);
    if (change.resized) {
        set_video_opaque(s.link->parent.compositor, v.surface, v.at.width, v.at.height);
    }
    if (change.moved) commit(v.parent);
    if (change.resized) {
        linux::DIRTY.store(true);
        kick_video();
    }
}

// Why the video subsurface cannot start now, if it cannot.
base::Result<void> can_start() {
    if (!ACTIVE.load()) return base::err("native present is not running");
    if (!libwayland::api()) return base::err("libwayland is not loadable");
    if (!render::egl::api()) return base::err("libEGL is not loadable");
    if (!state().link) return base::err("the UI surface did not record its Wayland link");
    return {};
}

}  // namespace

void page_started(const Link& link, const gl::Rect& page, std::int32_t scale) {
    State& s = state();
    s.link = link;
    s.page = page;
    s.page_scale = std::max(1, scale);
}

void page_moved(const gl::Rect& page, std::int32_t scale) {
    State& s = state();
    s.page = page;
    s.page_scale = std::max(1, scale);
    note_video_geometry(s.video_rect.x, s.video_rect.y, s.video_rect.width, s.video_rect.height);
}

void page_stopped() {
    State& s = state();
    s.link.reset();
    s.page = gl::Rect{0, 0, 1, 1};
    s.page_scale = 1;
}

base::Result<void> start_video(std::int32_t x, std::int32_t y, std::int32_t width,
                               std::int32_t height) {
    if (VIDEO_ACTIVE.load()) return {};
    auto can = can_start();
    if (!can) return std::move(can).take_error();
    State& s = state();
    const Link& link = *s.link;
    s.video_rect = gl::Rect{x, y, std::max(1, width), std::max(1, height)};
    auto made = make_video(link, place_video(s.video_rect, s.page, s.page_scale), s.page_scale);
    if (!made) return std::move(made).take_error();
    tag_video(*made, link);
    const Video& v = s.video.emplace(std::move(*made));
    VIDEO_ACTIVE.store(true);
    commit(link.parent.surface);
    flush(link.display);
    base::log_line("[present] video subsurface ", pair(v.at.width, v.at.height), " logical at ",
                   pair(v.at.x, v.at.y), ", scale ", std::to_string(v.scale),
                   ", below the UI surface, opaque, mpv-paced");
    return {};
}

void stop_video() {
    if (!VIDEO_ACTIVE.exchange(false)) return;
    State& s = state();
    if (!tables_loaded() || !s.video) return;
    Video v = std::move(*s.video);
    s.video.reset();
    v.close_drawing();
    if (v.video_hint) content_type_destroy(v.video_hint);
    if (v.window_hint) content_type_destroy(v.window_hint);
    v.close_surface();
    gdk_gl_context_clear_current();
}

bool with_video_context(const std::function<void()>& op) {
    State& s = state();
    if (!render::egl::api() || !s.video) return false;
    const Video& v = *s.video;
    if (!v.egl.make_current()) return false;
    op();
    release_current(v.egl.display);
    gdk_gl_context_clear_current();
    return true;
}

void note_video_geometry(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
    if (!VIDEO_ACTIVE.load() || !libwayland::api()) return;
    State& s = state();
    s.video_rect = gl::Rect{x, y, std::max(1, width), std::max(1, height)};
    move_video(s, place_video(s.video_rect, s.page, s.page_scale), s.page_scale);
}

void kick_video() {
    State& s = state();
    if (!s.video || !s.video->ready || !tables_loaded()) return;
    const bool missed = s.video->missed;
    if (!missed && !linux::DIRTY.load()) return;
    if (!linux::DIRTY.exchange(false) && !missed) return;
    draw_new_video_frame();
}

void set_render_to_window(void (*render)(std::int32_t width, std::int32_t height)) {
    g_render_to_window.store(render);
}

}  // namespace render::wayland_present
