// mirn-desktop-cef-helper: the browser engine's sub-process program. It builds the same app object
// as the main program and hands the process to the engine's sub-process dispatcher, exiting with
// the dispatcher's result when it is positive and with 0 otherwise.
#include "base/main.h"

#include <cstdlib>

#include "engine/engine.h"
#include "host/cef/bootstrap/app.h"

namespace mirn_desktop_cef_helper {
namespace {

// The app object lives until the process ends: the reference handed to the engine is never
// released.
cef_app_t* g_app = nullptr;

}  // namespace

[[noreturn]] void main(int argc, char** argv) {
    (void)cef_api_hash(CEF_API_VERSION, 0);
    cef_main_args_t args{argc, argv};
    g_app = host::cef::bootstrap::new_app();
    g_app->base.add_ref(&g_app->base);
    int result = cef_execute_process(&args, g_app, nullptr);
    std::exit(result > 0 ? result : 0);
}

}  // namespace mirn_desktop_cef_helper

int main(int argc, char** argv) {
    return base::guarded_main(argc, argv,
                              [argc, argv]() -> int { mirn_desktop_cef_helper::main(argc, argv); });
}
