#include "host/cef/ipc/ipc.h"

#include "framework/app.h"
#include "framework/window.h"

namespace host::cef::ipc {

// Without the engine there is no scheme to serve the bridge on yet.
base::Result<void> install(const framework::AppHandle&, const framework::Window&,
                           const std::string&, const std::string&) {
    return {};
}

// Nothing sets it before the bridge is served: the page gets no internals yet.
const std::string* document_start() {
    return nullptr;
}

}  // namespace host::cef::ipc
