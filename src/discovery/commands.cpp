#include "discovery/commands.h"

#include "lib/state/desktop_state.h"

namespace discovery {

// The browse thread that fills the registry arrives with the discovery service: until then the
// registry stays empty.
json::Value discovery_list(DesktopState&) {
    return json::Value::array();
}

}  // namespace discovery
