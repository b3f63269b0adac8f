#pragma once

// GTK input for the windowless browser: keyboard, input method, focus, pointer, wheel and cursor,
// wired on the event box that covers the main window's view. Main thread only, unless noted;
// GTK's types are only named here. The engine events themselves are made in host/cef/input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace host::cef::gdk_input {

// Wires the input handlers on `event_box` and on the main window `window`, grabs the keyboard
// focus for the event box and gives the browser focus. Called once by the surface stack when it
// is built; a later call replaces the event box the cursor goes to.
void connect(GtkWidget* event_box, GtkWindow* window);

// The engine's cursor type for the page (the display handler's cursor change, engine UI thread):
// its name is posted to the main thread for `apply_cursor`, unless it is the name posted last.
void set_cursor(std::uint32_t cursor_type);
// Sets the named cursor on the event box's window (none when the display lacks the name, which
// shows the parent's). Nothing without an event box or window.
void apply_cursor(const std::string& name);

// Opens the developer tools for the page's browser in a top-level window of their own; says so
// when there is no browser.
void open_devtools();

// The text the key types by itself; none for keys without a character or with a control one.
std::optional<std::string> keyval_text(std::uint32_t keyval);
// Sends one key (GDK key value, hardware code, press or release, GDK modifier state) to the
// browser as its engine key events, all under one browser lock.
void send_key(std::uint32_t keyval, std::uint16_t hardware_keycode, bool pressed,
              std::uint32_t gdk_state);
// Sends UTF-8 `text` as lone char events, one per UTF-16 code unit (surrogates one by one).
void send_text(std::string_view text, bool editable);

// The wheel units per notch as a factor of 120 (MIRN_DESKTOP_WHEEL_STEP), fixed on first use.
double wheel_step_scale();
// The smoothing time constant in milliseconds (MIRN_DESKTOP_WHEEL_SMOOTH); none: off.
std::optional<double> wheel_smooth_tau();

namespace testing {
// Decides whether the display counts as Wayland for the clipboard shortcuts, before their first
// use: a headless compositor has no seat, so tests take that branch on X11.
void decide_wayland(bool wayland);
}  // namespace testing

}  // namespace host::cef::gdk_input
