#pragma once

// GTK input for the windowless browser: keyboard, input method, focus, pointer, wheel and cursor,
// wired on the event box that covers the main window's view. Main thread only; GTK's types are
// only named here.

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace host::cef::gdk_input {

// Wires the input handlers on `event_box` and on the main window `window`. Called once by the
// surface stack when it is built.
void connect(GtkWidget* event_box, GtkWindow* window);

}  // namespace host::cef::gdk_input
