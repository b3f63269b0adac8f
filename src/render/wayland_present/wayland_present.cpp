#include "render/wayland_present/wayland_present.h"

// The presenter is not built yet: it never runs.

namespace render::wayland_present {

bool ensure(GtkGLArea*) {
    return false;
}
bool ui_ready() {
    return false;
}
void draw_and_swap() {}
void note_geometry(GtkGLArea*) {}
void kick_video() {}

}  // namespace render::wayland_present
