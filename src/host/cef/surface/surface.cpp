#include "host/cef/surface/surface.h"

// The engine is not linked yet: no browser exists, so there is nothing to create, watch or close.

namespace host::cef::surface {

base::Result<void> create(const std::string&, const ViewState&) {
    return {};
}
void arm_first_paint_watchdog() {}
void shutdown() {}

}  // namespace host::cef::surface
