#include "host/cef/bootstrap/bootstrap.h"

#include "base/io.h"
#include "host/cef/ipc/schemes.h"

// The browser engine is not linked yet: start-up succeeds without it and the page is not shown.

namespace host::cef::bootstrap {

std::atomic<bool> INITIALIZED{false};

base::Result<void> start() {
    // The engine calls the app object's scheme callback while it initialises; until it is
    // linked, start-up makes that call itself, without a registrar.
    ipc::register_schemes(nullptr);
    return {};
}

std::string version() {
    return "151.3.18+gbeff58d+chromium-151.0.7922.138";
}

void shutdown() {
    if (!INITIALIZED.exchange(false)) return;
    base::log_line("mirn: cef shutdown");
}

}  // namespace host::cef::bootstrap
