/*
 * Converts a CrashRecord to JSON and back. Both writers go through to_json and differ only in
 * layout, so the file and the page get the same content. On the way in, read_record_file parses
 * the bytes and read_record fills a fresh record field by field, giving an error rather than a
 * partly filled record. A new field needs a place in the struct, in to_json and twice in
 * read_record: in the key list and in a read of its own.
 */
#include "crash/records/crash_record.h"

#include "crash/record/fields.h"

namespace crash::record {
namespace {

// A nested object that may be null or missing: absent then.
template <class T, class Read>
base::Result<std::optional<T>> optional_object(const Fields& fields, std::string_view key,
                                               Read read) {
    // A missing key and an explicit null both mean absent, so the null that to_json writes for an
    // empty display comes back as no display. A value that is present but malformed is an error,
    // with the key in front to show which part of the record failed.
    const json::Value* value = fields.find(key);
    if (!value || value->is_null()) return std::optional<T>();
    auto object = read(*value);
    if (!object) return base::err(std::string(key) + ": " + object.error());
    return std::optional<T>(std::move(*object));
}

}  // namespace

// Plain members are written as they are, while an empty optional becomes null. read_record relies
// on this split: it demands the first kind and accepts null for the second.
json::Value to_json(const CrashRecord& r) {
    return {
        {"schema", r.schema},
        {"id", text_value(r.id)},
        {"exit_kind", text_value(r.exit_kind)},
        {"crash_signal", optional_text(r.crash_signal)},
        {"crash_reason", text_value(r.crash_reason)},
        {"occurred_at", text_value(r.occurred_at)},
        {"detected_at", text_value(r.detected_at)},
        {"app_version", text_value(r.app_version)},
        {"build_revision", text_value(r.build_revision)},
        {"backend", text_value(r.backend)},
        {"engine", optional_text(r.engine)},
        {"os", text_value(r.os)},
        {"os_version", text_value(r.os_version)},
        {"display", r.display ? to_json(*r.display) : json::Value(nullptr)},
        {"run_started_at", text_value(r.run_started_at)},
        {"uptime_secs", optional_value(r.uptime_secs)},
        {"state", to_json(r.state)},
        {"state_at_crash", r.state_at_crash ? to_json(*r.state_at_crash) : json::Value(nullptr)},
        {"thread", optional_text(r.thread)},
        {"backtrace", text_list(r.backtrace)},
        {"rss_at_crash_bytes", optional_value(r.rss_at_crash_bytes)},
        {"memory", r.memory ? memory::to_json(*r.memory) : json::Value(nullptr)},
        {"panic", r.panic ? to_json(*r.panic) : json::Value(nullptr)},
        {"log_tail", text_list(r.log_tail)},
        {"log_tail_note", optional_text(r.log_tail_note)},
        {"sent_at", optional_text(r.sent_at)}};
}

base::Result<CrashRecord> read_record(const json::Value& value) {
    auto fields = Fields::of(value, {"schema",        "id",           "exit_kind",
                                     "crash_signal",  "crash_reason", "occurred_at",
                                     "detected_at",   "app_version",  "build_revision",
                                     "backend",       "engine",       "os",
                                     "os_version",    "display",      "run_started_at",
                                     "uptime_secs",   "state",        "state_at_crash",
                                     "thread",        "backtrace",    "rss_at_crash_bytes",
                                     "memory",        "panic",        "log_tail",
                                     "log_tail_note", "sent_at"});
    if (!fields) return std::move(fields).take_error();
    CrashRecord r;
    // The number is kept as the file gives it, with no comparison to RECORD_SCHEMA here, so a
    // record that mark_sent rewrites keeps the schema it was stored with.
    CRASH_READ_INTO(r.schema, fields->required<std::uint32_t>("schema"));
    CRASH_READ_INTO(r.id, fields->required<std::string>("id"));
    CRASH_READ_INTO(r.exit_kind, fields->required<std::string>("exit_kind"));
    CRASH_READ_INTO(r.crash_signal, fields->optional<std::string>("crash_signal"));
    CRASH_READ_INTO(r.crash_reason, fields->required<std::string>("crash_reason"));
    CRASH_READ_INTO(r.occurred_at, fields->required<std::string>("occurred_at"));
    CRASH_READ_INTO(r.detected_at, fields->required<std::string>("detected_at"));
    CRASH_READ_INTO(r.app_version, fields->required<std::string>("app_version"));
    CRASH_READ_INTO(r.build_revision, fields->required<std::string>("build_revision"));
    CRASH_READ_INTO(r.backend, fields->required<std::string>("backend"));
    CRASH_READ_INTO(r.engine, fields->optional<std::string>("engine"));
    CRASH_READ_INTO(r.os, fields->required<std::string>("os"));
    CRASH_READ_INTO(r.os_version, fields->required<std::string>("os_version"));
    CRASH_READ_INTO(r.display, optional_object<DisplayServer>(*fields, "display", read_display));
    CRASH_READ_INTO(r.run_started_at, fields->required<std::string>("run_started_at"));
    CRASH_READ_INTO(r.uptime_secs, fields->optional<std::uint64_t>("uptime_secs"));
    // state cannot go through optional_object, because it must be present: a missing key is an
    // error, and a null goes to read_window_state instead of counting as absent.
    const json::Value* state = fields->find("state");
    if (!state) return base::err("missing field `state`");
    auto read_state = read_window_state(*state);
    if (!read_state) return base::err("state: " + read_state.error());
    r.state = *read_state;
    CRASH_READ_INTO(r.state_at_crash,
                    optional_object<WindowState>(*fields, "state_at_crash", read_window_state));
    CRASH_READ_INTO(r.thread, fields->optional<std::string>("thread"));
    CRASH_READ_INTO(r.backtrace, fields->required<std::vector<std::string>>("backtrace"));
    CRASH_READ_INTO(r.rss_at_crash_bytes, fields->optional<std::uint64_t>("rss_at_crash_bytes"));
    CRASH_READ_INTO(
        r.memory, optional_object<memory::MemoryHistory>(*fields, "memory", memory::read_history));
    CRASH_READ_INTO(r.panic, optional_object<PanicInfo>(*fields, "panic", read_panic));
    CRASH_READ_INTO(r.log_tail, fields->required<std::vector<std::string>>("log_tail"));
    CRASH_READ_INTO(r.log_tail_note, fields->optional<std::string>("log_tail_note"));
    // Absent here is what marks a record as pending, and mark_sent passes over records where it is
    // set.
    CRASH_READ_INTO(r.sent_at, fields->optional<std::string>("sent_at"));
    return r;
}

// The pretty form is larger than the compact one, so a record trimmed to RECORD_CAP can take more
// than 98304 bytes on disk. RECORD_FILE_LIMIT is set well above that.
base::Result<std::string> write_record_file(const CrashRecord& record) {
    return json::to_pretty(to_json(record));
}

base::Result<std::string> write_record_compact(const CrashRecord& record) {
    return json::to_compact(to_json(record));
}

// Either stage can fail: bytes that do not parse give the parser's error, and a missing or
// malformed field gives the one from read_record. load_records and mark_sent skip the file in both
// cases.
base::Result<CrashRecord> read_record_file(std::string_view bytes) {
    auto value = parse_file(bytes);
    if (!value) return std::move(value).take_error();
    return read_record(*value);
}

}  // namespace crash::record
