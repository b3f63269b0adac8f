#pragma once

// GLib's default main context turned by the test thread itself, until a condition holds or a
// limit passes: for tests whose thread is the program's main thread. And, for a probe program
// whose own main loop turns, a condition checked from that loop without holding it up.

#include <chrono>
#include <functional>
#include <source_location>
#include <string>

#include "base/result.h"
#include "support/wait.h"

namespace support {

// Turns the default main context until `done` holds (checked before each turn); false once
// `limit` has passed without it, after saying where it waited (support/wait.h). Sleeps a
// millisecond when nothing was ready, so that a condition set by another thread is seen soon
// without spinning. A helper that waits through it passes its own caller's `where` on.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kReaper,
                std::source_location where = std::source_location::current());

// Turns it for `time`, whatever happens.
void pump_for(std::chrono::milliseconds time);

// Runs whatever is ready on it now, without waiting.
void drain();

// Main thread, while the default main context turns: checks `done` now and then every `every`
// from the loop, and calls `then` with success once it holds, or with support::wait_until's error
// naming `what` once `limit` has passed without it.
void when(std::string what, std::function<bool()> done,
          std::function<void(base::Result<void>)> then, std::chrono::milliseconds limit = kReaper,
          std::chrono::milliseconds every = std::chrono::milliseconds(20));

}  // namespace support
