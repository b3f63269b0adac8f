#pragma once

// For tests of the modules above the framework.

#include "framework/app.h"
#include "framework/context.h"
#include "framework/invoke.h"

namespace framework::testing {

// An app handle without GTK, display or event loop: its context, managed state and data
// directory work; windows, exits and main-thread calls do not.
AppHandle headless_app(Context context);
// The same, with `handler` as the app's invoke handler.
AppHandle headless_app(Context context, InvokeHandler handler);

// A window of `app` without GTK: its label and its webview's message entry work (for tests of
// what hands calls to that entry); its getters, requests and scripts do not.
Window headless_window(const AppHandle& app, std::string label);

// A page call as the message entry hands it to the invoke handler, from no window: for tests of
// dispatchers and command bodies that do not touch the calling window.
InvokeMessage message(std::string command, InvokeBody payload);

}  // namespace framework::testing
