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

}  // namespace auth
