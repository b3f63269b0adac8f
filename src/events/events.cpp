#include "events/events.h"

namespace events {

// The pump thread arrives with the event pump.
void spawn(std::shared_ptr<host::WebviewHost>, std::shared_ptr<EventPump>) {}

}  // namespace events
