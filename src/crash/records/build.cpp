/*
 * Classifies how a dead run ended and fills its record to match. In build_record the deciding raw
 * section picks the branch: a fatal signal comes first, then a panic, then termination or a normal
 * quit, and what is left is an unclean exit. Termination and a normal quit return their note at
 * once, while the other branches set a reason and go on to the shared fields. fit runs last
 * because it measures the finished record.
 */
#include "crash/records/build.h"

#include "crash/record/files.h"

namespace crash::record {
namespace {

// One optional sign, then decimal digits only: "-11" gives -11, while an empty text, a lone sign
// or "1x" gives none.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
        if (magnitude > std::uint64_t{INT64_MAX} + 1) return std::nullopt;
    }
    if (!negative && magnitude > std::uint64_t{INT64_MAX}) return std::nullopt;
    // The minus is applied while the value is unsigned: -9223372036854775808 has the magnitude
    // 2^63, which no positive int64_t holds, and 0 - 2^63 wraps to the bits of the lowest value.
    return negative ? static_cast<std::int64_t>(0 - magnitude)
                    : static_cast<std::int64_t>(magnitude);
}

// Used when the signal section has no name line. Numbers not listed, including the 0 set for a
// missing one, become the generic SIGNAL.
std::string signal_name(std::int64_t number) {
    switch (number) {
        case 4:
            return "SIGILL";
        case 5:
            return "SIGTRAP";
        case 6:
            return "SIGABRT";
        case 8:
            return "SIGFPE";
        case 11:
            return "SIGSEGV";
        default:
            return "SIGNAL";
    }
}

std::string panic_reason(const PanicInfo& panic) {
    if (panic.location) return "panicked at " + *panic.location + ": " + panic.message;
    return "panicked: " + panic.message;
}

// Works on its own copy, so the caller's PanicInfo keeps the raw text. Frames are only cut to
// module names, while message, location and backtrace get the full line redaction.
PanicInfo redacted(PanicInfo panic, const Scrubber& scrubber) {
    panic.message = scrubber.line(panic.message);
    if (panic.location) panic.location = scrubber.line(*panic.location);
    for (auto& frame : panic.frames) frame = Scrubber::module(frame);
    for (auto& line : panic.backtrace) line = scrubber.line(line);
    return panic;
}

std::optional<std::uint64_t> resident_bytes(const RawSection& section, std::uint64_t page_size) {
    const std::string* statm = section.field("statm");
    if (!statm) return std::nullopt;
    auto pages = memory::parse_statm_resident(*statm);
    if (!pages) return std::nullopt;
    // 1000 pages of 4096 bytes give 4096000. A product past 64 bits is held at the largest value
    // instead of wrapping, and the test for zero comes first because it guards the division.
    if (page_size != 0 && *pages > UINT64_MAX / page_size) return UINT64_MAX;
    return *pages * page_size;
}

// The size cap: the oldest log lines go in eighths, then the older half of the memory samples,
// then the panic's backtrace; what is still too large keeps 16 backtrace entries and is stored.
void fit(CrashRecord& record) {
    for (;;) {
        auto compact = write_record_compact(record);
        // A record that cannot be serialized has no size to trim against and stays as it is.
        if (!compact || compact->size() <= RECORD_CAP) return;
        if (!record.log_tail.empty()) {
            // At least one line goes each round, so the loop always advances: 80 lines lose 10,
            // the 70 left lose 8, and 5 lose 1.
            std::size_t k = std::max<std::size_t>(record.log_tail.size() / 8, 1);
            record.log_tail.erase(record.log_tail.begin(), record.log_tail.begin() + k);
            record.log_tail_note = std::string(TRIMMED_NOTE);
        } else if (record.memory && record.memory->samples.size() >= 2) {
            auto& samples = record.memory->samples;
            // Half rounds down, so 5 samples become 3, then 2, then 1, and the newest one stays.
            samples.erase(samples.begin(), samples.begin() + samples.size() / 2);
        } else if (record.panic && !record.panic->backtrace.empty()) {
            record.panic->backtrace.clear();
        } else {
            if (record.backtrace.size() > LAST_RESORT_FRAMES)
                record.backtrace.resize(LAST_RESORT_FRAMES);
            return;
        }
    }
}

}  // namespace

