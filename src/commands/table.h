#pragma once

// The page command table: every command the page may call, how the dispatcher runs it, and its
// body, joined from the rows each family exports (command_rows/rows.h). The dispatcher and the
// page's permission capability both come from this one table.

#include <span>
#include <string_view>

#include "command_rows/rows.h"

namespace commands {

// The 36 commands, in the order the permission capability lists them.
std::span<const Command> command_table();

// The row named exactly `name` (bytes and case; no trimming, prefixes or aliases); null if none.
const Command* find_command(std::string_view name);

}  // namespace commands
