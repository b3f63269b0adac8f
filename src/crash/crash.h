#pragma once

// Crash records and diagnostics as the rest of the program uses them: `init` turns what dead
// earlier runs left into crash records (crash/collect.h) and sets up this run's diagnostics (log
// capture, GLib writer, run marker, raw record, signal handlers and exit hook, panic hook, memory
// sampler), and `mark_clean_exit` ends them; from `init` on, `note_state` (crash/state) keeps the
// run marker's window-state flags current.
//
// Locks: the run context's marker slot is held only while the marker file is written or the
// run's files are removed, and nothing else is taken under it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/panic.h"
#include "base/result.h"
#include "base/slot.h"
#include "crash/log/log.h"
#include "crash/record/formats.h"
#include "crash/state/state.h"
#include "crash/unix/signals.h"

namespace crash {

// The run context: published once at the end of a completed `init`, never replaced or dropped.
struct Ctx {
    std::filesystem::path crash_dir;
    std::filesystem::path records_dir;
    // The only copy the marker file is written from; the file is written under its lock.
    base::Slot<record::RunMarker> marker;
    std::shared_ptr<log::Log> log;  // null when the capture did not start
    std::uint32_t pid = 0;
    int raw_file = -1;  // run-<pid>.raw; the handlers write it through unix::RAW_FD
    std::atomic<std::uint32_t> panic_count{0};
};

// The context, or null before `init` completed (or when it stopped early).
Ctx* context();

// Set by the first `mark_clean_exit`.
extern std::atomic<bool> FINISHED;

// The first call of `run`, on the main thread before any long-lived thread exists: collects the
// dead runs (their notes follow this run's start line in the log), removes what an earlier run of
// this pid left, then starts the run's diagnostics. Problems print one line each and only the
// affected feature is missing. `engine_version` is the browser engine's version text the program
// was built against.
void init(std::string_view app_identifier, std::string_view engine_version);

// Once per process: the exit is clean for the exit hook, the sampler stops, the run's files go
// (or, after a panic, stay, with "kind=clean_exit" added to the raw record), and standard error is
// given back after the log pipe drained.
void mark_clean_exit();

// MIRN_DESKTOP_LOG_DIR when set and not empty, else "logs" in the application's directory under
// the user's data directory; none when the user has none.
std::optional<std::filesystem::path> log_dir(std::string_view app_identifier);

// Writes run-<pid>.json (the marker's own pid) into `crash_dir`.
base::Result<void> write_marker(const std::filesystem::path& crash_dir,
                                const record::RunMarker& marker);

// A file's modification time in whole Unix seconds (links followed); none when unreadable or
// earlier than the epoch.
std::optional<std::uint64_t> mtime_unix(const std::filesystem::path& file);

// Puts the crash records' hook in front of the installed panic hook: each panic is counted in the
// run context and written to `panic_file` (run-<pid>.panic.json) before the previous hook runs.
void install_panic_hook(std::filesystem::path panic_file);
// Writes one panic's file: message (first 2000 characters), location, thread, time, frames,
// symbolic backtrace (first 120 lines) and `count`. Concurrent panics write one after the other;
// one that waits too long for its turn is not written.
void write_panic(const std::filesystem::path& panic_file, const base::PanicInfo& info,
                 std::uint32_t count);

}  // namespace crash
