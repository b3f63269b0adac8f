#pragma once

// The browser host's operations that the window's surface stack (through its table, filled by
// the start-up), the input code and the shell call: the one way into the browser (`with_browser`,
// `with_host`), view geometry, refresh rate, external begin-frames, focus, the back gesture, the
// selection and the editable flag the render handler reports, scripts in the page, the warn-once
// set, and the two switches fixed once per process (accelerated paint, external begin-frames).
// The header is GTK-free and names the engine's tables only.
//
// Locks: BROWSER (the held browser) serialises every call into the browser; the callback given
// to `with_browser` / `with_host` runs under it and must not call them again. `note_view` takes
// the frame store's view, releases it, then takes BROWSER. Engine methods return at once and never
// wait for the main thread, so holding BROWSER across them is bounded.
//
// Threads: any, unless noted. Before the engine reports the browser (`hold_browser`) and after
// it closed (`drop_browser`) every browser call does nothing; the values of `note_view` and
// `note_refresh_rate` are still kept for the browser to come.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/immortal.h"
#include "base/result.h"
#include "base/slot.h"
#include "render/page_frames/geometry.h"

struct _cef_browser_t;
struct _cef_browser_host_t;

namespace host::cef::surface {

// The view geometry as the host keeps it in the surface stack's frame store.
using ViewState = render::page_frames::ViewGeometry;

// True while the focused page element takes text input (engine UI thread writes, the keyboard
// input reads; no ordering with other data).
extern std::atomic<bool> EDITABLE;
// The page's last reported text selection.
extern base::Immortal<base::Slot<std::string>> SELECTION;

// Prints "mirn: " + text the first time a text is given in the run; true when it printed. The
// render handler's warnings and, through the surface stack's table, the page layers'.
bool warn_once(std::string_view text);

// The windowless frame rate last chosen: 60 until the first monitor report, then 30 to 240.
extern std::atomic<std::int32_t> FRAME_RATE;

// Runs `f` with the browser while BROWSER is held; false, without running it, when there is no
// browser (not yet created, closed, or the lock poisoned).
bool with_browser(const std::function<void(_cef_browser_t*)>& f);
// The same with the browser's host; false also when the browser yields none.
bool with_host(const std::function<void(_cef_browser_host_t*)>& f);

// The life-span handler's side of BROWSER (engine UI thread). `hold_browser` keeps a reference
// of its own to `browser` (dropping one held before); `drop_browser` lets it go and says whether
// one was held.
void hold_browser(_cef_browser_t* browser);
bool drop_browser();

// Stores `view` as the view geometry (the frame store's `view`) and, when it differs from the
// stored one (a scale that is NaN on either side counts as different), tells the browser to ask
// again. Main thread: the surface stack's size and scale handlers.
void note_view(const ViewState& view);
// The monitor's refresh rate in whole hertz as the windowless frame rate, raised to 30 and
// capped at 240; a change is applied and printed as "mirn: cef frame rate {new} (was {old})".
void note_refresh_rate(std::int32_t hertz);
// One external begin-frame when the window's frame clock drives the browser. Every frame tick.
void tick_external_begin_frame();
// Keyboard focus of the page (focus changes and button presses of the input code).
void set_focus(bool focus);
// The mouse's back button: the page may take the "mirn:back" event itself, else its history goes
// back one step when it can.
void request_back();
// The page's last reported selection; empty when it cannot be read.
std::string selected_text();
// Runs `script` in the page's main frame (script URL "", line 0); false without browser or
// main frame.
bool execute_in_main_frame(std::string_view script);

inline constexpr char BACK_SCRIPT[] =
    "(function(){try{var e=new CustomEvent('mirn:back',{cancelable:true});"
    "if(window.dispatchEvent(e)&&window.history.length>1){window.history.back();}}"
    "catch(_){}})()";

// The browser paints through shared dmabuf textures: MIRN_DESKTOP_ACCEL_PAINT "0"/"false" off,
// "1"/"true" on when the import probe agrees, anything else on when the probe agrees and no
// paint-fallback marker says otherwise. Decided on first use (the browser's creation, after the
// marker was read), with its one line, then fixed for the process.
bool accelerated_paint();
// Frames are paced by the window's frame clock: MIRN_DESKTOP_EXT_BEGIN_FRAME on/off, automatic:
// unless the native presenter was asked for. Decided on first use with its line, then fixed.
bool external_begin_frame();
// Whether dmabuf import can work here (the import probe), with the line that says so.
bool accelerated_paint_available();
// Whether the paint-fallback marker turns accelerated paint off for this launch, with the line
// that says why.
bool marker_disables_accel();

namespace testing {
// Replaces the dmabuf import probe before `accelerated_paint` is first asked: the machines the
// tests run on have no dmabuf import.
void replace_import_probe(base::Result<void> (*probe)());
}  // namespace testing

}  // namespace host::cef::surface
