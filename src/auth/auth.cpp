/*
 * Answers the page's account commands: each row takes what it needs from the invoke message and
 * awaits its command. The commands leave the work to the session store, the refresh and the
 * device-code sign-in, then turn the result into JSON, null or one error text. Nothing is kept
 * here between calls. Order matters in sign-out, where the local session goes before the cloud is
 * told.
 */
#include "auth/auth.h"

#include <utility>

#include "auth/api.h"
#include "auth/refresh.h"
#include "auth/sign_in.h"
#include "auth/store.h"

namespace auth {

// Null covers more than a signed-out user: a refresh that could not reach the cloud also comes
// back empty, though its session is kept for the next call.
asio::awaitable<base::Result<json::Value>> auth_get_state(framework::AppHandle app) {
    auto auth_json = auth_file(app);
    if (!auth_json) co_return std::move(auth_json).take_error();
    auto refreshed = co_await refresh_stored(std::move(*auth_json));
    if (!refreshed) co_return std::move(refreshed).take_error();
    if (!*refreshed) co_return json::Value(nullptr);
    co_return (*refreshed)->to_json();
}

// No refresh happens here, so the identity may belong to a session the cloud would now refuse.
asio::awaitable<base::Result<json::Value>> auth_stored_identity(framework::AppHandle app) {
    auto auth_json = auth_file(app);
    if (!auth_json) co_return std::move(auth_json).take_error();
    // The identity only: the refresh token never leaves the program.
    auto stored = read_stored(*auth_json);
    if (!stored) co_return json::Value(nullptr);
    co_return stored->identity.to_json();
}

asio::awaitable<base::Result<json::Value>> auth_session_ended(framework::AppHandle app) {
    auto auth_json = auth_file(app);
    if (!auth_json) co_return std::move(auth_json).take_error();
    // refresh_stored_with leaves this record when the cloud answers 401 or 403, at a path derived
    // from the session file's.
    auto ended = read_ended(ended_file(*auth_json));
    if (!ended) co_return json::Value(nullptr);
    co_return ended->to_json();
}

asio::awaitable<base::Result<json::Value>> auth_sign_in(framework::AppHandle app,
                                                        std::optional<bool> show_code) {
    // An argument left out counts as false: no code is shown, and a browser that fails to open
    // ends the sign-in.
    auto signed_in = co_await sign_in(std::move(app), show_code.value_or(false));
    if (!signed_in) co_return std::move(signed_in).take_error();
    co_return signed_in->to_json();
}

asio::awaitable<base::Result<json::Value>> auth_refresh_token(framework::AppHandle app) {
    co_return co_await auth_get_state(std::move(app));
}

asio::awaitable<base::Result<json::Value>> auth_sign_out(framework::AppHandle app) {
    auto auth_json = auth_file(app);
    if (!auth_json) co_return std::move(auth_json).take_error();
    // Signed out here first, so that an unreachable cloud cannot keep the user signed in.
    auto relinquished = relinquish_stored(*auth_json);
    // A session file that stays would sign the next start in again: the page hears of it. The
    // cloud is still told, so that the token left in it is of no more use.
    auto answer = [&]() -> base::Result<json::Value> {
        // Moves the error out, so answer() may run only once; each path below calls it just before
        // returning.
        if (!relinquished.removed) return std::move(relinquished.removed).take_error();
        return json::Value(nullptr);
    };
    const auto& stored = relinquished.stored;
    if (!stored) co_return answer();
    auto client = http_client();
    if (!client) co_return answer();
    const std::string base = cloud_base();
    co_await request_logout(*client, base, stored->refresh_token);
    co_return answer();
}

namespace {

// Named before the co_await: see the g++ 12 note in runtime/runtime.h.
template <asio::awaitable<commands::Answer> (*F)(framework::AppHandle)>
asio::awaitable<commands::Answer> with_app(framework::InvokeMessage call) {
    auto app = call.app();
    co_return co_await F(std::move(app));
}

}  // namespace

// Not a coroutine itself: the message moves into with_app's frame, so nothing points at this
// function's parameters once it returns.
asio::awaitable<commands::Answer> auth_get_state_row(framework::InvokeMessage call) {
    return with_app<auth_get_state>(std::move(call));
}

asio::awaitable<commands::Answer> auth_stored_identity_row(framework::InvokeMessage call) {
    return with_app<auth_stored_identity>(std::move(call));
}

asio::awaitable<commands::Answer> auth_session_ended_row(framework::InvokeMessage call) {
    return with_app<auth_session_ended>(std::move(call));
}

asio::awaitable<commands::Answer> auth_sign_in_row(framework::InvokeMessage call) {
    auto app = call.app();
    // An unreadable showCode ends the command here, before a sign-in can start and claim
    // SIGN_IN_IN_FLIGHT.
    auto show_code = commands::args_of(call).optional<bool>("showCode", json::as_bool);
    if (!show_code) co_return std::move(show_code).take_error();
    co_return co_await auth_sign_in(std::move(app), *show_code);
}

asio::awaitable<commands::Answer> auth_refresh_token_row(framework::InvokeMessage call) {
    return with_app<auth_refresh_token>(std::move(call));
}

asio::awaitable<commands::Answer> auth_sign_out_row(framework::InvokeMessage call) {
    return with_app<auth_sign_out>(std::move(call));
}

}  // namespace auth
