#pragma once

// The entry points of the page commands `updates_check` and `updates_install`; both run as tasks.

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "framework/app.h"
#include "json/json.h"

namespace commands {

// A manual update check; the resulting update state object.
asio::awaitable<base::Result<json::Value>> updates_check(framework::AppHandle app);
// Installs the offered update and asks for the restart into it; a success answers the page just
// before the program ends.
asio::awaitable<base::Result<void>> updates_install(framework::AppHandle app);

}  // namespace commands
