#include "wakelock/wakelock.h"

namespace wakelock {

// Keep-awake arrives with its own module.
void spawn(const framework::AppHandle&) {}

}  // namespace wakelock
