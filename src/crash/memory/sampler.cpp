/*
 * Runs a background thread that measures memory at intervals and rewrites one JSON file with the
 * history so far. `spawn` starts `run` on a detached thread; each round `take` collects a sample
 * from malloc and /proc, the history absorbs it, and the file is replaced. `stop` and the thread
 * share one process-wide flag, which `run` consults as it writes.
 */
#include "crash/memory/sampler.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/file.h"
#include "base/immortal.h"
#include "base/io.h"
#include "base/thread.h"
#include "crash/record/files.h"
#include "crash/record/redact.h"
#include "crash/state/state.h"

namespace crash::memory {
namespace {

// Files under /proc report a size of zero, so the reads get a fixed bound instead of relying on
// the file's size.
constexpr std::size_t kProcFileLimit = 64 * 1024;

StopFlag& process_flag() {
    static base::Immortal<StopFlag> flag;
    return *flag;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Compares before adding, since the sum itself would wrap: with b = 5, any a above UINT64_MAX
    // - 5 gives UINT64_MAX.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::optional<std::uint32_t> pid_name(std::string_view name) {
    auto pid = record::parse_decimal(name, UINT32_MAX);
    if (!pid) return std::nullopt;
    return static_cast<std::uint32_t>(*pid);
}

}  // namespace

void StopFlag::set() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
}

// Neither wakes nor joins the thread, which may be asleep; it finds the flag set when it next
// tries to write.
void stop() {
    process_flag().set();
}

namespace sampler {

// `process` is a name under /proc, either a pid or "self". Empty when the process is already gone;
// 800 pages of 4096 bytes give 3276800.
std::optional<std::uint64_t> rss_of(std::string_view process, std::uint64_t page_size) {
    auto text = base::read_small_file("/proc/" + std::string(process) + "/statm", kProcFileLimit);
    if (!text) return std::nullopt;
    auto pages = parse_statm_resident(*text);
    if (!pages) return std::nullopt;
    return *pages * page_size;
}

// Returns (pid, parent pid) for every process it can read, not just the helpers; `take` narrows
// them down with `descendants`. Names that aren't numbers, and processes that end during the scan,
// are skipped.
std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> helpers() {
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    while (dirent* entry = ::readdir(proc)) {
        auto pid = pid_name(entry->d_name);
        if (!pid) continue;
        auto stat =
            base::read_small_file("/proc/" + std::to_string(*pid) + "/stat", kProcFileLimit);
        if (!stat) continue;
        if (auto parent = parse_stat_ppid(*stat)) pairs.emplace_back(*pid, *parent);
    }
    ::closedir(proc);
    return pairs;
}

MemorySample take(std::uint32_t pid, std::uint64_t started_unix) {
    long page = ::sysconf(_SC_PAGESIZE);
    std::uint64_t page_size = page <= 0 ? 4096 : static_cast<std::uint64_t>(page);
    std::uint64_t now = record::unix_now();
    MemorySample sample;

    struct mallinfo2 info = ::mallinfo2();
    // `hblkhd`, the bytes in mmapped blocks, is outside `arena` and `uordblks`, so it is added to
    // both: arena 100, in use 60 and mmapped 40 give 140 held and 100 in use.
    sample.malloc_held_bytes = saturating_add(info.arena, info.hblkhd);
    sample.malloc_in_use_bytes = saturating_add(info.uordblks, info.hblkhd);

    // If /proc can't be listed both helper fields stay empty, which differs from a count of 0.
    if (auto pairs = helpers()) {
        auto children = descendants(*pairs, pid);
        std::uint64_t total = 0;
        for (auto child : children) {
            // A child that has ended since the scan adds 0 bytes but still counts in
            // `helper_count`.
            total = saturating_add(total, rss_of(std::to_string(child), page_size).value_or(0));
        }
        sample.helper_count = static_cast<std::uint32_t>(children.size());
        sample.helpers_rss_bytes = total;
    }

    if (auto meminfo = base::read_small_file("/proc/meminfo", kProcFileLimit)) {
        sample.system_total_bytes = parse_meminfo(*meminfo, "MemTotal");
        sample.system_available_bytes = parse_meminfo(*meminfo, "MemAvailable");
        sample.swap_total_bytes = parse_meminfo(*meminfo, "SwapTotal");
        sample.swap_free_bytes = parse_meminfo(*meminfo, "SwapFree");
    }

    sample.player_open = (STATE_BITS.load() & STATE_PLAYER_OPEN) != 0;
    sample.at = record::rfc3339(now);
    // The wall clock may be set back below the start time; the unsigned difference would then wrap
    // to a huge uptime.
    sample.uptime_secs = now > started_unix ? now - started_unix : 0;
    sample.rss_bytes = rss_of("self", page_size);
    return sample;
}

void run(const std::filesystem::path& file, std::uint32_t pid, std::uint64_t started_unix,
         Timing timing, StopFlag& stop) {
    MemoryHistory history;
    std::this_thread::sleep_for(timing.first);
    for (;;) {
        history.push(take(pid, started_unix));
        if (auto bytes = json::to_compact(to_json(history))) {
            // A failed write is ignored because the next round writes the whole history again.
            bool written = stop.unless_set([&] { (void)record::write_atomic(file, *bytes); });
            if (!written) return;
        }
        std::this_thread::sleep_for(timing.period);
    }
}

void spawn(std::filesystem::path file, std::uint32_t pid, std::uint64_t started_unix,
           Timing timing) {
    // The lambda copies its arguments, as the detached thread outlives this call; the flag is a
    // static and can be passed by reference.
    auto thread = base::spawn_thread({.name = "mirn-memory"},
                                     [=] { run(file, pid, started_unix, timing, process_flag()); });
    if (!thread) {
        base::log_line("mirn: memory samples disabled: ", thread.error());
        return;
    }
    thread->detach();
}

}  // namespace sampler
}  // namespace crash::memory
