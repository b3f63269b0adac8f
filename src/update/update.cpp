#include "update/update.h"

#include <chrono>

#include "lib/state/desktop_state.h"

namespace update {

UpdateManager::UpdateManager()
    : created_ms_(
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count())) {}

// The scheduler and focus checks arrive with the update service.
void spawn(const framework::AppHandle&) {}
void on_window_focused(const framework::AppHandle&) {}

bool state_is_idle(DesktopState& state) {
    // One slot at a time, each only for its test.
    {
        auto player = state.player.lock();
        if (!player || player->has_value()) return false;
    }
    auto stop = state.active_stop.lock();
    return stop && !stop->has_value();
}

}  // namespace update
