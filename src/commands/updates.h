#pragma once

// The entry points of the page commands `updates_check` and `updates_install`; both run as tasks.

#include <array>
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "command_rows/rows.h"
#include "framework/app.h"
#include "json/json.h"

namespace commands {

// A manual update check; the resulting update state object.
asio::awaitable<base::Result<json::Value>> updates_check(framework::AppHandle app);
// Installs the offered update and asks for the restart into it; a success answers the page just
// before the program ends.
asio::awaitable<base::Result<void>> updates_install(framework::AppHandle app);

// The updates family's rows: the state and diagnostics of the update manager (update/commands.h)
// and the two entry points above.
asio::awaitable<Answer> updates_get_state_row(framework::InvokeMessage call);
asio::awaitable<Answer> updates_check_row(framework::InvokeMessage call);
asio::awaitable<Answer> updates_install_row(framework::InvokeMessage call);
asio::awaitable<Answer> updates_get_diagnostics_row(framework::InvokeMessage call);

inline constexpr std::array UPDATES_ROWS = {
    task_row("updates_get_state", updates_get_state_row),
    task_row("updates_check", updates_check_row),
    task_row("updates_install", updates_install_row),
    task_row("updates_get_diagnostics", updates_get_diagnostics_row),
};

}  // namespace commands
