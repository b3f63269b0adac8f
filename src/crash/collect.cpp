#include "crash/collect.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/file.h"
#include "base/text.h"
#include "crash/crash.h"
#include "crash/log/log.h"
#include "crash/record/fields.h"
#include "crash/record/files.h"
#include "crash/records/build.h"
#include "crash/records/store.h"
#include "crash/unix/system.h"

namespace crash {
namespace {

namespace fs = std::filesystem;

// A run's file as text, invalid UTF-8 replaced: a memory map may name files in any encoding, and
// a read may stop inside a character. Regular files only, opened without waiting.
std::optional<std::string> read_text(const fs::path& file, std::size_t limit) {
    auto bytes = base::read_small_file(file, limit);
    if (!bytes) return std::nullopt;
    return base::is_valid_utf8(*bytes) ? std::move(*bytes) : base::to_utf8_lossy(*bytes);
}

// A run's JSON file read by `read` (bytes to a result); none when unreadable.
template <class Read>
auto read_json(const fs::path& file, std::size_t limit, Read read)
    -> std::optional<std::remove_cvref_t<decltype(*read(std::string_view()))>> {
    auto bytes = base::read_small_file(file, limit);
    if (!bytes) return std::nullopt;
    auto object = read(*bytes);
    if (!object) return std::nullopt;
    return std::move(*object);
}

base::Result<memory::MemoryHistory> read_history_file(std::string_view bytes) {
    auto value = record::parse_file(bytes);
    if (!value) return std::move(value).take_error();
    return memory::read_history(*value);
}

// When the history's newest sample was taken; none without one, or for a time past `now`.
std::optional<std::uint64_t> last_sample_unix(const std::optional<memory::MemoryHistory>& history,
                                              std::uint64_t started_unix, std::uint64_t now) {
    if (!history || history->samples.empty()) return std::nullopt;
    std::uint64_t uptime = history->samples.back().uptime_secs;
    if (uptime > now || started_unix > now - uptime) return std::nullopt;
    return started_unix + uptime;
}

std::uint64_t page_size() {
    long size = ::sysconf(_SC_PAGESIZE);
    return size < 1 ? 4096 : static_cast<std::uint64_t>(size);
}

// The marker as it was found (its name may spell the pid as "+17"), then the run's other files.
void remove_run_files(const fs::path& marker, const fs::path& crash_dir, std::uint32_t pid) {
    (void)::unlink(marker.c_str());
    for (auto suffix : RUN_FILE_SUFFIXES) {
        if (suffix != ".json") (void)::unlink(run_file(crash_dir, pid, suffix).c_str());
    }
}

// Marks the run as tried once; false when that cannot be remembered (then it is not kept).
bool note_unsaved(const fs::path& flag) {
    int fd = ::open(flag.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

fs::path run_file(const fs::path& crash_dir, std::uint32_t pid, std::string_view suffix) {
    return crash_dir / ("run-" + std::to_string(pid) + std::string(suffix));
}

std::optional<std::uint32_t> marker_pid(std::string_view name) {
    if (name.size() < 9 || !name.starts_with("run-") || !name.ends_with(".json"))
        return std::nullopt;
    auto pid = record::parse_decimal(name.substr(4, name.size() - 9), UINT32_MAX);
    if (!pid) return std::nullopt;
    return static_cast<std::uint32_t>(*pid);
}

std::vector<std::string> collect_previous(const fs::path& crash_dir, const fs::path& records_dir,
                                          const fs::path& log_file, std::uint32_t pid,
                                          const record::Scrubber& scrubber) {
    std::vector<std::string> notes;
    auto boot = unix::boot_id();

    std::vector<std::pair<std::uint32_t, fs::path>> markers;
    std::error_code error;
    fs::directory_iterator it(crash_dir, error);
    if (error) return notes;
    for (fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        auto name = base::to_utf8_lossy(it->path().filename().string());
        if (auto run = marker_pid(name)) markers.emplace_back(*run, it->path());
    }

    // Both logs are read once, for the first run whose output went to them: nothing is written
    // to them while the collection runs.
    std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> logs;
    for (const auto& [run, marker_path] : markers) {
        auto marker = read_json(marker_path, MARKER_LIMIT, record::read_marker_file);
        if (!marker) {
            (void)::unlink(marker_path.c_str());
            continue;
        }
        bool other_boot = boot && marker->boot_id && *boot != *marker->boot_id;
        bool dead = other_boot || run == pid || !unix::pid_alive(static_cast<pid_t>(run));
        if (!dead) continue;

        auto raw_path = run_file(crash_dir, run, ".raw");
        auto panic_path = run_file(crash_dir, run, ".panic.json");
        auto images_path = run_file(crash_dir, run, ".images");
        auto memory_path = run_file(crash_dir, run, ".memory.json");

        record::RunTraces traces;
        traces.memory = read_json(memory_path, MEMORY_LIMIT, read_history_file);
        std::string raw = read_text(raw_path, RAW_LIMIT).value_or("");
        traces.panic = read_json(panic_path, PANIC_LIMIT, record::read_panic_file);
        std::string images = read_text(images_path, IMAGES_LIMIT).value_or("");
        if (marker->log_captured) {
            if (!logs) {
                logs.emplace(log::read_tail(log_file, LOG_READ_LIMIT),
                             log::read_tail(log::rotated_path(log_file), LOG_READ_LIMIT));
            }
            traces.log = record::log_tail(logs->first, logs->second, run, scrubber);
        } else {
            traces.log.note = "this run's output did not go to the log file";
        }
        traces.now_unix = record::unix_now();
        // The newest trace the run itself left: the raw record (written as it died), the panic
        // file, its last memory sample, its marker. desktop.log is shared with the runs before
        // and after, which touch it, so its time is only the last resort.
        auto newest = [&](std::optional<std::uint64_t> time) {
            if (time && (!traces.occurred_unix || *time > *traces.occurred_unix))
                traces.occurred_unix = time;
        };
        if (!raw.empty()) newest(mtime_unix(raw_path));
        if (traces.panic) newest(mtime_unix(panic_path));
        newest(last_sample_unix(traces.memory, marker->started_unix, traces.now_unix));
        newest(mtime_unix(marker_path));
        if (!traces.occurred_unix && marker->log_captured)
            traces.occurred_unix = mtime_unix(log_file);
        traces.marker = &*marker;
        traces.raw = raw;
        traces.images = images;
        traces.page_size = page_size();

        bool keep = false;
        auto built = record::build_record(traces, scrubber);
        if (auto* note = std::get_if<std::string>(&built)) {
            notes.push_back(std::move(*note));
        } else {
            const auto& rec = std::get<record::CrashRecord>(built);
            if (auto stored = record::store_record(records_dir, rec)) {
                notes.push_back("crash record " + rec.id + " saved from the previous run: " +
                                rec.exit_kind + " " + rec.crash_signal.value_or("(no signal)"));
            } else {
                notes.push_back("could not save the crash record " + rec.id + ": " +
                                stored.error());
                // A store that fails once (a full disk at start) gets one more start; one that
                // fails again must not repeat its note forever. This run's own pid cannot wait:
                // its files are about to become this run's.
                keep = run != pid && note_unsaved(run_file(crash_dir, run, ".unsaved"));
            }
        }
        if (!keep) remove_run_files(marker_path, crash_dir, run);
    }
    return notes;
}

}  // namespace crash
