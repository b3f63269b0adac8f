/*
 * Passes the page's update commands on to the update manager, and turns an install away when a
 * package manager owns the program. The rows take the app handle from the call and convert the
 * outcome to an answer.
 */
#include "commands/updates.h"

#include "install_kind/install_kind.h"
#include "update/commands.h"
#include "update/update.h"

namespace commands {

asio::awaitable<base::Result<json::Value>> updates_check(framework::AppHandle app) {
    co_return co_await update::check(std::move(app));
}

// System packages and Flatpaks are updated by their package manager: their updates are only
// announced.
asio::awaitable<base::Result<void>> updates_install(framework::AppHandle app) {
    // Tested before `update::install` is called, so a refused install starts nothing.
    auto kind = InstallKind::current();
    if (kind == InstallKind::SystemPackage || kind == InstallKind::Flatpak)
        co_return base::err(update::MANAGED_BY_SYSTEM);
    co_return co_await update::install(std::move(app));
}

// Nothing is awaited here; it is a coroutine to fit its task row.
asio::awaitable<Answer> updates_get_state_row(framework::InvokeMessage call) {
    co_return update::updates_get_state(call.app());
}

asio::awaitable<Answer> updates_check_row(framework::InvokeMessage call) {
    auto app = call.app();
    co_return co_await updates_check(std::move(app));
}

asio::awaitable<Answer> updates_install_row(framework::InvokeMessage call) {
    auto app = call.app();
    // Success carries no value, so `null_of` makes the answer.
    auto installed = co_await updates_install(std::move(app));
    co_return null_of(std::move(installed));
}

asio::awaitable<Answer> updates_get_diagnostics_row(framework::InvokeMessage call) {
    co_return update::updates_get_diagnostics(call.app());
}

}  // namespace commands
