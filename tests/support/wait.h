#pragma once

// Waiting for a condition another thread makes true, with a limit: a lost event fails the test
// instead of hanging it, and a wait that gives up says on standard error where it waited and
// for how long, whatever its caller does with the answer.

#include <chrono>
#include <functional>
#include <source_location>
#include <string_view>

#include "base/result.h"

namespace support {

// The longest any wait of the toolbox gives up after.
inline constexpr std::chrono::milliseconds kReaper = std::chrono::seconds(30);

// Checks `done` every `every` until it holds; false once `limit` has passed without it.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kReaper,
                std::chrono::milliseconds every = std::chrono::milliseconds(2),
                std::source_location where = std::source_location::current());

// The same, for a caller that names what it waits for: the error is "gave up after {limit}
// waiting for {what}".
base::Result<void> wait_until(std::string_view what, const std::function<bool()>& done,
                              std::chrono::milliseconds limit = kReaper,
                              std::chrono::milliseconds every = std::chrono::milliseconds(2));

// The line a wait at `where` that gave up after `limit` prints: "gave up after 10 s waiting at
// engine/engine_input_test.cpp:162".
void report_give_up(std::chrono::milliseconds limit, const std::source_location& where);

}  // namespace support
