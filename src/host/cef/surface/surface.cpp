#include "host/cef/surface/surface.h"

#include "render/linux/video.h"

// The engine is not linked yet: no browser exists, so there is nothing to create, watch or close.

namespace host::cef::surface {

base::Result<void> create(const std::string&, const ViewState&) {
    return {};
}
void arm_first_paint_watchdog() {}
void shutdown() {
    render::linux::stop_native_present();
}

}  // namespace host::cef::surface
