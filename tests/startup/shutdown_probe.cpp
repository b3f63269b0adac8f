// The shell's run-event callback in an app of its own, for the exit request's teardown:
//
//   shutdown_probe STOP_URL RELEASE_URL
//
// registers the stop URL and a release with the header "X-Session: probe", asks to exit with
// status 7 once set up, and prints "exit requested {code}" for every exit request. The teardown
// holds the exit, is sent, and the program ends with status 0.
#include <cstdio>
#include <memory>
#include <string>

#include "base/main.h"
#include "discovery/discovery.h"
#include "events/events.h"
#include "framework/app.h"
#include "lib/app_config.h"
#include "lib/shutdown.h"
#include "state/desktop_state.h"
#include "update/update.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: shutdown_probe STOP_URL RELEASE_URL\n");
        return 2;
    }
    return base::guarded_main(argc, argv, [&]() -> int {
        auto state = std::make_shared<DesktopState>(
            std::make_shared<events::EventPump>(), std::make_shared<update::UpdateManager>(),
            std::make_shared<discovery::DiscoveryRegistry>());
        *state->active_stop.lock() = argv[1];
        *state->active_release.lock() = commands::ActiveRelease{argv[2], {{"X-Session", "probe"}}};
        auto app = framework::Builder()
                       .manage(state)
                       .setup([](const framework::AppHandle& app) -> base::Result<void> {
                           app.exit(7);
                           return {};
                       })
                       .build(shell::app_context());
        if (!app) {
            std::fprintf(stderr, "shutdown_probe: %s\n", app.error().c_str());
            return 1;
        }
        app->run([](const framework::AppHandle& handle, const framework::RunEvent& event) {
            if (event.kind() == framework::RunEvent::Kind::ExitRequested) {
                auto code = event.exit_code();
                std::printf("exit requested %s\n", code ? std::to_string(*code).c_str() : "none");
                std::fflush(stdout);
            }
            shell::on_run_event(handle, event);
        });
    });
}
