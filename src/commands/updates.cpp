#include "commands/updates.h"

#include "commands/install_kind.h"
#include "update/update.h"

namespace commands {

asio::awaitable<base::Result<json::Value>> updates_check(framework::AppHandle app) {
    co_return co_await update::check(std::move(app));
}

// System packages and Flatpaks are updated by their package manager: their updates are only
// announced.
asio::awaitable<base::Result<void>> updates_install(framework::AppHandle app) {
    auto kind = InstallKind::current();
    if (kind == InstallKind::SystemPackage || kind == InstallKind::Flatpak)
        co_return base::err(update::MANAGED_BY_SYSTEM);
    co_return co_await update::install(std::move(app));
}

}  // namespace commands
