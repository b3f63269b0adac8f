#include "commands/updates.h"

#include "update/commands.h"

namespace commands {

// Checks and installs arrive with the update service; until then the page hears so.
asio::awaitable<base::Result<json::Value>> updates_check(framework::AppHandle) {
    co_return base::err("checking for updates is not available in this build");
}

asio::awaitable<base::Result<void>> updates_install(framework::AppHandle) {
    co_return base::err("installing updates is not available in this build");
}

asio::awaitable<Answer> updates_get_state_row(framework::InvokeMessage call) {
    co_return update::updates_get_state(call.app());
}

asio::awaitable<Answer> updates_check_row(framework::InvokeMessage call) {
    auto app = call.app();
    co_return co_await updates_check(std::move(app));
}

asio::awaitable<Answer> updates_install_row(framework::InvokeMessage call) {
    auto app = call.app();
    auto installed = co_await updates_install(std::move(app));
    co_return null_of(std::move(installed));
}

asio::awaitable<Answer> updates_get_diagnostics_row(framework::InvokeMessage call) {
    co_return update::updates_get_diagnostics(call.app());
}

}  // namespace commands
