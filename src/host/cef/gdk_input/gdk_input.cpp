/*
 * Turns the GTK events of one event box into engine events for the windowless browser, and applies
 * the page's cursor to that box. `connect` hangs the input method and a shared pointer state on
 * the box and wires the signal handlers that use them. A key press has its key value settled, is
 * checked for shortcuts, and then goes through the input method if an editable field has the focus
 * or straight to `send_key` if not. Wheel motion becomes units of 120 per notch, sent at once or
 * paid out by a timer. Cursor changes travel the other way, from `set_cursor` through the main
 * loop to `apply_cursor`.
 */
#include "host/cef/gdk_input/gdk_input.h"

// Threads: every handler, the smoothing timer and `apply_cursor` run on the GTK main thread;
// `set_cursor` runs on the engine's UI thread and only takes LAST_CURSOR's mutex to hand the name
// over. Main-thread-only state: the key state below, the Wayland decision, EVENT_BOX and each
// event box's pointer state. Browser calls take the browser lock once per event.

#include <gtk/gtk.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/env.h"
#include "base/immortal.h"
#include "base/io.h"
#include "base/text.h"
#include "framework/main_thread.h"
#include "host/cef/abi/abi.h"
#include "host/cef/browser/browser.h"
#include "host/cef/gdk_input/key_mapping.h"
#include "host/cef/gdk_input/last_press/last_press.h"
#include "host/cef/input/input.h"

namespace host::cef::gdk_input {
namespace {

// The first two are only tested for presence; the two wheel switches carry a value that is parsed.
constexpr base::Switch TRACE_INPUT{"MIRN_DESKTOP_TRACE_INPUT"};
constexpr base::Switch DEVTOOLS{"MIRN_DESKTOP_DEVTOOLS"};
constexpr base::Switch WHEEL_STEP{"MIRN_DESKTOP_WHEEL_STEP"};
constexpr base::Switch WHEEL_SMOOTH{"MIRN_DESKTOP_WHEEL_SMOOTH"};

// Bits 2, 8 to 14 and 21 to 23: motion, buttons, keys, crossing, focus, scroll, touch and
// smooth scroll.
constexpr gint EVENT_MASK = 14712580;
// Only the nominal interval: each tick measures the time that really passed, so a late tick is
// accounted for.
constexpr guint SMOOTH_TICK_MS = 6;
// `button_type` has no entry for this button, so the press and release handlers must test for it
// before they ask for a type.
constexpr guint BACK_BUTTON = 8;

// Main thread only.
struct KeyState {
    std::optional<std::string> pending_commit;  // input-method commits of the filtered press
    bool key_in_flight = false;                 // while the press is being filtered
    std::optional<guint> swallowed_paste_key;   // a paste done here: its release goes nowhere
    std::optional<bool> wayland;                // decided on the first clipboard shortcut
};

KeyState& keys() {
    static base::Immortal<KeyState> state;
    return state.get();
}

// Main thread only: the event box of the last `connect`, cleared when it is finalized.
GtkWidget*& event_box_slot() {
    static GtkWidget* EVENT_BOX = nullptr;
    return EVENT_BOX;
}

// Holds the name posted last, which the main thread may not have applied yet.
struct LastCursor {
    std::mutex mutex;
    std::optional<std::string> name;  // guarded by mutex
};

LastCursor& last_cursor() {
    static base::Immortal<LastCursor> LAST_CURSOR;
    return LAST_CURSOR.get();
}

// One event box's pointer state, shared by its handlers and the smoothing timer. Main thread
// only.
struct Pointer {
    GtkWindow* window = nullptr;  // the main window, for edge resizes
    input::ClickTracker clicks;
    input::WheelAccumulator wheel;
    input::SmoothWheel smooth;
    double cell_x = 0;  // the latest smoothed wheel event
    double cell_y = 0;
    std::uint32_t cell_modifiers = 0;
    // Keeps it to one timer per event box: `wheel` starts one only while this is false, and the
    // last tick clears it.
    bool timer_running = false;
    // Taken when the timer starts and kept until it ends, so notches added to a running timer use
    // the same constant.
    double timer_tau = 0;
    gint64 timer_last = 0;  // monotonic microseconds of the previous tick
};

using SharedPointer = std::shared_ptr<Pointer>;

// Looks for "Wayland" in the type name of the GDK display. Without a display the answer is false,
// and that answer is kept as well.
bool is_wayland() {
    auto& decided = keys().wayland;
    if (!decided) {
        GdkDisplay* display = gdk_display_get_default();
        decided = display && std::string_view(G_OBJECT_TYPE_NAME(display)).find("Wayland") !=
                                 std::string_view::npos;
    }
    return *decided;
}

bool editable() {
    return surface::EDITABLE.load(std::memory_order_relaxed);
}

// A 32-bit value needs at most 8 hex digits, so the conversion cannot run out of room and its
// error code is not looked at.
std::string hex(std::uint32_t value) {
    char buffer[16];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
    return std::string(buffer, end);
}

// The shortest decimal form of a position.
std::string decimal(double value) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) return "?";
    return std::string(buffer, end);
}

