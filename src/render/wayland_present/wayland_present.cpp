#include "render/wayland_present/wayland_present.h"

#include <atomic>

// The presenter is not built yet: it never runs, so the video subsurface never starts either.

namespace render::wayland_present {
namespace {

std::atomic<void (*)()> g_on_started{nullptr};
std::atomic<void (*)(std::int32_t, std::int32_t)> g_render_to_window{nullptr};

}  // namespace

bool ensure(GtkGLArea*) {
    return false;
}
bool ui_ready() {
    return false;
}
void draw_and_swap() {}
void note_geometry(GtkGLArea*) {}
void tick_backstop() {}
void stop() {
    stop_video();
}

base::Result<void> start_video(std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
    return base::err("the native presenter is not available in this build");
}
void stop_video() {
    VIDEO_ACTIVE.store(false);
}
bool with_video_context(const std::function<void()>&) {
    return false;
}
void note_video_geometry(std::int32_t, std::int32_t, std::int32_t, std::int32_t) {}
void kick_video() {}

void set_video_path(VideoPath path) {
    g_on_started.store(path.on_native_present_started);
    g_render_to_window.store(path.render_mpv_to_window);
}

}  // namespace render::wayland_present
