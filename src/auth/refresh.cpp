#include "auth/refresh.h"

#include <unistd.h>

#include <cstdint>
#include <string>

#include "auth/api.h"
#include "auth/store.h"

// g++ 12 inlines Asio's coroutine-frame allocation into some of these coroutines and then takes
// the frame's own operator delete for a mismatch (a false positive of -Wmismatched-new-delete).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace auth {
namespace {

namespace fs = std::filesystem;

struct Taken {
    std::optional<StoredAuth> record;
    std::uint64_t generation = 0;
};

// Under FAMILY: the session and its generation. A rotated session whose write failed is the
// current one; its write is tried again here, so the file catches up even when this refresh
// then fails.
Taken take(const fs::path& auth_json) {
    return with_family(auth_json, [&](Family& family) {
        Taken taken;
        taken.generation = family.generation;
        if (!family.unsaved) {
            taken.record = read_stored(auth_json);
            return taken;
        }
        taken.record = family.unsaved;
        if (write_stored(auth_json, *family.unsaved)) family.unsaved.reset();
        return taken;
    });
}

// Under FAMILY again: the outcome, unless a sign-in or sign-out moved the generation.
RefreshResult apply(const fs::path& auth_json, const Taken& taken, RefreshOutcome outcome) {
    return with_family(auth_json, [&](Family& family) -> RefreshResult {
        if (family.generation != taken.generation) return std::optional<DesktopAuthState>();
        if (auto* rotated = std::get_if<RefreshOutcome::Rotated>(&outcome.value)) {
            auto written = write_stored(auth_json, rotated->stored);
            if (!written) {
                // The cloud has retired the token in the file: keep the new one for the next
                // refresh, and say the write failed.
                family.unsaved = std::move(rotated->stored);
                return std::move(written).take_error();
            }
            family.unsaved.reset();
            return std::optional<DesktopAuthState>(std::move(rotated->state));
        }
        if (std::holds_alternative<RefreshOutcome::Ended>(outcome.value)) {
            family.unsaved.reset();
            (void)write_ended(ended_file(auth_json), taken.record->identity);
            (void)::unlink(auth_json.c_str());
        }
        return std::optional<DesktopAuthState>();
    });
}

}  // namespace

asio::awaitable<RefreshResult> refresh_stored_with(fs::path auth_json, RefreshStep step) {
    auto serial = co_await REFRESH_SERIAL->lock();
    Taken taken = take(auth_json);
    if (!taken.record) co_return std::optional<DesktopAuthState>();
    StoredAuth sent = *taken.record;
    auto outcome = co_await step(std::move(sent));
    co_return apply(auth_json, taken, std::move(outcome));
}

asio::awaitable<RefreshResult> refresh_stored(fs::path auth_json) {
    RefreshStep step = &refresh_with;
    co_return co_await refresh_stored_with(std::move(auth_json), std::move(step));
}

asio::awaitable<RefreshOutcome> refresh_with(StoredAuth stored) {
    auto client = http_client();
    if (!client) co_return RefreshOutcome{RefreshOutcome::Transient{}};
    const std::string base = cloud_base();
    auto answer = co_await request_refresh(*client, base, stored.refresh_token);
    switch (answer.kind) {
        case RefreshAnswer::Kind::Granted: {
            auto [state, record] = rotated(*answer.grant, stored.identity);
            co_return RefreshOutcome{RefreshOutcome::Rotated{std::move(state), std::move(record)}};
        }
        case RefreshAnswer::Kind::Refused:
            co_return RefreshOutcome{RefreshOutcome::Ended{}};
        case RefreshAnswer::Kind::Failed:
            break;
    }
    co_return RefreshOutcome{RefreshOutcome::Transient{}};
}

std::pair<DesktopAuthState, StoredAuth> rotated(const TokenGrant& grant, const Identity& previous) {
    auto read = identity_from_access_token(grant.access_token);
    Identity identity = read ? std::move(read).value() : previous;
    return {DesktopAuthState{grant.access_token, grant.expires_in, identity},
            StoredAuth{grant.refresh_token, identity}};
}

}  // namespace auth
