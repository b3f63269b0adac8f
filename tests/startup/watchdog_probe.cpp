// mirn-desktop with two test seams for the first-paint watchdog: the dmabuf import probe succeeds
// (these machines cannot import dmabufs, so the accelerated paint path is otherwise never taken),
// and the watchdog's restart request is announced on standard error before it goes to the
// framework, which restarts the program as usual.
#include "base/io.h"
#include "base/main.h"
#include "framework/app.h"
#include "host/cef/browser/browser.h"
#include "host/cef/surface/surface.h"
#include "lib/startup.h"

int main(int argc, char** argv) {
    return base::guarded_main(argc, argv, [] {
        host::cef::surface::testing::replace_import_probe(
            []() -> base::Result<void> { return {}; });
        host::cef::surface::testing::replace_restart([](const framework::AppHandle& app) {
            base::log_line("probe: restart requested");
            app.restart();
        });
        shell::startup_prologue();
        shell::run();  // never returns
        return 0;
    });
}
