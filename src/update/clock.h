#pragma once

// The clocks and sleeps of the update machinery. The program uses `system_clock()`; tests drive
// one of their own, so that hours of schedule pass in moments and a suspend can be made up.

#include <asio/awaitable.hpp>
#include <cstdint>

#include "runtime/runtime.h"

namespace update {

using Instant = runtime::Clock::time_point;
using Duration = runtime::Clock::duration;

class Clock {
  public:
    virtual ~Clock() = default;
    // Monotonic: instants never leave the process and do not advance while the machine sleeps.
    virtual Instant now() const = 0;
    // Milliseconds since the Unix epoch; 0 before it.
    virtual std::uint64_t wall_ms() const = 0;
    // Resumes once `duration` has passed on `now`'s clock; cancellable like any await.
    virtual asio::awaitable<void> sleep(Duration duration) const = 0;
};

// The runtime's clock and timers, and the system's wall clock.
const Clock& system_clock();

// Wall-clock milliseconds of a system_clock reading (0 before the epoch).
std::uint64_t wall_ms_of(std::chrono::system_clock::time_point at);

}  // namespace update
