#pragma once

// The "mirn-ipc" bridge between the page and the framework's command entry, as start-up
// installs it.

#include <string>

#include "base/result.h"

namespace framework {
class AppHandle;
class Window;
}  // namespace framework

namespace host::cef::ipc {

// Installs the bridge once, for the main window's webview and the page origin, with the bridge
// script behind the page's internals.
base::Result<void> install(const framework::AppHandle& app, const framework::Window& window,
                           const std::string& origin, const std::string& bridge_script);

// DOCUMENT_START, the script the browser host runs at every main-frame document start (the
// internals script, a line feed, the bridge script): set once by `install`, null until then.
const std::string* document_start();

}  // namespace host::cef::ipc
