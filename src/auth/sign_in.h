#pragma once

// The device-code sign-in (OAuth 2.0 device authorization grant): a device code from the cloud,
// its approval link checked, the user code shown in the page ("auth-sign-in-code") when asked, the
// link opened in the system browser, the token endpoint polled until the user approves, and the
// session stored. Nothing is written before the last step. One sign-in at a time per process.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/wire/wire.h"
#include "base/result.h"
#include "framework/app.h"
#include "http/client.h"
#include "json/json.h"
#include "runtime/runtime.h"

namespace auth {

// True while a sign-in runs.
inline std::atomic<bool> SIGN_IN_IN_FLIGHT{false};

inline constexpr char SIGN_IN_CODE_EVENT[] = "auth-sign-in-code";

// Without a usable interval or lifetime from the cloud.
inline constexpr std::chrono::seconds DEFAULT_INTERVAL{5};
inline constexpr std::chrono::seconds SLOW_DOWN_STEP{5};
inline constexpr std::chrono::seconds DEFAULT_LIFETIME{600};
// The cloud's figures are bounded so that no sum overflows: a code nobody approves within a day
// is dead anyway, and no wait outlasts the code.
inline constexpr std::chrono::seconds MAX_LIFETIME{24 * 60 * 60};

// The code the page shows while the user approves the sign-in.
struct SignInCode {
    std::string user_code;         // upper-cased
    std::string verification_uri;  // where the user types it
    bool browser_opened = true;    // false: the approval link did not open

    // {"user_code","verification_uri","browser_opened"}
    json::Value to_json() const;
};

// The approval link as the URL parser writes it when it points into the cloud service: https on
// the service domain or below it, or http(s) on the override host. User information is refused
// too. "the mirn cloud sent an unusable approval link" (no URL) or "the approval link is not a
// mirn address".
base::Result<std::string> verified_approval_url(std::string_view link,
                                                const std::optional<std::string>& override_host);

// The code to show: 1 to 32 ASCII letters, digits and "-" after trimming; none otherwise.
std::optional<SignInCode> sign_in_code(const DeviceCodeGrant& grant, std::string_view approval_link,
                                       const std::optional<std::string>& override_host);

// How a poll waits; runtime::sleep, which runs on runtime::Clock.
using PollWait = std::function<asio::awaitable<void>(runtime::Clock::duration)>;

// Polls "/device/token" until the cloud grants a token: waits first, asks afterwards; the
// interval grows by 5 s on "slow_down"; the deadline is fixed when polling starts.
asio::awaitable<base::Result<TokenGrant>> poll_for_token(const http::Client& client,
                                                         std::string base, DeviceCodeGrant grant,
                                                         PollWait wait = runtime::sleep);

// The whole sign-in of the page command: the session state, or the text that ended it. `wait`
// is the poll loop's.
asio::awaitable<base::Result<DesktopAuthState>> sign_in(framework::AppHandle app, bool show_code,
                                                        PollWait wait = runtime::sleep);

}  // namespace auth
