#pragma once

// The crash record: one earlier run that ended without a clean exit, as the page receives it and
// as records/<id>.json keeps it. 26 keys in a fixed order, every key every time (absent values as
// null), pretty in its file and compact for the page and the size cap; read under the rules of
// crash/record/fields.h, so keys added later do not make an older reader refuse a record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crash/memory/memory.h"
#include "crash/record/formats.h"
#include "json/json.h"

namespace crash::record {

inline constexpr std::uint32_t RECORD_SCHEMA = 2;

struct CrashRecord {
    std::uint32_t schema = RECORD_SCHEMA;
    std::string id;                           // record_id of the end and the run's pid
    std::string exit_kind;                    // "crash", "panic" or "unclean_exit"
    std::optional<std::string> crash_signal;  // "SIGSEGV", ..., "panic", "exit"
    std::string crash_reason;                 // redacted
    std::string occurred_at;
    std::string detected_at;
    std::string app_version;
    std::string build_revision;
    std::string backend;
    std::optional<std::string> engine;
    std::string os;
    std::string os_version;
    std::optional<DisplayServer> display;
    std::string run_started_at;
    std::optional<std::uint64_t> uptime_secs;
    WindowState state;
    std::optional<WindowState> state_at_crash;
    std::optional<std::string> thread;
    std::vector<std::string> backtrace;
    std::optional<std::uint64_t> rss_at_crash_bytes;
    std::optional<memory::MemoryHistory> memory;
    std::optional<PanicInfo> panic;  // redacted
    std::vector<std::string> log_tail;
    std::optional<std::string> log_tail_note;
    std::optional<std::string> sent_at;  // absent while the record is pending

    bool operator==(const CrashRecord&) const = default;
};

json::Value to_json(const CrashRecord& record);
base::Result<CrashRecord> read_record(const json::Value& value);

// The bytes of records/<id>.json.
base::Result<std::string> write_record_file(const CrashRecord& record);
// What the page receives and the size cap measures.
base::Result<std::string> write_record_compact(const CrashRecord& record);
base::Result<CrashRecord> read_record_file(std::string_view bytes);

}  // namespace crash::record
