#pragma once

// The bridge's configuration as `install` stores it once per run, and the policy amendment that
// admits the bridge's scheme; read by the bridge's resource handler and by the bundle's asset
// scheme, which sits below the bridge.

#include <optional>
#include <string>
#include <string_view>

#include "framework/context.h"
#include "framework/invoke.h"
#include "url/url.h"

namespace host::cef::ipc {

struct IpcConfig {
    // The main window's framework webview: every page call goes to its message entry.
    framework::Webview webview;
    // The framework's invoke key of this run; never logged.
    std::string invoke_key;
    // The page origin, serialised ("mirn-app://localhost", "https://host:8443").
    std::string origin;
    // The application's Content-Security-Policy with "mirn-ipc:" admitted; none without one.
    std::optional<std::string> csp;
    // The framework's embedded page assets, for the "mirn-app" scheme.
    framework::Assets assets;
};

// CONFIG: null until `store_config`; then the first value for the rest of the run.
const IpcConfig* config();
// Stores `value` as CONFIG; false (and nothing changes) when it was already set.
bool store_config(IpcConfig value);

// `policy` with "mirn-ipc:" admitted by each of its connect-src directives (one is added when it
// has none); directives are trimmed, empty ones dropped, and joined with "; ".
std::string with_ipc_connect_src(std::string_view policy);

// Whether `candidate` is on `origin`'s scheme, host and effective port; false when either does
// not parse.
bool on_origin(std::string_view candidate, std::string_view origin);

}  // namespace host::cef::ipc
