// A framework app whose update manager uses the test's update host and key, doing what the page
// does: `updates_check`, then, once the update is offered, `updates_install`, whose restart goes
// through the framework's exit path and relauncher like any other. Says on standard output what
// the two commands answered.
//
// UPDATE_PROBE_ENDPOINT, UPDATE_PROBE_CA and UPDATE_PROBE_KEY (read here only) are the seams.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/main.h"
#include "commands/updates.h"
#include "events/events.h"
#include "framework/app.h"
#include "framework/context.h"
#include "runtime/runtime.h"
#include "state/desktop_state.h"
#include "update/update.h"

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

asio::awaitable<void> drive(framework::AppHandle app) {
    auto checked = co_await commands::updates_check(app);
    say("check answered " + (checked ? checked->dump() : checked.error()));
    auto& manager = *app.state<DesktopState>()->updates;
    for (int i = 0; i < 3000 && !manager.current().as<update::UpdateState::Available>(); ++i)
        co_await runtime::sleep(std::chrono::milliseconds(10));
    auto installed = co_await commands::updates_install(app);
    say(installed ? "install answered null" : "install failed: " + installed.error());
}

}  // namespace

int main(int argc, char** argv) {
    return base::guarded_main(argc, argv, []() -> int {
        framework::Config config;
        config.product_name = "mirn-desktop";
        config.version = "0.1.19";
        config.identifier = "dev.mirn.desktop.restart-probe";
        update::Seams seams{.endpoint = env("UPDATE_PROBE_ENDPOINT"),
                            .pubkey = env("UPDATE_PROBE_KEY"),
                            .ca_file = env("UPDATE_PROBE_CA"),
                            .clock = nullptr};
        auto state =
            std::make_shared<DesktopState>(std::make_shared<events::EventPump>(),
                                           std::make_shared<update::UpdateManager>(seams), nullptr);
        auto app = framework::Builder()
                       .manage(state)
                       .setup([](const framework::AppHandle& app) -> base::Result<void> {
                           app.spawn(drive(app));
                           return {};
                       })
                       .build(framework::Context(config, framework::Assets()));
        if (!app) {
            say("the probe cannot start: " + app.error());
            return 1;
        }
        app->run([](const framework::AppHandle&, const framework::RunEvent&) {});
    });
}
