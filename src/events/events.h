#pragma once

// The shell-to-page event pump as start-up uses it.

#include <atomic>
#include <cstdint>
#include <memory>

namespace host {
class WebviewHost;
}

namespace events {

class EventPump {
  public:
    EventPump() = default;
    // The current player generation, stored by the player commands.
    std::atomic<std::uint32_t> generation{0};
};

// Starts the pump thread draining `pump` into `host`; returns at once.
void spawn(std::shared_ptr<host::WebviewHost> host, std::shared_ptr<EventPump> pump);

}  // namespace events
