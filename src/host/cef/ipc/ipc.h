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

}  // namespace host::cef::ipc
