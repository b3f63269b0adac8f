/*
 * Hands the three shared services to the state, which holds a reference to each from then on.
 */
#include "lib/state/desktop_state.h"

DesktopState::DesktopState(std::shared_ptr<events::EventPump> p,
                           std::shared_ptr<update::UpdateManager> u,
                           std::shared_ptr<discovery::DiscoveryRegistry> d)
    : pump(std::move(p)), updates(std::move(u)), discovery(std::move(d)) {}
