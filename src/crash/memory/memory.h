#pragma once

// The memory history of a run: the newest 30 minute-by-minute samples of this process, its
// descendant processes and the machine, with the run's peaks, kept in run-<pid>.memory.json
// (compact JSON) for the next start to find if the run dies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/json.h"

namespace crash::memory {

inline constexpr std::uint64_t INTERVAL_SECS = 60;
inline constexpr std::size_t KEPT_SAMPLES = 30;

struct MemorySample {
    std::string at;
    std::uint64_t uptime_secs = 0;
    std::optional<std::uint64_t> rss_bytes;
    std::optional<std::uint64_t> malloc_held_bytes;
    std::optional<std::uint64_t> malloc_in_use_bytes;
    std::optional<std::uint64_t> helpers_rss_bytes;
    std::optional<std::uint32_t> helper_count;
    std::optional<std::uint64_t> system_available_bytes;
    std::optional<std::uint64_t> system_total_bytes;
    std::optional<std::uint64_t> swap_free_bytes;
    std::optional<std::uint64_t> swap_total_bytes;
    bool player_open = false;

    bool operator==(const MemorySample&) const = default;
};

struct MemoryHistory {
    std::uint64_t interval_secs = INTERVAL_SECS;
    std::uint64_t sample_count = 0;
    std::vector<MemorySample> samples;  // oldest first
    std::optional<std::uint64_t> peak_rss_bytes;
    std::optional<std::uint64_t> peak_malloc_held_bytes;
    std::optional<std::uint64_t> peak_helpers_rss_bytes;
    std::optional<std::uint64_t> min_system_available_bytes;

    void push(MemorySample sample);
    bool operator==(const MemoryHistory&) const = default;
};

json::Value to_json(const MemorySample& sample);
json::Value to_json(const MemoryHistory& history);
base::Result<MemorySample> read_sample(const json::Value& value);
base::Result<MemoryHistory> read_history(const json::Value& value);

// The parent pid from a /proc/<pid>/stat text, taken after the last ")".
std::optional<std::uint32_t> parse_stat_ppid(std::string_view text);
// The resident page count, the second field of a statm text.
std::optional<std::uint64_t> parse_statm_resident(std::string_view text);
// One key of /proc/meminfo in bytes ("MemAvailable:  8000 kB" gives 8000 * 1024).
std::optional<std::uint64_t> parse_meminfo(std::string_view text, std::string_view key);
// Every descendant of `root` in (pid, parent pid) pairs, once each, never `root` itself.
std::vector<std::uint32_t> descendants(
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs, std::uint32_t root);

}  // namespace crash::memory
