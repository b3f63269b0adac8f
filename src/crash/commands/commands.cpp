/*
 * Answers the page's two crash-record commands from the record store. The row functions unpack the
 * call and wrap the result, while the plain functions do the work and first test for a server URL
 * and a run context, so the page gets an empty array or 0 when crash records are off.
 */
#include "crash/commands/commands.h"

#include "crash/crash.h"
#include "crash/record/files.h"
#include "crash/records/store.h"
#include "server_url/server_url.h"

namespace crash {

json::Value crash_records_pending() {
    json::Value pending = json::Value::array();
    Ctx* ctx = context();
    if (raw_server_url() || !ctx) return pending;
    for (const auto& record : record::load_records(ctx->records_dir)) {
        if (!record.sent_at) pending.push_back(record::to_json(record));
    }
    return pending;
}

std::uint64_t crash_records_mark_sent(const std::vector<std::string>& ids) {
    Ctx* ctx = context();
    if (raw_server_url() || !ctx) return 0;
    return record::mark_sent(ctx->records_dir, ids, record::unix_now());
}

asio::awaitable<commands::Answer> crash_records_pending_row(framework::InvokeMessage) {
    co_return crash_records_pending();
}

asio::awaitable<commands::Answer> crash_records_mark_sent_row(framework::InvokeMessage call) {
    auto ids =
        commands::args_of(call).required<std::vector<std::string>>("ids", json::as_string_list);
    // An `ids` argument that can't be read is answered with its error before any record is
    // touched.
    if (!ids) co_return std::move(ids).take_error();
    co_return json::Value(crash_records_mark_sent(*ids));
}

}  // namespace crash
