#pragma once

// GTK input for the windowless browser: keyboard, input method, focus, pointer, wheel and cursor,
// wired on the event box that covers the main window's view. Main thread only, unless noted;
// GTK's types are only named here.

#include <cstdint>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace host::cef::gdk_input {

// Wires the input handlers on `event_box` and on the main window `window`. Called once by the
// surface stack when it is built.
void connect(GtkWidget* event_box, GtkWindow* window);

// The engine's cursor type for the page (the display handler's cursor change, engine UI thread):
// applied to the event box's window on the main thread.
void set_cursor(std::uint32_t cursor_type);

// Opens the developer tools for the page's browser, in a window of their own.
void open_devtools();

}  // namespace host::cef::gdk_input
