#pragma once

// For tests of the modules above the framework.

#include "framework/app.h"
#include "framework/context.h"
#include "framework/invoke.h"

namespace framework::testing {

// An app handle without GTK, display or event loop: its context, managed state and data
// directory work; windows, exits and main-thread calls do not.
AppHandle headless_app(Context context);

// A page call as the message entry hands it to the invoke handler, from no window: for tests of
// dispatchers and command bodies that do not touch the calling window.
InvokeMessage message(std::string command, InvokeBody payload);

}  // namespace framework::testing
