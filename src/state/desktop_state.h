#pragma once

// The shared application state, kept by the framework as managed state for the whole run. A leaf:
// it knows the services whose handles it holds only by name, so everything may include it.
//
// Lock order: at most one of its slots is held at a time, by anyone. The player slot may be held
// across a bounded wait for the main thread (player creation and teardown); the main thread takes
// it only with a bound (commands/player.cpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/slot.h"
#include "state/active_release.h"

namespace events {
class EventPump;
}
namespace update {
class UpdateManager;
}
namespace discovery {
class DiscoveryRegistry;
}
namespace mpv::real {
class MpvPlayer;
}

// The player slot's content: the player and the generation it was created with.
struct ActivePlayer {
    // The player comes with its own deleter from the code that made it, so the state (and whoever
    // empties the slot) needs neither the player's definition nor a link to it.
    using Player = std::unique_ptr<mpv::real::MpvPlayer, void (*)(mpv::real::MpvPlayer*)>;

    ActivePlayer(Player p, std::uint32_t g, std::uint64_t d = 0)
        : player(std::move(p)), generation(g), document(d) {}

    Player player;
    std::uint32_t generation;
    // DesktopState::document when it was made: a player belongs to the page's document.
    std::uint64_t document;
};

struct DesktopState {
    DesktopState(std::shared_ptr<events::EventPump> pump,
                 std::shared_ptr<update::UpdateManager> updates,
                 std::shared_ptr<discovery::DiscoveryRegistry> discovery);

    std::shared_ptr<events::EventPump> pump;
    std::shared_ptr<update::UpdateManager> updates;
    std::shared_ptr<discovery::DiscoveryRegistry> discovery;
    base::Slot<std::optional<ActivePlayer>> player;
    base::Slot<std::optional<std::string>> active_stop;
    base::Slot<std::optional<commands::ActiveRelease>> active_release;
    std::atomic<std::uint32_t> generation{0};
    std::atomic<bool> quitting{false};
    // Set by the first close or exit, before the player is destroyed; never cleared. Player
    // commands that have not started then fail at once instead of queueing for the slot.
    std::atomic<bool> player_closing{false};
    // Counts the main frame's documents that went (replaced or their web process ended): a
    // player made under an earlier count is no longer anyone's, and goes before any command
    // reaches it.
    std::atomic<std::uint64_t> document{0};
    // Set once a close left a player behind (its core or its slot did not come free in time):
    // later closes do not wait for it again.
    std::atomic<bool> player_left{false};
    // When the close stops waiting for the player, set by the first close; main thread only.
    std::optional<std::chrono::steady_clock::time_point> close_deadline;
    // No server URL: the page is the embedded bundle, whose user types local paths into it.
    std::atomic<bool> bundled_page{false};
};

// True when no player is open and no stop URL is registered; a poisoned slot counts as busy.
bool state_is_idle(DesktopState& state);
