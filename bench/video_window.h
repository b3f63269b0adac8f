#pragma once

// The program's main window as the playback benchmarks use it: 1440 × 900, undecorated, with the
// surface stack on it and its view state ready, as start-up makes it. Main thread.

#include "base/result.h"
#include "framework/app.h"

namespace bench {

base::Result<void> open_video_window(const framework::AppHandle& app);

}  // namespace bench
