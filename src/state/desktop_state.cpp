/*
 * Takes shared ownership of three services, and answers whether the state is idle by locking the
 * player slot, releasing it, and only then locking the stop slot.
 */
#include "state/desktop_state.h"

DesktopState::DesktopState(std::shared_ptr<events::EventPump> p,
                           std::shared_ptr<update::UpdateManager> u,
                           std::shared_ptr<discovery::DiscoveryRegistry> d)
    : pump(std::move(p)), updates(std::move(u)), discovery(std::move(d)) {}

bool state_is_idle(DesktopState& state) {
    {
        auto player = state.player.lock();
        if (!player || player->has_value()) return false;
    }
    auto stop = state.active_stop.lock();
    return stop && !stop->has_value();
}