cef_mouse_event_t mouse_event(double x, double y, std::uint32_t modifiers) {
    return cef_mouse_event_t{input::to_i32(x), input::to_i32(y), modifiers};
}

// The event lives on the stack and is lent to the engine for the call only. `modifiers` are engine
// flags here, already converted from GDK's state.
void send_wheel(double x, double y, std::uint32_t modifiers, input::WheelDelta delta) {
    const cef_mouse_event_t event = mouse_event(x, y, modifiers);
    surface::with_host([&](cef_browser_host_t* host) {
        host->send_mouse_wheel_event(host, &event, delta.first, delta.second);
    });
}

// The browser is told even when the box already has the GTK focus, because no focus-in event would
// come to do it.
void focus_page(GtkWidget* event_box) {
    if (!gtk_widget_has_focus(event_box)) gtk_widget_grab_focus(event_box);
    surface::set_focus(true);
}

// ---- Keyboard

enum class Shortcut { None, Copy, Paste };

// Alt rules out every shortcut. Cutting counts as Copy, since the page removes the text itself.
// Shift is not looked at for the letters, so Ctrl+Shift+V pastes too. For Insert it decides:
// Ctrl+Insert copies, Shift+Insert pastes, and both together do nothing.
Shortcut clipboard_shortcut(guint keyval, guint state) {
    if (state & GDK_MOD1_MASK) return Shortcut::None;
    const bool control = state & GDK_CONTROL_MASK;
    const bool shift = state & GDK_SHIFT_MASK;
    if (control) {
        switch (keyval) {
            case GDK_KEY_C:
            case GDK_KEY_c:
            case GDK_KEY_X:
            case GDK_KEY_x:
                return Shortcut::Copy;
            case GDK_KEY_V:
            case GDK_KEY_v:
                return Shortcut::Paste;
            case GDK_KEY_Insert:
                return shift ? Shortcut::None : Shortcut::Copy;
            default:
                return Shortcut::None;
        }
    }
    return keyval == GDK_KEY_Insert && shift ? Shortcut::Paste : Shortcut::None;
}

// Runs when the clipboard's owner has answered, which may be well after the key press. The focus
// can have left the field by then, so `editable` is asked again. `text` is null when the clipboard
// holds no text.
void on_paste_text(GtkClipboard*, const gchar* text, gpointer) noexcept {
    framework::guard_main([text] {
        if (text && *text && editable()) send_text(text, true);
    });
}

// True when the key stops here: the program performed the paste itself.
bool clipboard_shortcut_done(const GdkEventKey* ev) {
    const Shortcut shortcut = clipboard_shortcut(ev->keyval, ev->state);
    if (shortcut == Shortcut::None || !is_wayland()) return false;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (shortcut == Shortcut::Copy) {
        // The page gets the shortcut too; only Wayland needs the program to copy for it.
        const std::string text = surface::selected_text();
        // An empty selection leaves the clipboard as it was instead of wiping it.
        if (!text.empty())
            gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        return false;
    }
    // Outside an editable field the shortcut is left to the page as an ordinary key.
    if (!editable()) return false;
    gtk_clipboard_request_text(clipboard, on_paste_text, nullptr);
    // The page never saw this press, so `on_key_release` uses the value to hold back the matching
    // release.
    keys().swallowed_paste_key = ev->keyval;
    return true;
}

