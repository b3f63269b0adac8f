#include "discovery/discovery.h"

namespace discovery {

// The browse thread arrives with the discovery service.
void spawn(const framework::AppHandle&) {}

}  // namespace discovery
