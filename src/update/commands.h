#pragma once

// The update state as the page reads it (the page commands `updates_get_state` and
// `updates_get_diagnostics`; the check and the install start in the shell's commands). Neither
// fails nor touches the network.

#include "framework/app.h"
#include "json/json.h"

namespace update {

// The current update state object.
json::Value updates_get_state(const framework::AppHandle& app);
// The update diagnostics snapshot.
json::Value updates_get_diagnostics(const framework::AppHandle& app);

}  // namespace update