// A key whose temporary binding was undone before GDK read it gets the key value of its time.
void settle_keyval(GdkEventKey* ev) {
    // Writes into the event itself, so the shortcuts, the input method and `send_key` all see the
    // corrected value. Presses and releases both pass through here, which keeps their values
    // comparable.
    if (auto keyval =
            keyval_when_pressed(ev->hardware_keycode, ev->state, ev->group, ev->time, ev->keyval))
        ev->keyval = *keyval;
}

// The order matters: the key value is settled before anything compares it, and the program's own
// shortcuts come before the input method, which could otherwise consume them.
void key_press(GdkEventKey* ev, GtkIMContext* im) {
    settle_keyval(ev);
    if (TRACE_INPUT.present()) {
        base::log_line("[input] key press keyval 0x", hex(ev->keyval), " hw ",
                       std::to_string(ev->hardware_keycode));
    }
    // Both cases of the letter are accepted below, since Shift and Caps Lock together decide which
    // one arrives.
    const bool control_shift = (ev->state & GDK_CONTROL_MASK) && (ev->state & GDK_SHIFT_MASK);
    if (DEVTOOLS.present() && (ev->keyval == GDK_KEY_I || ev->keyval == GDK_KEY_i) &&
        control_shift) {
        open_devtools();
        return;
    }
    if (clipboard_shortcut_done(ev)) return;
    KeyState& state = keys();
    // Without an editable field there is nothing to compose, so the input method is passed over
    // and the page gets the plain key.
    if (!editable()) {
        state.pending_commit.reset();
        send_key(ev->keyval, ev->hardware_keycode, true, ev->state);
        return;
    }
    // The filter can emit "commit" before it returns. The flag makes `on_commit` store that text
    // instead of sending it, so it can be compared with the key below. For the A key the commit
    // "a" equals the key's own text and goes out as a key; for E after a dead acute the commit "é"
    // differs from "e" and goes out as text.
    state.key_in_flight = true;
    const bool consumed = gtk_im_context_filter_keypress(im, ev);
    state.key_in_flight = false;
    // Must be emptied here: `on_commit` appends to a commit that is still pending, so later text
    // would be held back instead of sent.
    std::optional<std::string> committed = std::exchange(state.pending_commit, std::nullopt);
    if (!consumed) {
        send_key(ev->keyval, ev->hardware_keycode, true, ev->state);
    } else if (committed && *committed == keyval_text(ev->keyval)) {
        // The key typed its own character: send it as the key, with its key codes.
        send_key(ev->keyval, ev->hardware_keycode, true, ev->state);
    } else if (committed) {
        send_text(*committed, editable());
    }
    // Consumed without a commit (a dead key, a compose sequence under way): nothing yet.
}

// TRUE whatever became of the key, so that it does not travel on to the parent widgets.
gboolean on_key_press(GtkWidget*, GdkEventKey* ev, gpointer im) noexcept {
    framework::guard_main([&] { key_press(ev, static_cast<GtkIMContext*>(im)); });
    return TRUE;
}

gboolean on_key_release(GtkWidget*, GdkEventKey* ev, gpointer im) noexcept {
    framework::guard_main([&] {
        settle_keyval(ev);
        KeyState& state = keys();
        // An empty optional equals no key value, so this matches only after a paste done by the
        // program.
        if (state.swallowed_paste_key == ev->keyval) {
            state.swallowed_paste_key.reset();
            return;
        }
        // The input method gets to see releases as well, and one it consumes is not passed to the
        // page.
        if (editable() && gtk_im_context_filter_keypress(static_cast<GtkIMContext*>(im), ev)) {
            return;
        }
        send_key(ev->keyval, ev->hardware_keycode, false, ev->state);
    });
    return TRUE;
}

// A commit inside a key press is collected for `key_press`, several of them joined into one
// string. One that comes outside a press, as from an input method that answers later, is sent at
// once.
void on_commit(GtkIMContext*, const gchar* text, gpointer) noexcept {
    framework::guard_main([text] {
        if (!text || !*text) return;
        if (TRACE_INPUT.present()) base::log_line("[input] ime commit ", base::quoted(text));
        KeyState& state = keys();
        if (state.key_in_flight || state.pending_commit) {
            if (!state.pending_commit) state.pending_commit.emplace();
            state.pending_commit->append(text);
            return;
        }
        send_text(text, editable());
    });
}

