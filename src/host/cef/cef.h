#pragma once

// The browser engine host as start-up and shutdown use it.

#include <atomic>
#include <optional>
#include <string>

#include "base/result.h"
#include "framework/app.h"
#include "framework/window.h"
#include "host/cef/surface/view_state.h"
#include "host/webview_host.h"
#include "url/url.h"

namespace host::cef {

// The custom schemes the engine serves: the embedded page bundle and the page-command bridge.
inline constexpr char APP_SCHEME[] = "mirn-app";
inline constexpr char IPC_SCHEME[] = "mirn-ipc";

// Tells the URL module that both schemes are standard ones with tuple origins.
void register_url_schemes();

}  // namespace host::cef

namespace host::cef::bootstrap {

// Starts the engine; a launch handed to a running instance exits inside.
base::Result<void> start();
// The compiled engine version text.
std::string version();
// Set once the engine initialised; cleared by the one shutdown.
extern std::atomic<bool> INITIALIZED;

}  // namespace host::cef::bootstrap

namespace host::cef::nav {

// The configured server URL, or none for the embedded bundle; the first value set stays.
void set_remote(std::optional<url::Url> remote);
// Null until set; then points at the value (itself empty for the embedded bundle).
const std::optional<url::Url>* remote();

}  // namespace host::cef::nav

namespace host::cef::ipc {

base::Result<void> install(const framework::AppHandle& app, const framework::Window& window,
                           const std::string& origin, const std::string& bridge_script);

}  // namespace host::cef::ipc

namespace host::cef::surface {

base::Result<void> create(const std::string& url, const ViewState& view);
void arm_first_paint_watchdog();
void shutdown();

}  // namespace host::cef::surface

namespace host::cef::host {

// The page host of the run, holding the main window.
class CefHost : public ::host::WebviewHost {
  public:
    explicit CefHost(framework::Window main_window) : main_window_(std::move(main_window)) {}
    void eval(const std::string& script) override;
    void open_devtools() override;

  private:
    framework::Window main_window_;
};

}  // namespace host::cef::host
