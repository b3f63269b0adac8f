#pragma once

// The page command `discovery_list`: the LAN servers of the discovery registry. Never fails.

#include "json/json.h"

struct DesktopState;

namespace discovery {

// The registry's servers seen in the last 900 s, with their age, as an array (empty when its
// lock is poisoned).
json::Value discovery_list(DesktopState& state);

}  // namespace discovery