// The input method needs the box's GDK window, which exists only between realize and unrealize.
void on_realize(GtkWidget* event_box, gpointer im) noexcept {
    gtk_im_context_set_client_window(static_cast<GtkIMContext*>(im),
                                     gtk_widget_get_window(event_box));
}

// Runs before the widget gives up its window, so the context does not keep a pointer to a
// destroyed one.
void on_unrealize(GtkWidget*, gpointer im) noexcept {
    gtk_im_context_set_client_window(static_cast<GtkIMContext*>(im), nullptr);
}

// FALSE lets GTK's own focus handling run as well.
gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer im) noexcept {
    framework::guard_main([im] {
        gtk_im_context_focus_in(static_cast<GtkIMContext*>(im));
        surface::set_focus(true);
    });
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer im) noexcept {
    framework::guard_main([im] {
        gtk_im_context_focus_out(static_cast<GtkIMContext*>(im));
        surface::set_focus(false);
    });
    return FALSE;
}

// Brings the keyboard back to the page whenever the main window becomes active, wherever the focus
// was inside it.
gboolean on_window_focus_in(GtkWidget*, GdkEventFocus*, gpointer event_box) noexcept {
    auto* box = static_cast<GtkWidget*>(event_box);
    if (!gtk_widget_has_focus(box)) gtk_widget_grab_focus(box);
    return FALSE;
}

// ---- Pointer

Pointer& pointer_of(gpointer data) {
    // `data` points to a heap-allocated shared pointer, either the event box's or the timer's own;
    // both lead to the same state.
    return **static_cast<SharedPointer*>(data);
}

// A primary press on an edge starts a window resize, and TRUE ends the signal there, so the page
// never sees that press. Elsewhere FALSE lets `on_button_press` have it.
gboolean on_resize_edge(GtkWidget* event_box, GdkEventButton* ev, gpointer data) noexcept {
    if (ev->type != GDK_BUTTON_PRESS || ev->button != GDK_BUTTON_PRIMARY) return FALSE;
    auto edge = input::resize_edge(ev->x, ev->y, gtk_widget_get_allocated_width(event_box),
                                   gtk_widget_get_allocated_height(event_box));
    if (!edge) return FALSE;
    // The edge is cast straight to GDK's enumeration, so the values of `resize_edge` must stay in
    // step with it. The drag takes root coordinates, unlike the edge test, which uses the box's
    // own.
    gtk_window_begin_resize_drag(pointer_of(data).window, static_cast<GdkWindowEdge>(*edge),
                                 static_cast<gint>(ev->button), input::to_i32(ev->x_root),
                                 input::to_i32(ev->y_root), ev->time);
    return TRUE;
}

std::optional<cef_mouse_button_type_t> button_type(guint button) {
    switch (button) {
        case 1:
            return MBT_LEFT;
        case 2:
            return MBT_MIDDLE;
        case 3:
            return MBT_RIGHT;
        default:
            return std::nullopt;
    }
}

// The defaults hold only when there is no GtkSettings object.
struct DoubleClick {
    std::uint32_t time_ms = 400;
    double distance = 5;
};

DoubleClick double_click_settings() {
    DoubleClick out;
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return out;
    gint time = 0;
    gint distance = 0;
    g_object_get(settings, "gtk-double-click-time", &time, "gtk-double-click-distance", &distance,
                 nullptr);
    // Negative settings become 0; cast as they are, -1 ms would turn into about 4.3 billion and
    // join any two clicks.
    out.time_ms = static_cast<std::uint32_t>(std::max(time, 0));
    out.distance = std::max(distance, 0);
    return out;
}

