/*
 * Answers the page with the registry's servers as of the current steady-clock instant, in the
 * snapshot's sorted order; the coroutine finishes without suspending, as nothing in it is awaited.
 */
#include "discovery/commands.h"

#include "discovery/registry/registry.h"
#include "framework/app.h"
#include "state/desktop_state.h"

namespace discovery {

json::Value discovery_list(DesktopState& state) {
    json::Value list = json::Value::array();
    for (const auto& server : state.discovery->snapshot(Clock::now()))
        list.push_back(server.to_json());
    return list;
}

asio::awaitable<commands::Answer> discovery_list_row(framework::InvokeMessage call) {
    co_return discovery_list(*call.app().state<DesktopState>());
}

}  // namespace discovery
