#include "commands/updates.h"

namespace commands {

// Checks and installs arrive with the update service; until then the page hears so.
asio::awaitable<base::Result<json::Value>> updates_check(framework::AppHandle) {
    co_return base::err("checking for updates is not available in this build");
}

asio::awaitable<base::Result<void>> updates_install(framework::AppHandle) {
    co_return base::err("installing updates is not available in this build");
}

}  // namespace commands