gboolean on_button_press(GtkWidget* event_box, GdkEventButton* ev, gpointer data) noexcept {
    // GTK's own double and triple presses follow the single ones; the tracker counts instead.
    if (ev->type == GDK_2BUTTON_PRESS || ev->type == GDK_3BUTTON_PRESS) return TRUE;
    // Going back happens on the press; the release is swallowed in `on_button_release`.
    if (ev->button == BACK_BUTTON) {
        framework::guard_main([] { surface::request_back(); });
        return TRUE;
    }
    auto type = button_type(ev->button);
    if (!type) return FALSE;
    framework::guard_main([&] {
        // Focus comes first, so that the browser already has it when the click arrives.
        focus_page(event_box);
        // Recorded in root coordinates, while the click tracker and the page get positions within
        // the event box.
        record_press({ev->button, input::to_i32(ev->x_root), input::to_i32(ev->y_root), ev->time});
        const DoubleClick settings = double_click_settings();
        const std::int32_t count = pointer_of(data).clicks.press(
            ev->button, ev->time, ev->x, ev->y, settings.time_ms, settings.distance);
        if (TRACE_INPUT.present()) {
            base::log_line("[input] press button ", std::to_string(ev->button), " count ",
                           std::to_string(count));
        }
        const cef_mouse_event_t event =
            mouse_event(ev->x, ev->y, input::modifiers_from_state(ev->state));
        surface::with_host([&](cef_browser_host_t* host) {
            // The 0 means button down; the release handler passes 1.
            host->send_mouse_click_event(host, &event, *type, 0, count);
        });
    });
    return TRUE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* ev, gpointer data) noexcept {
    if (ev->button == BACK_BUTTON) return TRUE;
    auto type = button_type(ev->button);
    if (!type) return FALSE;
    framework::guard_main([&] {
        // The release has to carry a click count too, so the tracker is asked for the one
        // belonging to this button.
        const std::int32_t count = pointer_of(data).clicks.release_count(ev->button);
        const cef_mouse_event_t event =
            mouse_event(ev->x, ev->y, input::modifiers_from_state(ev->state));
        surface::with_host([&](cef_browser_host_t* host) {
            host->send_mouse_click_event(host, &event, *type, 1, count);
        });
    });
    return TRUE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* ev, gpointer) noexcept {
    framework::guard_main([&] {
        const cef_mouse_event_t event =
            mouse_event(ev->x, ev->y, input::modifiers_from_state(ev->state));
        surface::with_host(
            [&](cef_browser_host_t* host) { host->send_mouse_move_event(host, &event, 0); });
    });
    return FALSE;
}

// Sent as a mouse move whose last argument, 1, says that the pointer has left the view, so the
// page can end its hover effects.
gboolean on_leave(GtkWidget*, GdkEventCrossing* ev, gpointer) noexcept {
    framework::guard_main([&] {
        const cef_mouse_event_t event =
            mouse_event(ev->x, ev->y, input::modifiers_from_state(ev->state));
        surface::with_host(
            [&](cef_browser_host_t* host) { host->send_mouse_move_event(host, &event, 1); });
    });
    return FALSE;
}

gboolean on_smooth_tick(gpointer data) noexcept {
    Pointer& p = pointer_of(data);
    // Set from inside the lambda, because the handler must return to GLib whether the timer goes
    // on.
    gboolean keep = G_SOURCE_CONTINUE;
    framework::guard_main([&] {
        const gint64 now = g_get_monotonic_time();
        const double elapsed_ms = static_cast<double>(now - p.timer_last) / 1000.0;
        p.timer_last = now;
        auto delta = p.smooth.step(elapsed_ms, p.timer_tau);
        // Nothing is left to scroll. The flag is cleared together with the removal, so the next
        // notch starts a new timer.
        if (!delta) {
            p.timer_running = false;
            keep = G_SOURCE_REMOVE;
            return;
        }
        // A step of zero units is not worth an event, but the timer goes on because motion is
        // still pending.
        if (delta->first == 0 && delta->second == 0) return;
        // Sent at the place and with the modifiers of the latest notch. The flag marks these small
        // steps as precise deltas rather than whole notches.
        send_wheel(p.cell_x, p.cell_y, p.cell_modifiers | EVENTFLAG_PRECISION_SCROLLING_DELTA,
                   *delta);
    });
    return keep;
}

// Drops one reference only; the pointer state itself goes when neither the event box nor a timer
// holds it.
void delete_shared_pointer(gpointer data) noexcept {
    delete static_cast<SharedPointer*>(data);
}

