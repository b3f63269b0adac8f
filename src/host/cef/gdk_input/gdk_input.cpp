#include "host/cef/gdk_input/gdk_input.h"

// Input is not wired yet: the event box takes events but hands none to the browser, the page's
// cursor is not applied and there are no developer tools to open.

namespace host::cef::gdk_input {

void connect(GtkWidget*, GtkWindow*) {}
void set_cursor(std::uint32_t) {}
void open_devtools() {}

}  // namespace host::cef::gdk_input
