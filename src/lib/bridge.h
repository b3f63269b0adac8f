#pragma once

#include <string>

#include "base/result.h"

namespace shell {

// The page bridge script (window.__MIRN_DESKTOP__) with the desktop identity filled in:
// "could not serialize the desktop info: " and the writer's text when that cannot be written.
base::Result<std::string> bridge_script();

}  // namespace shell