// Brings discrete and smooth scroll events to the same units and then picks one of two ways out:
// touchpads, trackpoints and unsmoothed wheels are sent directly, other wheels feed the pending
// motion that `on_smooth_tick` pays out.
void wheel(GdkEventScroll* ev, const SharedPointer& shared) {
    Pointer& p = *shared;
    // An event without a source device is treated as a mouse, so it is scaled and may be smoothed.
    GdkDevice* source = gdk_event_get_source_device(reinterpret_cast<GdkEvent*>(ev));
    const GdkInputSource kind = source ? gdk_device_get_source(source) : GDK_SOURCE_MOUSE;
    const bool precise = kind == GDK_SOURCE_TOUCHPAD || kind == GDK_SOURCE_TRACKPOINT;

    input::WheelDelta units{0, 0};
    switch (ev->direction) {
        case GDK_SCROLL_UP:
            units = {0, 120};
            break;
        case GDK_SCROLL_DOWN:
            units = {0, -120};
            break;
        case GDK_SCROLL_LEFT:
            units = {120, 0};
            break;
        case GDK_SCROLL_RIGHT:
            units = {-120, 0};
            break;
        case GDK_SCROLL_SMOOTH: {
            // The gesture is over: a leftover fraction must not leak into the next one. A running
            // timer is not removed here; it ends itself on the tick that finds nothing to do.
            if (gdk_event_is_scroll_stop_event(reinterpret_cast<GdkEvent*>(ev))) {
                p.wheel.remainder_x = 0;
                p.wheel.remainder_y = 0;
                p.smooth.reset();
                return;
            }
            // Small deltas are gathered until they make something to send; no result means there
            // is nothing yet.
            auto whole = p.wheel.add_smooth(ev->delta_x, ev->delta_y);
            if (!whole) return;
            units = *whole;
            break;
        }
        default:
            return;
    }
    // A device that scrolls smoothly also reports discrete steps for the same motion.
    if (ev->direction != GDK_SCROLL_SMOOTH && p.wheel.smooth_seen) return;

    if (TRACE_INPUT.present()) {
        base::log_line("[input] wheel ", std::to_string(units.first), ",",
                       std::to_string(units.second), " at ", decimal(ev->x), ",", decimal(ev->y));
    }
    double x_units = units.first;
    double y_units = units.second;
    // The user's step factor applies to wheels only. With a factor of 1.25 a notch of 120 becomes
    // 150; a product such as 39.6 is rounded to 40.
    if (!precise) {
        const double scale = wheel_step_scale();
        x_units = std::round(x_units * scale);
        y_units = std::round(y_units * scale);
    }
    const std::uint32_t modifiers = input::modifiers_from_state(ev->state);
    const std::optional<double> tau = wheel_smooth_tau();
    // Directly sent motion drops what an earlier smoothed notch still had pending, so the two do
    // not mix.
    if (precise || !tau) {
        p.smooth.reset();
        send_wheel(ev->x, ev->y, modifiers, {input::to_i32(x_units), input::to_i32(y_units)});
        return;
    }
    // Notches add up: two quick ones of -120 leave -240 pending, less what the ticks have already
    // sent.
    p.smooth.pending_x += x_units;
    p.smooth.pending_y += y_units;
    p.cell_x = ev->x;
    p.cell_y = ev->y;
    p.cell_modifiers = modifiers;
    if (p.timer_running) return;
    p.timer_running = true;
    p.timer_tau = *tau;
    // Set before the first tick, which measures its elapsed time from here.
    p.timer_last = g_get_monotonic_time();
    // The timer gets a shared pointer of its own, so the state stays valid if the event box goes
    // away first. GLib calls `delete_shared_pointer` when the source is removed.
    g_timeout_add_full(G_PRIORITY_DEFAULT, SMOOTH_TICK_MS, on_smooth_tick,
                       new SharedPointer(shared), delete_shared_pointer);
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* ev, gpointer data) noexcept {
    framework::guard_main([&] { wheel(ev, *static_cast<SharedPointer*>(data)); });
    return TRUE;
}

// The object is on its way out, so only its address is compared.
void forget_event_box(gpointer, GObject* gone) noexcept {
    if (event_box_slot() == reinterpret_cast<GtkWidget*>(gone)) event_box_slot() = nullptr;
}

}  // namespace

