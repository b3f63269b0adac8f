#pragma once

// The crash-record page commands. Neither fails: without crash records set up, or with a server
// URL given, there is nothing to list or mark.

#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "commands/rows/rows.h"
#include "json/json.h"

namespace crash {

// The stored crash records not yet marked as sent, as an array.
json::Value crash_records_pending();
// Marks the named records as sent; the number marked.
std::size_t crash_records_mark_sent(const std::vector<std::string>& ids);

// The crash-record rows.
asio::awaitable<commands::Answer> crash_records_pending_row(framework::InvokeMessage call);
asio::awaitable<commands::Answer> crash_records_mark_sent_row(framework::InvokeMessage call);

inline constexpr std::array COMMAND_ROWS = {
    commands::task_row("crash_records_pending", crash_records_pending_row),
    commands::task_row("crash_records_mark_sent", crash_records_mark_sent_row),
};

}  // namespace crash
