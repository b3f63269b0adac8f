#pragma once

// Engine start-up and shutdown, and what both programs share of the engine's app object. Free of
// GTK and of the framework: the helper program links it.

#include <atomic>
#include <string>

#include "base/result.h"

namespace host::cef::bootstrap {

// Starts the engine; a launch handed to a running instance exits inside.
base::Result<void> start();
// The compiled engine version text.
std::string version();
// Set once the engine initialised; cleared by the one shutdown.
extern std::atomic<bool> INITIALIZED;
// At exit: shuts the engine down if it initialised and was not shut down yet, and logs
// "mirn: cef shutdown" then.
void shutdown();

}  // namespace host::cef::bootstrap
