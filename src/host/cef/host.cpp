#include "host/cef/host.h"

// Without the engine there is no browser: evaluations and the developer tools do nothing.

namespace host::cef::host {

void CefHost::eval(const std::string&) {}
void CefHost::open_devtools() {}

}  // namespace host::cef::host
