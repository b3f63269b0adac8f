#pragma once

// Start-up of mirn-desktop.

#include "base/result.h"
#include "framework/app.h"

namespace shell {

// Reads what start-up needs from the environment before any thread exists: notes
// MIRN_DESKTOP_RELAUNCHED and removes it (the variable must not reach the next launch).
void startup_prologue();

// Builds the context, crash records, shared state and the framework app, and runs it.
[[noreturn]] void run();

// The setup step, run once on the main thread when the event loop is ready.
base::Result<void> setup(const framework::AppHandle& app);

// The "mirn: mallinfo guard ..." line for the current process.
const char* mallinfo_guard_line();

}  // namespace shell
