#pragma once

// The page host of the run: the shell's view of the browser (scripts in the page's main frame,
// the developer tools), holding the main window. Managed state for the whole run; any thread.

#include <string>

#include "framework/window.h"
#include "page_host/webview_host.h"

namespace host::cef::host {

class CefHost : public ::host::WebviewHost {
  public:
    explicit CefHost(framework::Window main_window) : main_window_(std::move(main_window)) {}
    // Runs `script` in the page's main frame; nothing without a browser or main frame.
    void eval(const std::string& script) override;
    void open_devtools() override;

  private:
    framework::Window main_window_;
};

}  // namespace host::cef::host
