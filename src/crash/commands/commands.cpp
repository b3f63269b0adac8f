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

asio::awaitable<commands::Answer> crash_records_pending_row(framework::InvokeMessage) {
    co_return crash_records_pending();
}

asio::awaitable<commands::Answer> crash_records_mark_sent_row(framework::InvokeMessage call) {
    auto ids =
        commands::args_of(call).required<std::vector<std::string>>("ids", json::as_string_list);
    if (!ids) co_return std::move(ids).take_error();
    co_return json::Value(crash_records_mark_sent(*ids));
}

}  // namespace crash