void connect(GtkWidget* event_box, GtkWindow* window) {
    // The weak reference to the previous box has to go, with the same function and data it was
    // added with, before the slot is overwritten.
    if (GtkWidget* previous = event_box_slot()) {
        g_object_weak_unref(G_OBJECT(previous), forget_event_box, nullptr);
    }
    event_box_slot() = event_box;
    g_object_weak_ref(G_OBJECT(event_box), forget_event_box, nullptr);

    // An event box does not ask for all of these events by itself. The mask is best extended
    // before the widget is realized.
    gtk_widget_add_events(event_box, EVENT_MASK);
    // Event boxes refuse the keyboard focus by default, and the grab at the end would have no
    // effect.
    gtk_widget_set_can_focus(event_box, TRUE);
    watch_key_mapping(gtk_widget_get_display(event_box));

    GtkIMContext* im = gtk_im_multicontext_new();
    // Without preedit support the input method shows unfinished text itself, and only finished
    // commits reach the program.
    gtk_im_context_set_use_preedit(im, FALSE);
    // The event box owns the context; its handlers go with it.
    g_object_set_data_full(G_OBJECT(event_box), "mirn-input-im", im, g_object_unref);
    g_signal_connect(event_box, "realize", G_CALLBACK(on_realize), im);
    g_signal_connect(event_box, "unrealize", G_CALLBACK(on_unrealize), im);
    g_signal_connect(im, "commit", G_CALLBACK(on_commit), nullptr);
    // A box that is already realized will not emit the signal again, so the handler is called by
    // hand.
    if (gtk_widget_get_realized(event_box)) on_realize(event_box, im);

    // The box's data owns this heap-allocated shared pointer; the handlers below only borrow it.
    auto* shared = new SharedPointer(std::make_shared<Pointer>());
    (*shared)->window = window;
    g_object_set_data_full(G_OBJECT(event_box), "mirn-input-pointer", shared,
                           delete_shared_pointer);
    // Must be connected before `on_button_press`: handlers run in the order of connection, and
    // this one has to be able to keep a press on an edge from the page.
    g_signal_connect(event_box, "button-press-event", G_CALLBACK(on_resize_edge), shared);
    g_signal_connect(event_box, "motion-notify-event", G_CALLBACK(on_motion), nullptr);
    g_signal_connect(event_box, "leave-notify-event", G_CALLBACK(on_leave), nullptr);
    g_signal_connect(event_box, "button-press-event", G_CALLBACK(on_button_press), shared);
    g_signal_connect(event_box, "button-release-event", G_CALLBACK(on_button_release), shared);
    g_signal_connect(event_box, "scroll-event", G_CALLBACK(on_scroll), shared);

    g_signal_connect(event_box, "key-press-event", G_CALLBACK(on_key_press), im);
    g_signal_connect(event_box, "key-release-event", G_CALLBACK(on_key_release), im);
    g_signal_connect(event_box, "focus-in-event", G_CALLBACK(on_focus_in), im);
    g_signal_connect(event_box, "focus-out-event", G_CALLBACK(on_focus_out), im);
    // The window may outlive the event box, so the connection is tied to the box and is dropped
    // along with it.
    g_signal_connect_object(window, "focus-in-event", G_CALLBACK(on_window_focus_in), event_box,
                            GConnectFlags(0));

    gtk_widget_grab_focus(event_box);
    surface::set_focus(true);
}

void set_cursor(std::uint32_t cursor_type) {
    std::string name = input::cursor_name(cursor_type);
    {
        LastCursor& last = last_cursor();
        std::lock_guard lock(last.mutex);
        // The name is compared and replaced under one lock, so repeats of the same cursor cost no
        // main-loop work.
        if (last.name == name) return;
        last.name = name;
    }
    // Posted after the lock is released, and the closure owns its copy of the name.
    framework::post_main([name = std::move(name)] { apply_cursor(name); },
                         framework::PRIORITY_SHELL);
}

// The box is looked up when the posted call runs, not when it was posted, since it may have gone
// or been replaced in between.
void apply_cursor(const std::string& name) {
    GtkWidget* event_box = event_box_slot();
    if (!event_box) return;
    GdkWindow* window = gtk_widget_get_window(event_box);
    if (!window) return;
    GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(window), name.c_str());
    gdk_window_set_cursor(window, cursor);
    // The GDK window keeps its own reference, so the one from creation is given back.
    if (cursor) g_object_unref(cursor);
}

