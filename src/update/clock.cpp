/*
 * Backs the `Clock` interface with the runtime's monotonic clock and timer and the system's wall
 * clock, through one shared instance.
 */
#include "update/clock.h"

#include "base/immortal.h"

namespace update {
namespace {

class SystemClock final : public Clock {
  public:
    Instant now() const override { return runtime::Clock::now(); }
    std::uint64_t wall_ms() const override { return wall_ms_of(std::chrono::system_clock::now()); }
    asio::awaitable<void> sleep(Duration duration) const override {
        co_await runtime::sleep(duration);
    }
};

}  // namespace

const Clock& system_clock() {
    static base::Immortal<SystemClock> clock;
    return clock.get();
}

std::uint64_t wall_ms_of(std::chrono::system_clock::time_point at) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    // A negative count cast to unsigned would become an enormous time, so -5 ms gives 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace update