std::variant<CrashRecord, std::string> build_record(const RunTraces& traces,
                                                    const Scrubber& scrubber) {
    const RunMarker& marker = *traces.marker;
    auto sections = parse_raw(traces.raw);
    // deciding points into sections, and kind into deciding, so sections has to outlive both.
    const RawSection* deciding = worst(sections);
    std::string_view kind = deciding ? std::string_view(deciding->kind) : std::string_view();
    const std::optional<PanicInfo>& panic = traces.panic;

    CrashRecord record;
    std::string reason;
    if (kind == "signal") {
        std::int64_t number = 0;
        if (const std::string* signal = deciding->field("signal"))
            number = signed_decimal(*signal).value_or(0);
        const std::string* name = deciding->field("name");
        std::string signal = name ? *name : signal_name(number);
        const std::string* code = deciding->field("code");
        const std::string* addr = deciding->field("addr");
        // A full reason reads "SIGSEGV (si_code 1, address 0x10) on thread main", with "?" for a
        // missing code or address.
        reason = signal + " (si_code " + (code ? *code : "?") + ", address " +
                 (addr ? *addr : "?") + ")";
        if (const std::string* thread = deciding->field("thread")) {
            record.thread = scrubber.line(*thread);
            reason += " on thread " + *record.thread;
        }
        record.exit_kind = "crash";
        record.crash_signal = signal;
        if (const std::string* state = deciding->field("state")) {
            if (auto bits = parse_decimal(*state, UINT32_MAX))
                record.state_at_crash = WindowState::from_bits(static_cast<std::uint32_t>(*bits));
        }
        record.backtrace = resolve_frames(deciding->frames, deciding->maps, traces.images);
        record.rss_at_crash_bytes = resident_bytes(*deciding, traces.page_size);
    } else if (panic) {
        // Terminated or quit normally after a panic: the panic is what the run is remembered by.
        bool ended_later = kind == "terminated" || kind == "clean_exit";
        record.exit_kind = ended_later ? "panic" : "crash";
        record.crash_signal = "panic";
        reason = panic_reason(*panic);
        record.thread = panic->thread;
    } else if (kind == "terminated") {
        const std::string* signal = deciding->field("signal");
        return "previous run " + std::to_string(marker.pid) + " was terminated by signal " +
               (signal ? *signal : "?");
    } else if (kind == "clean_exit") {
        return "previous run " + std::to_string(marker.pid) + " quit normally";
    } else {
        record.exit_kind = "unclean_exit";
        if (kind == "exit") record.crash_signal = "exit";
        reason = kind == "exit" ? EXIT_TEXT : UNCLEAN_TEXT;
    }

    std::uint64_t occurred = traces.occurred_unix.value_or(traces.now_unix);
    record.id = record_id(occurred, marker.pid);
    record.crash_reason = scrubber.line(reason);
    record.occurred_at = rfc3339(occurred);
    record.detected_at = rfc3339(traces.now_unix);
    record.app_version = marker.app_version;
    record.build_revision = marker.build_revision;
    record.backend = marker.backend;
    record.engine = marker.engine;
    record.os = marker.os;
    record.os_version = marker.os_version;
    record.display = marker.display;
    record.run_started_at = marker.started_at;
    // A clock set back during the run can put the end before the start. The uptime then stays
    // absent, because the unsigned difference would wrap.
    if (marker.started_unix <= occurred) record.uptime_secs = occurred - marker.started_unix;
    record.state = marker.state;
    record.memory = traces.memory;
    if (panic) {
        record.panic = redacted(*panic, scrubber);
        // Frames from the signal section win, and the panic's shortened frames fill in only when
        // there are none.
        if (record.backtrace.empty()) record.backtrace = record.panic->frames;
    }
    record.log_tail = traces.log.lines;
    record.log_tail_note = traces.log.note;
    fit(record);
    return record;
}

}  // namespace crash::record
