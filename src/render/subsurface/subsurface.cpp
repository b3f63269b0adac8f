/*
 * Builds a subsurface in two steps, the Wayland objects first and then the EGL window on them, and
 * keeps its place, size and pacing flags in step with what was sent. Teardown runs the other way:
 * close_drawing comes before close_surface, because the EGL window stands on the wl_surface. The
 * handles are set to null as they are freed, so closing twice does no harm.
 */
#include "render/subsurface/subsurface.h"

#include <algorithm>
#include <utility>

#include "base/io.h"

namespace render::wayland_present {
namespace {

// A logical size of 0 still gives a buffer of 1 pixel; 800 at scale 2 gives 1600.
std::int32_t device(std::int32_t logical, std::int32_t scale) {
    return static_cast<std::int32_t>(std::max<std::int64_t>(1, std::int64_t{logical} * scale));
}

}  // namespace

std::int32_t Subsurface::device_width() const {
    return device(at.width, scale);
}

std::int32_t Subsurface::device_height() const {
    return device(at.height, scale);
}

bool Subsurface::begin_draw(bool& warned, std::string_view which) {
    ready = false;
    if (egl.make_current()) {
        missed = false;
        return true;
    }
    if (!std::exchange(warned, true)) {
        base::log_line("[present] eglMakeCurrent failed for the ", which, " surface (",
                       egl_error_text(last_egl_error()), "); trying again next tick");
    }
    // No frame was drawn, so no frame callback will come to set this again; left false, drawing
    // would stop for good.
    ready = true;
    missed = true;
    return false;
}

void Subsurface::request_frame(const CallbackListener& listener) {
    if (wl_proxy* callback = wayland_present::request_frame(surface, listener)) pending = callback;
}

Subsurface::Change Subsurface::place(const gl::Rect& to, std::int32_t new_scale) {
    const Change change{to.x != at.x || to.y != at.y,
                        to.width != at.width || to.height != at.height || new_scale != scale};
    if (change.moved) {
        at.x = to.x;
        at.y = to.y;
        set_position(role, at.x, at.y);
    }
    if (change.resized) {
        at.width = to.width;
        at.height = to.height;
        scale = new_scale;
        // The new size and scale are stored first because device_width and device_height read
        // them. The buffer scale is pending state that takes effect with the surface's next
        // commit.
        egl.resize(device_width(), device_height());
        set_buffer_scale(surface, scale);
    }
    return change;
}

void Subsurface::close_drawing() {
    if (egl.made()) egl.destroy();
    egl = {};
    if (pending) destroy_proxy(std::exchange(pending, nullptr));
}

void Subsurface::close_surface() {
    if (role) subsurface_destroy(std::exchange(role, nullptr));
    if (surface) surface_destroy(std::exchange(surface, nullptr));
}

base::Result<Subsurface> open_subsurface(const Parent& parent, wl_proxy* below, const gl::Rect& at,
                                         std::int32_t scale, const SubsurfaceTexts& texts) {
    Subsurface s;
    s.parent = parent.surface;
    s.at = at;
    s.scale = scale;
    s.surface = create_surface(parent.compositor);
    if (!s.surface) return base::err(texts.create_failed);
    s.role = get_subsurface(parent.subcompositor, s.surface, parent.surface);
    if (!s.role) {
        s.close_surface();
        return base::err(texts.role_failed);
    }
    // A new wl_subsurface starts synchronised, which would hold its commits back until the parent
    // commits.
    set_desync(s.role);
    if (below) place_below(s.role, below);
    set_position(s.role, at.x, at.y);
    clear_input_region(parent.compositor, s.surface);
    set_buffer_scale(s.surface, scale);
    return s;
}

base::Result<void> attach_egl(Subsurface& s, void* display, const EglWindowKind& kind) {
    auto made = create_egl_window(display, s.surface, s.device_width(), s.device_height(), kind);
    // On failure `s` keeps its Wayland objects, and the caller still has to close them.
    if (!made) return std::move(made).take_error();
    s.egl = *made;
    return {};
}

}  // namespace render::wayland_present
