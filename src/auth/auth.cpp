#include "auth/auth.h"

namespace auth {
namespace {

// Sign-in arrives with the network services; until then every command says so.
constexpr char kUnavailable[] = "signing in is not available in this build";

}  // namespace

asio::awaitable<base::Result<json::Value>> auth_get_state(framework::AppHandle) {
    co_return base::err(kUnavailable);
}

asio::awaitable<base::Result<json::Value>> auth_stored_identity(framework::AppHandle) {
    co_return base::err(kUnavailable);
}

asio::awaitable<base::Result<json::Value>> auth_session_ended(framework::AppHandle) {
    co_return base::err(kUnavailable);
}

asio::awaitable<base::Result<json::Value>> auth_sign_in(framework::AppHandle, std::optional<bool>) {
    co_return base::err(kUnavailable);
}

asio::awaitable<base::Result<json::Value>> auth_refresh_token(framework::AppHandle) {
    co_return base::err(kUnavailable);
}

asio::awaitable<base::Result<json::Value>> auth_sign_out(framework::AppHandle) {
    co_return base::err(kUnavailable);
}

namespace {

// Named before the co_await: see the g++ 12 note in runtime/runtime.h.
template <asio::awaitable<commands::Answer> (*F)(framework::AppHandle)>
asio::awaitable<commands::Answer> with_app(framework::InvokeMessage call) {
    auto app = call.app();
    co_return co_await F(std::move(app));
}

}  // namespace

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
