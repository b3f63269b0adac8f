/*
 * Holds the window-state bits and player count as atomics; note_state changes bits in one atomic
 * step and decides from the old value whether to call the observer.
 */
#include "crash/state/state.h"

namespace crash {

std::atomic<std::uint32_t> STATE_BITS{0};
std::atomic<std::uint32_t> PLAYERS{0};

namespace {
std::atomic<void (*)()> OBSERVER{nullptr};
}

void note_state(std::uint32_t bits, bool on) {
    std::uint32_t before = on ? STATE_BITS.fetch_or(bits) : STATE_BITS.fetch_and(~bits);
    if (on ? (before & bits) != 0 : (before & bits) == 0) return;
    if (auto* observer = OBSERVER.load()) observer();
}

void set_state_observer(void (*observer)()) {
    OBSERVER.store(observer);
}

}  // namespace crash
