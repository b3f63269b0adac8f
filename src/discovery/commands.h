#pragma once

// The page command `discovery_list`: the LAN servers of the discovery registry. Never fails.

#include <array>
#include <asio/awaitable.hpp>

#include "command_rows/rows.h"
#include "json/json.h"

struct DesktopState;

namespace discovery {

// The registry's servers seen in the last 900 s, with their age, as an array (empty when its
// lock is poisoned).
json::Value discovery_list(DesktopState& state);

// The discovery row.
asio::awaitable<commands::Answer> discovery_list_row(framework::InvokeMessage call);

inline constexpr std::array COMMAND_ROWS = {
    commands::task_row("discovery_list", discovery_list_row),
};

}  // namespace discovery
