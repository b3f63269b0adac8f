#pragma once

// Keep-awake: the "mirn-wakelock" thread looks every 2 s whether the shell is busy (a player
// exists or a stop URL is registered) and holds a session-bus idle inhibitor while it is.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "framework/app.h"
#include "wakelock/inhibitor.h"

namespace wakelock {

inline constexpr std::chrono::milliseconds PERIOD{2000};

struct Options {
    std::chrono::milliseconds period = PERIOD;
    // The bus's D-Bus address (tests: a private bus); none: the user's session bus.
    std::optional<std::string> bus_address = {};
};

// The loop's state: the inhibitor while it is held, and whether a failure was printed.
class Watcher {
  public:
    explicit Watcher(std::optional<std::string> bus_address = std::nullopt)
        : bus_address_(std::move(bus_address)) {}

    // One look: takes the inhibitor when busy and none is held, releases it when idle. Only the
    // run's first failure to take it prints a line.
    void cycle(bool busy);
    const std::optional<linux::Held>& held() const { return held_; }

  private:
    std::optional<std::string> bus_address_;
    std::optional<linux::Held> held_;
    bool reported_ = false;
};

// Starts the thread, never joined. One that cannot start prints its line; the program goes on
// without keep-awake.
void spawn(const framework::AppHandle& app, Options options = {});

// The thread's body: a cycle every period while DesktopState is registered.
void run(const framework::AppHandle& app, const Options& options);

}  // namespace wakelock
