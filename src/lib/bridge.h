#pragma once

#include <string>

#include "base/result.h"

namespace shell {

// The page bridge script with the desktop identity filled in.
base::Result<std::string> bridge_script();

}  // namespace shell
