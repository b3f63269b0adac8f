#pragma once

// GLib's default main context turned by the test thread itself, until a condition holds or a
// limit passes: for tests whose thread is the program's main thread.

#include <chrono>
#include <functional>

namespace support {

// The longest any wait of the toolbox gives up after, so that a lost event fails the test
// instead of hanging it.
inline constexpr std::chrono::milliseconds kReaper = std::chrono::seconds(30);

// Turns the default main context until `done` holds (checked before each turn); false once
// `limit` has passed without it. Sleeps a millisecond when nothing was ready, so that a condition
// set by another thread is seen soon without spinning.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kReaper);

// Turns it for `time`, whatever happens.
void pump_for(std::chrono::milliseconds time);

// Runs whatever is ready on it now, without waiting.
void drain();

}  // namespace support
