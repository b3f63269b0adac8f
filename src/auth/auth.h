#pragma once

// Account sign-in as the page command table uses it. Every command runs as a task and answers
// the JSON the sign-in produces (a sign-in state, an identity, or null) or one error text.

#include <array>
#include <asio/awaitable.hpp>
#include <optional>

#include "base/result.h"
#include "command_rows/rows.h"
#include "framework/app.h"
#include "json/json.h"

namespace auth {

// The refreshed sign-in state, or null when signed out.
asio::awaitable<base::Result<json::Value>> auth_get_state(framework::AppHandle app);
// The identity of the stored sign-in, or null.
asio::awaitable<base::Result<json::Value>> auth_stored_identity(framework::AppHandle app);
// The identity of a sign-in the cloud ended, or null.
asio::awaitable<base::Result<json::Value>> auth_session_ended(framework::AppHandle app);
// The device-code sign-in; its approval page opens in the system browser.
asio::awaitable<base::Result<json::Value>> auth_sign_in(framework::AppHandle app,
                                                        std::optional<bool> show_code);
// The refreshed sign-in state, or null when signed out.
asio::awaitable<base::Result<json::Value>> auth_refresh_token(framework::AppHandle app);
// Forgets the stored sign-in; answers null.
asio::awaitable<base::Result<json::Value>> auth_sign_out(framework::AppHandle app);

// The sign-in family's rows.
asio::awaitable<commands::Answer> auth_get_state_row(framework::InvokeMessage call);
asio::awaitable<commands::Answer> auth_stored_identity_row(framework::InvokeMessage call);
asio::awaitable<commands::Answer> auth_session_ended_row(framework::InvokeMessage call);
asio::awaitable<commands::Answer> auth_sign_in_row(framework::InvokeMessage call);
asio::awaitable<commands::Answer> auth_refresh_token_row(framework::InvokeMessage call);
asio::awaitable<commands::Answer> auth_sign_out_row(framework::InvokeMessage call);

inline constexpr std::array COMMAND_ROWS = {
    commands::task_row("auth_get_state", auth_get_state_row),
    commands::task_row("auth_stored_identity", auth_stored_identity_row),
    commands::task_row("auth_session_ended", auth_session_ended_row),
    commands::task_row("auth_sign_in", auth_sign_in_row),
    commands::task_row("auth_refresh_token", auth_refresh_token_row),
    commands::task_row("auth_sign_out", auth_sign_out_row),
};

}  // namespace auth
