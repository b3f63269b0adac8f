#include "host/cef/gdk_input/gdk_input.h"

// Input is not wired yet: the event box takes events but hands none to the browser.

namespace host::cef::gdk_input {

void connect(GtkWidget*, GtkWindow*) {}

}  // namespace host::cef::gdk_input
