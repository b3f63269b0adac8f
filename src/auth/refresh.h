#pragma once

// The session refresh: the stored refresh token goes to the cloud, the rotated one it hands back
// replaces it, and the page gets the new access token. Refreshes run one at a time
// (REFRESH_SERIAL, held across the network call); the generation guard settles a refresh that a
// sign-in or sign-out overtook: theirs wins and the refresh stores nothing.
//
// Lock order: REFRESH_SERIAL, then FAMILY (briefly, twice, never across the network call).

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include "auth/wire/wire.h"
#include "base/immortal.h"
#include "base/result.h"
#include "runtime/async_mutex.h"

namespace auth {

inline base::Immortal<runtime::AsyncMutex> REFRESH_SERIAL;

// What the network step of a refresh found.
struct RefreshOutcome {
    // A new token: the state for the page and the record to store.
    struct Rotated {
        DesktopAuthState state;
        StoredAuth stored;
    };
    // The cloud refused the refresh token (401 or 403): the session is over.
    struct Ended {};
    // Anything else: the session stays as it is.
    struct Transient {};

    std::variant<Rotated, Ended, Transient> value;
};

// A session, none, or the text of a failed write of the rotated session.
using RefreshResult = base::Result<std::optional<DesktopAuthState>>;

using RefreshStep = std::function<asio::awaitable<RefreshOutcome>(StoredAuth stored)>;

// The refresh of the session stored at `auth_json`, with `step` for the network.
asio::awaitable<RefreshResult> refresh_stored_with(std::filesystem::path auth_json,
                                                   RefreshStep step);

// refresh_stored_with and the cloud's "/auth/token/refresh".
asio::awaitable<RefreshResult> refresh_stored(std::filesystem::path auth_json);

// The refresh call and its classification.
asio::awaitable<RefreshOutcome> refresh_with(StoredAuth stored);

// The page's state and the record to store from a token grant: the identity from the new access
// token, or `previous` when it has no readable claims.
std::pair<DesktopAuthState, StoredAuth> rotated(const TokenGrant& grant, const Identity& previous);

}  // namespace auth
