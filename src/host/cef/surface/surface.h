#pragma once

// The windowless browser that shows the page: its creation, its client and handlers, the
// first-paint watchdog and its close at exit. The browser's operations are in browser.h, its
// paints in the surface stack's frame store (render/page_frames), which the render handler writes.
//
// Threads: `create`, `arm_first_paint_watchdog` and `shutdown` run on the main thread; the
// client's handlers on the engine's UI thread. Locks: BROWSER (browser.h), then CLOSED (the close
// notice), one after the other, never nested; `shutdown` lets BROWSER go before it waits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"
#include "host/cef/browser/browser.h"

struct _cef_client_t;

namespace host::cef::surface {

// How long `shutdown` waits for the engine's close notice.
inline constexpr std::chrono::seconds CLOSE_WAIT{2};

// Requests the one browser for `url` with the view geometry measured from the window; it arrives
// later on the engine's UI thread. "cef_browser_host_create_browser failed" when the engine
// refuses. Once, by the setup step.
base::Result<void> create(const std::string& url, const ViewState& view);

// Force-closes the browser and waits at most CLOSE_WAIT for its close notice (then says so and
// lets the browser go). Once, at exit, after the native presenter was stopped and before the
// engine shuts down.
void shutdown();

// A new client (`MirnClient`) with one reference, the caller's: the render, life-span, load,
// display, JavaScript-dialog, context-menu, file-dialog and request handlers.
_cef_client_t* new_client();

// What a page's popup (window.open, a link to a new window) leads to: nothing for an empty
// target, the trimmed URL when it is http(s), else a refusal. The engine never opens the window.
struct PopupTarget {
    enum Kind { Nothing, Refused, OpenExternally };
    Kind kind = Nothing;
    std::string url;  // OpenExternally
};
PopupTarget popup_target(std::string_view target_url);

// The first-paint watchdog, armed once, right after the browser was requested, only on the
// accelerated paint path. When no frame reached the screen after the grace period
// (MIRN_DESKTOP_FIRST_PAINT_GRACE_MS, 6000 ms by default, 0 turns it off) and again after as long
// once more, while a browser exists, it records the paint-fallback marker and restarts the
// application through `app`, so the next launch paints on the CPU.
void arm_first_paint_watchdog(const framework::AppHandle& app);
// The same with the restart given: the program's restarts `app`.
void arm_first_paint_watchdog_with(std::function<void()> restart);

// The grace period of MIRN_DESKTOP_FIRST_PAINT_GRACE_MS's value (none: unset) in milliseconds:
// trimmed, an optional "+" and decimal digits; anything else, or too large, is the default 6000.
// 0 turns the watchdog off.
std::uint64_t first_paint_grace_ms(std::optional<std::string_view> value);
inline constexpr std::uint64_t DEFAULT_GRACE_MS = 6000;

namespace testing {
// Takes the watchdog's restart request instead of the framework, before the watchdog is armed.
void replace_restart(void (*restart)(const framework::AppHandle&));
}  // namespace testing

}  // namespace host::cef::surface
