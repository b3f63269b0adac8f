#pragma once

// Names the framework owns. The page bridge, the navigation policy, the CSP and the browser
// engine's IPC bridge all spell them from here.

namespace framework {

// Scheme and reserved host of the framework's own page assets: "deskapp://localhost/..." and,
// for webviews that cannot register schemes, "http(s)://deskapp.localhost/...".
inline constexpr char ASSET_SCHEME[] = "deskapp";
inline constexpr char ASSET_HOST[] = "deskapp.localhost";

// The framework's own IPC channel, as the Content-Security-Policy names it.
inline constexpr char IPC_SCHEME[] = "ipc";
inline constexpr char IPC_HOST[] = "http://ipc.localhost";

// The page-side global through which scripts reach `invoke`.
inline constexpr char INTERNALS_GLOBAL[] = "__DESKAPP_INTERNALS__";

// Request header carrying the run's invoke key, and response header telling "ok" from "error".
inline constexpr char INVOKE_KEY_HEADER[] = "Deskapp-Invoke-Key";
inline constexpr char RESPONSE_STATUS_HEADER[] = "Deskapp-Response";

// Elements carrying this attribute (and their children) drag the window.
inline constexpr char DRAG_REGION_ATTRIBUTE[] = "data-deskapp-drag-region";

}  // namespace framework
