#pragma once

// The cloud API: where it is, the client each operation builds, and the four POST endpoints.
//
// Every operation reads the base once at its start and builds its own client (30 s for each
// whole request, body included; no redirects, so a refresh token is never re-sent to a host a
// redirect names). No request carries a header of the program's own beyond its body's type.

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "auth/wire/wire.h"
#include "base/result.h"
#include "http/client.h"

namespace auth {

inline constexpr char CLOUD_API_VARIABLE[] = "MIRN_DESKTOP_CLOUD_API";
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{30};

// MIRN_DESKTOP_CLOUD_API trimmed of white space and of every trailing "/", read afresh on every
// call (unlike base::Switch: tests and the page point it at a server per run); the built-in base
// when that leaves nothing, or when it is unset or not UTF-8.
std::string cloud_base();

// The lower-cased host of the URL in MIRN_DESKTOP_CLOUD_API; none when it is unset, no URL or
// has no host. The built-in base never gives one.
std::optional<std::string> override_host();

// A new client for one operation, or the client's own text.
base::Result<http::Client> http_client();

// The requests below take the client and base by reference: both must outlive the await.

// "/device/code": the grant, or the sign-in's error text.
asio::awaitable<base::Result<DeviceCodeGrant>> request_device_code(const http::Client& client,
                                                                   const std::string& base);

// A "/device/token" answer outside 2xx: its status and error body (neither key when the body is
// unreadable).
struct TokenRefused {
    int status = 0;
    OAuthError body;
};
using TokenAnswer = std::variant<TokenGrant, TokenRefused>;

// One "/device/token" request with the form body: the grant, the refusal, or the sign-in's error
// text ("could not reach the mirn cloud: ...", "the mirn cloud sent an unreadable token: ...").
asio::awaitable<base::Result<TokenAnswer>> request_device_token(const http::Client& client,
                                                                const std::string& base,
                                                                const std::string& form_body);

// How the cloud answered a refresh.
struct RefreshAnswer {
    enum class Kind {
        Granted,  // 2xx with a readable token grant
        Refused,  // 401 or 403: the session is over
        Failed,   // anything else: no answer, another status, an unreadable body
    };
    Kind kind = Kind::Failed;
    std::optional<TokenGrant> grant;
};
asio::awaitable<RefreshAnswer> request_refresh(const http::Client& client, const std::string& base,
                                               const std::string& refresh_token);

// "/auth/logout": best effort; the answer and any failure are dropped.
asio::awaitable<void> request_logout(const http::Client& client, const std::string& base,
                                     const std::string& refresh_token);

}  // namespace auth
