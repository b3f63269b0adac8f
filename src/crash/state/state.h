#pragma once

// The window-state bits and the open-player count: process-wide atomics that the shell, the
// trailer window and the player keep up to date, and that the signal handler and the memory
// sampler read without a lock. `crash::note_state` (crash/crash.h) is the one way to change the
// bits. And the start-line prefix, which crash start-up writes and the log-tail reader finds.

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

}  // namespace crash
