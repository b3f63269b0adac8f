#pragma once

#include "framework/app.h"

namespace wakelock {

// Starts the "mirn-wakelock" thread that keeps the display awake while the shell is busy.
void spawn(const framework::AppHandle& app);

}  // namespace wakelock
