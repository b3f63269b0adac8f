#pragma once

// The crash-record page commands. Neither fails: without crash records set up, or with a server
// URL given, there is nothing to list or mark.

#include <cstddef>
#include <string>
#include <vector>

#include "json/json.h"

namespace crash {

// The stored crash records not yet marked as sent, as an array.
json::Value crash_records_pending();
// Marks the named records as sent; the number marked.
std::size_t crash_records_mark_sent(const std::vector<std::string>& ids);

}  // namespace crash
