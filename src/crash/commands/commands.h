#pragma once

// The crash-record page commands. Both act only while crash records are on for the run and no
// server URL is set (the page is then the embedded bundle, which shows them); otherwise there is
// nothing to list and nothing to mark. Neither fails.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "command_rows/rows.h"
#include "json/json.h"

namespace crash {

// The stored records not yet marked as sent, newest first, as an array of record objects.
json::Value crash_records_pending();
// Marks the named pending records as sent, now; the number this call marked.
std::uint64_t crash_records_mark_sent(const std::vector<std::string>& ids);

// The crash-record rows.
asio::awaitable<commands::Answer> crash_records_pending_row(framework::InvokeMessage call);
asio::awaitable<commands::Answer> crash_records_mark_sent_row(framework::InvokeMessage call);

inline constexpr std::array COMMAND_ROWS = {
    commands::task_row("crash_records_pending", crash_records_pending_row),
    commands::task_row("crash_records_mark_sent", crash_records_mark_sent_row),
};

}  // namespace crash
