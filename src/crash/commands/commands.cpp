#include "crash/commands/commands.h"

namespace crash {

// Record keeping arrives with the crash records service; until then none are set up, so there is
// nothing pending and nothing to mark.
json::Value crash_records_pending() {
    return json::Value::array();
}

std::size_t crash_records_mark_sent(const std::vector<std::string>&) {
    return 0;
}

}  // namespace crash
