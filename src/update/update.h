#pragma once

// Self-update as the shell uses it.

#include <cstdint>

namespace framework {
class AppHandle;
}
struct DesktopState;

namespace update {

class UpdateManager {
  public:
    // Idle, nothing staged or pending, no work in flight; the diagnostics log notes its creation.
    UpdateManager();
    std::uint64_t created_ms() const { return created_ms_; }

  private:
    std::uint64_t created_ms_;
};

// Starts the update scheduler as a detached task; returns at once.
void spawn(const framework::AppHandle& app);

// Called on every focus gain of the main window; may start an opportunistic check.
void on_window_focused(const framework::AppHandle& app);

// True when no player is open and no stop URL is registered; a poisoned slot counts as busy.
bool state_is_idle(DesktopState& state);

}  // namespace update
