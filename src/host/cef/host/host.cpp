#include "host/cef/host/host.h"

#include "host/cef/browser/browser.h"
#include "host/cef/gdk_input/gdk_input.h"

namespace host::cef::host {

void CefHost::eval(const std::string& script) {
    // Without a browser or main frame the script is dropped.
    (void)surface::execute_in_main_frame(script);
}

void CefHost::open_devtools() {
    gdk_input::open_devtools();
}

}  // namespace host::cef::host
