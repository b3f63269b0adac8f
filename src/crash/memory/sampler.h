#pragma once

// The thread "mirn-memory": one sample after 10 s, then one every 60 s, each followed by a
// rewrite of the history file. `stop` guarantees that the file is not written once it returns
// (the write happens under the flag's lock, and only while the flag is clear), so the clean exit
// can remove the file right after it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "crash/memory/memory.h"

namespace crash::memory {

class StopFlag {
  public:
    void set();
    // Runs `write` under the flag's lock unless the flag is set; whether it ran.
    template <class F>
    bool unless_set(F&& write) {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        write();
        return true;
    }

  private:
    std::mutex mutex_;
    bool stopped_ = false;  // guarded by mutex_
};

// Stops the process's sampler: no write of its file after this returns.
void stop();

namespace sampler {

struct Timing {
    std::chrono::milliseconds first{std::chrono::seconds(10)};
    std::chrono::milliseconds period{std::chrono::seconds(60)};
};

// Starts the detached sampler thread for the process-wide stop flag; prints
// "mirn: memory samples disabled: {error}" when the thread cannot start.
void spawn(std::filesystem::path file, std::uint32_t pid, std::uint64_t started_unix,
           Timing timing = {});
// The sampler's loop on the calling thread; returns once a cycle finds `stop` set.
void run(const std::filesystem::path& file, std::uint32_t pid, std::uint64_t started_unix,
         Timing timing, StopFlag& stop);

MemorySample take(std::uint32_t pid, std::uint64_t started_unix);
// Resident bytes of /proc/{process} ("self" or a pid).
std::optional<std::uint64_t> rss_of(std::string_view process, std::uint64_t page_size);
// (pid, parent pid) of every process in /proc; none when /proc cannot be listed.
std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> helpers();

}  // namespace sampler
}  // namespace crash::memory
