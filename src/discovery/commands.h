#pragma once

// The page command `discovery_list`: the LAN servers of the discovery registry. Never fails.

#include "json/json.h"

struct DesktopState;

namespace discovery {

// The registry's servers as an array (empty when its lock is poisoned).
json::Value discovery_list(DesktopState& state);

}  // namespace discovery