void open_devtools() {
    // Must outlive the call below, because the window info copies the string's pointer and not its
    // text.
    abi::Text name("mirn devtools");
    cef_window_info_t window{};
    window.size = sizeof window;
    window.window_name = *name.get();  // borrowed for the call
    window.bounds = cef_rect_t{0, 0, 1200, 800};
    cef_browser_settings_t settings{};
    settings.size = sizeof settings;
    const bool shown = surface::with_host([&](cef_browser_host_t* host) {
        // The null arguments mean no client of its own and no point of the page to inspect.
        host->show_dev_tools(host, &window, nullptr, &settings, nullptr);
    });
    if (!shown) base::log_line("mirn: no CEF browser to open devtools for");
}

std::optional<std::string> keyval_text(std::uint32_t keyval) {
    auto cp = input::keyval_code_point(keyval);
    // Leaves out the control characters below 32 and those from 0x7F to 0x9F. So `A` gives "A",
    // while Return (13) gives none and can never match a commit in `key_press`.
    if (!cp || *cp < 32 || (*cp >= 0x7F && *cp <= 0x9F)) return std::nullopt;
    char utf8[8];
    const gint length = g_unichar_to_utf8(*cp, utf8);
    // GLib does not end the bytes with a zero, so the length is needed.
    return std::string(utf8, static_cast<std::size_t>(length));
}

void send_key(std::uint32_t keyval, std::uint16_t hardware_keycode, bool pressed,
              std::uint32_t gdk_state) {
    // One GDK key may become several engine events; they are worked out before the browser lock is
    // taken.
    const auto events = input::translate_key(keyval, hardware_keycode, pressed, gdk_state);
    const auto cp = input::keyval_code_point(keyval);
    // A code point above 0xFFFF does not fit into one UTF-16 unit and is given as 0. Only the down
    // and up events use this value; char events bring their own character.
    const char16_t fallback = cp && *cp < 0x10000 ? static_cast<char16_t>(*cp) : 0;
    const bool system_key = gdk_state & GDK_MOD1_MASK;
    // Read once, so that all events of this key agree even if the page's focus changes meanwhile.
    const bool field = editable();
    surface::with_host([&](cef_browser_host_t* host) {
        for (const input::KeyOut& key : events) {
            cef_key_event_t event{};
            event.type = key.kind == input::KeyKind::RawKeyDown ? KEYEVENT_RAWKEYDOWN
                         : key.kind == input::KeyKind::KeyUp    ? KEYEVENT_KEYUP
                                                                : KEYEVENT_CHAR;
            event.modifiers = key.modifiers;
            event.windows_key_code = key.windows_key_code;
            event.native_key_code = key.native_key_code;
            event.is_system_key = system_key ? 1 : 0;
            event.character = key.kind == input::KeyKind::Char ? key.character : fallback;
            event.unmodified_character = event.character;
            event.focus_on_editable_field = field ? 1 : 0;
            host->send_key_event(host, &event);
        }
    });
}

void send_text(std::string_view text, bool editable_field) {
    // Keeps the converted text alive while `utf16` points into it.
    abi::Text units(text);
    const cef_string_t* utf16 = units.get();
    surface::with_host([&](cef_browser_host_t* host) {
        for (std::size_t i = 0; i < utf16->length; ++i) {
            cef_key_event_t event{};
            event.type = KEYEVENT_CHAR;
            // A char event carries its code unit here as well, not a key code. U+1F600, for
            // example, goes out as two events, 0xD83D and then 0xDE00.
            event.windows_key_code = utf16->str[i];
            event.character = utf16->str[i];
            event.unmodified_character = utf16->str[i];
            event.focus_on_editable_field = editable_field ? 1 : 0;
            host->send_key_event(host, &event);
        }
    });
}

// The static local parses the switch on the first call, so later changes to it have no effect.
double wheel_step_scale() {
    static const double SCALE = input::wheel_step_scale_of(WHEEL_STEP.value());
    return SCALE;
}

std::optional<double> wheel_smooth_tau() {
    return input::wheel_smooth_tau_of(WHEEL_SMOOTH.value());
}

namespace testing {
// Fills the stored decision directly, so `is_wayland` no longer looks at the display.
void decide_wayland(bool wayland) {
    keys().wayland = wayland;
}
}  // namespace testing

}  // namespace host::cef::gdk_input
