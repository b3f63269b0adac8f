#pragma once

// Crash records and diagnostics as the rest of the program uses them. The window-state bits and
// the open-player count are live; record keeping itself starts with `init`.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace crash {

inline constexpr std::uint32_t STATE_MAIN_FULLSCREEN = 1;
inline constexpr std::uint32_t STATE_TRAILER_OPEN = 2;
inline constexpr std::uint32_t STATE_TRAILER_FULLSCREEN = 4;
inline constexpr std::uint32_t STATE_PLAYER_OPEN = 8;

// Window-state bits of the run; changed only through `note_state`.
extern std::atomic<std::uint32_t> STATE_BITS;
// Open players; changed only by the player.
extern std::atomic<std::uint32_t> PLAYERS;

// The run's crash context, set as the last act of a completed `init`.
struct Ctx;
const Ctx* context();

// Sets up the run's crash records; the first call of `run`.
void init(std::string_view app_identifier);

// Sets (on) or clears the given bits; returns at once when they already have that value.
void note_state(std::uint32_t bits, bool on);

// Once per process: marks the exit clean and gives standard error back.
void mark_clean_exit();

}  // namespace crash

namespace crash::unix {

// Installs the fatal and termination signal handlers (chaining to the previous ones).
void install(std::optional<int> raw_fd);

}  // namespace crash::unix
