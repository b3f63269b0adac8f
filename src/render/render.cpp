#include "render/render.h"

// The GL surface stack is not built yet: the window stays as the framework made it.

namespace render::linux {

base::Result<void> make_window_opaque(const framework::Window&) {
    return {};
}
base::Result<void> install_test_layer(const framework::Window&) {
    return {};
}
base::Result<host::cef::surface::ViewState> cef_view_state(const framework::Window&) {
    return host::cef::surface::ViewState{};
}

}  // namespace render::linux
