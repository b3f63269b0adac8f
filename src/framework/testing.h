#pragma once

// For tests of the modules above the framework.

#include "framework/app.h"
#include "framework/context.h"

namespace framework::testing {

// An app handle without GTK, display or event loop: its context, managed state and data
// directory work; windows, exits and main-thread calls do not.
AppHandle headless_app(Context context);

}  // namespace framework::testing
