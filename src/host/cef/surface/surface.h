#pragma once

// The windowless browser that shows the page, as start-up and shutdown use it.

#include <string>

#include "base/result.h"
#include "host/cef/surface/frame_store.h"

namespace host::cef::surface {

// Creates the browser at `url` with the view geometry measured from the window.
base::Result<void> create(const std::string& url, const ViewState& view);
// Starts the watchdog that falls back to CPU paint when no frame arrives in time.
void arm_first_paint_watchdog();
// Closes the browser at exit, waiting a bounded time for the engine's close notice.
void shutdown();

}  // namespace host::cef::surface
