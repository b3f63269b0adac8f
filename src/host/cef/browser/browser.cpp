/*
 * Keeps one reference to the browser behind a lock and sends calls from the rest of the program
 * through it. with_browser takes the lock and checks that a browser is held; with_host builds on
 * it, and the view, frame rate, focus and script functions build on those two. View geometry and
 * frame rate are stored first and passed on only when they change, so repeated reports cost the
 * engine nothing. The two paint switches are worked out on first use and stay fixed after that.
 */
#include "host/cef/browser/browser.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "base/env.h"
#include "base/immortal.h"
#include "base/io.h"
#include "base/slot.h"
#include "host/cef/abi/abi.h"
#include "paint_fallback/paint_fallback.h"
#include "render/gdk_display/gdk_display.h"
#include "render/page_frames/frame_store.h"
#include "render/present_flags/flags.h"

namespace host::cef::surface {

std::atomic<bool> EDITABLE{false};
base::Immortal<base::Slot<std::string>> SELECTION;

// The insert under the lock decides who is first, so of several threads giving the same text one
// prints it. Printing waits until the lock is released. When the lock cannot be had, nothing is
// printed and the answer is false.
bool warn_once(std::string_view text) {
    static base::Immortal<base::Slot<std::set<std::string, std::less<>>>> SEEN;
    bool first = false;
    if (auto seen = SEEN->lock()) first = seen->emplace(text).second;
    if (first) base::log_line("mirn: ", text);
    return first;
}

std::atomic<std::int32_t> FRAME_RATE{60};

namespace {

constexpr base::Switch ACCEL_PAINT{"MIRN_DESKTOP_ACCEL_PAINT"};
constexpr base::Switch EXT_BEGIN_FRAME{"MIRN_DESKTOP_EXT_BEGIN_FRAME"};

using SendBrowser = abi::Ref<cef_browser_t>;

base::Slot<SendBrowser>& browser_slot() {
    static base::Immortal<base::Slot<SendBrowser>> BROWSER;
    return BROWSER.get();
}

// Atomic because tests swap it through replace_import_probe while other threads may read it.
std::atomic<base::Result<void> (*)()> g_import_probe{&render::egl::dmabuf_import_available};

bool view_changed(const ViewState& a, const ViewState& b) {
    // A NaN scale is unequal to everything, itself included.
    return a.width != b.width || a.height != b.height || !(a.scale == b.scale) ||
           a.screen_x != b.screen_x || a.screen_y != b.screen_y;
}

}  // namespace

// The lock is held until `f` returns, so drop_browser cannot let go of the reference while `f`
// still uses the pointer.
bool with_browser(const std::function<void(cef_browser_t*)>& f) {
    auto held = browser_slot().lock();
    if (!held || !*held) return false;
    f(held->get());
    return true;
}

bool with_host(const std::function<void(cef_browser_host_t*)>& f) {
    bool ran = false;
    with_browser([&](cef_browser_t* browser) {
        // get_host hands over a reference of its own, so it is adopted, not retained again. It is
        // released at the end of this callback, while the browser is still held.
        auto host = abi::Ref<cef_browser_host_t>::adopt(browser->get_host(browser));
        if (!host) return;
        f(host.get());
        ran = true;
    });
    return ran;
}

void hold_browser(cef_browser_t* browser) {
    // The new reference is taken before locking, which leaves just a swap to do under the lock.
    SendBrowser previous = SendBrowser::retain(browser);
    if (auto held = browser_slot().lock()) std::swap(*held, previous);
    // `previous` (the one held before, or the new one when the lock is poisoned) goes here,
    // outside the lock.
}

bool drop_browser() {
    // Declared outside the locked block, so the last reference may go on return, after the lock is
    // free.
    SendBrowser gone;
    if (auto held = browser_slot().lock()) std::swap(*held, gone);
    return static_cast<bool>(gone);
}

void note_view(const ViewState& view) {
    bool changed = false;
    // Comparing and storing under one lock keeps two callers from both measuring against the same
    // old view.
    if (auto stored = render::page_frames::store().view.lock()) {
        changed = view_changed(*stored, view);
        *stored = view;
    }
    if (!changed) return;
    with_host([](cef_browser_host_t* host) {
        // The first call makes the engine ask for the screen info again, which carries the scale;
        // the second makes it ask for the view's size.
        host->notify_screen_info_changed(host);
        host->was_resized(host);
    });
}

void note_refresh_rate(std::int32_t hertz) {
    // 24 becomes 30, 144 stays and 360 becomes 240. The comparison below uses the limited value,
    // so going from 240 to 300 hertz changes nothing.
    const std::int32_t rate = std::clamp(hertz, 30, 240);
    const std::int32_t old = FRAME_RATE.exchange(rate);
    if (old == rate) return;
    with_host([rate](cef_browser_host_t* host) { host->set_windowless_frame_rate(host, rate); });
    base::log_line("mirn: cef frame rate ", std::to_string(rate), " (was ", std::to_string(old),
                   ")");
}

void tick_external_begin_frame() {
    // The engine expects these calls only when external begin-frames are on; a free-running
    // browser paces itself.
    if (!external_begin_frame()) return;
    with_host([](cef_browser_host_t* host) { host->send_external_begin_frame(host); });
}

void set_focus(bool focus) {
    with_host([focus](cef_browser_host_t* host) { host->set_focus(host, focus ? 1 : 0); });
}

void request_back() {
    execute_in_main_frame(BACK_SCRIPT);
}

std::string selected_text() {
    auto selection = SELECTION->lock();
    if (!selection) return {};
    return *selection;
}

// True means the script was handed to the main frame, not that it succeeded: the engine call
// returns nothing, and script errors do not come back here.
bool execute_in_main_frame(std::string_view script) {
    bool ran = false;
    with_browser([&](cef_browser_t* browser) {
        auto frame = abi::Ref<cef_frame_t>::adopt(browser->get_main_frame(browser));
        if (!frame) return;
        abi::Text code(script);
        abi::Text url("");
        frame->execute_java_script(frame.get(), code.get(), url.get(), 0);
        ran = true;
    });
    return ran;
}

// Probes and prints on every call; accelerated_paint keeps the answer so that this happens once
// there.
bool accelerated_paint_available() {
    auto available = g_import_probe.load()();
    if (available) {
        base::log_line("mirn: cef accelerated paint ON (dmabuf import over EGL)");
        return true;
    }
    base::log_line("mirn: cef accelerated paint unavailable (", available.error(),
                   "); staying on on_paint");
    return false;
}

bool marker_disables_accel() {
    if (!paint_fallback::ACCEL_DISABLED.load()) return false;
    // The state or its path may be absent even with the flag set, so the message then names the
    // marker in general words.
    const paint_fallback::State* state = paint_fallback::state();
    const std::string where =
        state && state->path ? state->path->string() : std::string("the paint-fallback marker");
    base::log_line(
        "mirn: cef accelerated paint OFF \xE2\x80\x94 a previous launch of this build never "
        "painted a frame with it (",
        where, "). Delete that file or set MIRN_DESKTOP_ACCEL_PAINT=1 to try again.");
    return true;
}

bool accelerated_paint() {
    // A static local is initialised once even when several threads arrive together; the others
    // wait for the result.
    static const bool ON = [] {
        switch (ACCEL_PAINT.tri_state()) {
            case base::TriState::Off:
                return false;
            case base::TriState::Auto:
                // The marker is checked before the probe, so a launch it turns down prints one
                // line, not two. The On case skips the marker but still needs the probe to agree.
                if (marker_disables_accel()) return false;
                return accelerated_paint_available();
            case base::TriState::On:
                return accelerated_paint_available();
        }
        return false;
    }();
    return ON;
}

bool external_begin_frame() {
    static const bool ON = [] {
        bool on = false;
        switch (EXT_BEGIN_FRAME.tri_state()) {
            case base::TriState::On:
                on = true;
                break;
            case base::TriState::Off:
                on = false;
                break;
            case base::TriState::Auto:
                // Without an explicit setting, the window's frame clock drives the browser unless
                // the native presenter was requested.
                on = !render::wayland_present::requested();
                break;
        }
        base::log_line(on ? "mirn: cef external begin-frame ON; windowless_frame_rate is now "
                            "irrelevant because the frame clock drives every frame"
                          : "mirn: cef free-running at the monitor-matched frame rate");
        return on;
    }();
    return ON;
}

namespace testing {
// A later call still changes what accelerated_paint_available answers, but not a value
// accelerated_paint has already fixed.
void replace_import_probe(base::Result<void> (*probe)()) {
    g_import_probe.store(probe);
}
}  // namespace testing

}  // namespace host::cef::surface
