#pragma once

// The window-state bits and the open-player count: process-wide atomics that the shell, the
// trailer window and the player keep up to date, and that the signal handler and the memory
// sampler read without a lock. `note_state` is the one way to change the bits. And the start-line
// prefix, which crash start-up writes and the log-tail reader finds.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace crash {

// The start of every run's first line in desktop.log; the log-tail reader looks for it.
inline constexpr std::string_view START_LINE_PREFIX = "mirn: desktop run started pid=";

inline constexpr std::uint32_t STATE_MAIN_FULLSCREEN = 1;
inline constexpr std::uint32_t STATE_TRAILER_OPEN = 2;
inline constexpr std::uint32_t STATE_TRAILER_FULLSCREEN = 4;
inline constexpr std::uint32_t STATE_PLAYER_OPEN = 8;

// Window-state bits of the run; changed only through `note_state`.
extern std::atomic<std::uint32_t> STATE_BITS;
// Open players; changed only by the player.
extern std::atomic<std::uint32_t> PLAYERS;

static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "read from signal handlers");

// Sets (on) or clears the given bits; when that changed them, calls the observer, if one is set
// (crash start-up's, which rewrites the run marker). Never fails.
void note_state(std::uint32_t bits, bool on);
// Sets the function `note_state` calls after a change: once, at crash start-up. A leaf cannot
// call up into the records, so they hook in here.
void set_state_observer(void (*observer)());

}  // namespace crash
