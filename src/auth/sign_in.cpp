/*
 * Runs the device-code sign-in from the first request to the stored session. sign_in holds a
 * process-wide flag for its whole run, gets a grant, checks the approval link, may push a code to
 * the page, opens the browser and then hands over to the poll loop. The link check comes before
 * anything is shown or opened, and the session is stored only once the granted token has given a
 * readable identity. A failed step ends the run with its text, except that a browser that does not
 * open is tolerated while a code is on show.
 */
#include "auth/sign_in.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>
#include <variant>

#include "auth/api.h"
#include "auth/store.h"
#include "base/text.h"
#include "config/build_config.h"
#include "events/events.h"
#include "http/error.h"
#include "opener/opener.h"
#include "state/desktop_state.h"
#include "url/url.h"

// g++ 12 inlines Asio's coroutine-frame allocation into some of these coroutines and then takes
// the frame's own operator delete for a mismatch (a false positive of -Wmismatched-new-delete).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace auth {
namespace {

using std::chrono::seconds;

// ASCII only and free of the locale; other bytes pass through unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Expects a lower-cased host. The dot before the suffix keeps lookalikes out: with the domain
// "mirn.example", "api.mirn.example" has '.' at index 16 - 12 - 1 = 3 and passes, while
// "notmirn.example" has 't' at index 2 and fails. The size test keeps that index in range.
bool on_service_domain(std::string_view host) {
    const std::string domain = ascii_lower(build_config::SERVICE_DOMAIN);
    if (host == domain) return true;
    return host.size() > domain.size() && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

// A figure of the cloud's in seconds: used when above 0, bounded by MAX_LIFETIME.
seconds positive_or(const std::optional<std::int64_t>& value, seconds fallback) {
    if (!value || *value <= 0) return fallback;
    // Bounded while still a plain integer: 100000 becomes 86400, whereas a missing value, 0 or -5
    // has already given the fallback.
    return seconds(std::min<std::int64_t>(*value, MAX_LIFETIME.count()));
}

void announce(const framework::AppHandle& app, const SignInCode& code) {
    app.state<DesktopState>()->pump->push_shell(SIGN_IN_CODE_EVENT, code.to_json());
}

}  // namespace

json::Value SignInCode::to_json() const {
    return json::Value{{"user_code", user_code},
                       {"verification_uri", verification_uri},
                       {"browser_opened", browser_opened}};
}

base::Result<std::string> verified_approval_url(std::string_view link,
                                                const std::optional<std::string>& override_host) {
    auto parsed = url::parse(link);
    if (!parsed) return base::err("the mirn cloud sent an unusable approval link");
    const std::string host = ascii_lower(parsed->host.value_or(""));
    const std::string& scheme = parsed->scheme;
    // Plain http passes only for the override host, which must match exactly; hosts below it are
    // refused.
    bool service = scheme == "https" && on_service_domain(host);
    bool overridden =
        override_host && *override_host == host && (scheme == "http" || scheme == "https");
    // "https://user@mirn.example/" shows a name the user may take for the host.
    bool user_info = !parsed->username.empty() || !parsed->password.empty();
    if (!(service || overridden) || user_info)
        return base::err("the approval link is not a mirn address");
    // The parser's own spelling goes back, so the link opened is the one that was checked.
    return parsed->href();
}

// No code is not an error: sign_in carries on, but then depends on the browser opening.
std::optional<SignInCode> sign_in_code(const DeviceCodeGrant& grant, std::string_view approval_link,
                                       const std::optional<std::string>& override_host) {
    if (!grant.user_code) return std::nullopt;
    std::string_view trimmed = base::trim_unicode(*grant.user_code);
    if (trimmed.empty() || trimmed.size() > 32) return std::nullopt;
    std::string code;
    for (char c : trimmed) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '-') return std::nullopt;
        // Upper-cased for display, so "abcd-1234" is shown as "ABCD-1234".
        code.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }

    std::optional<std::string> address;
    if (grant.verification_uri) {
        if (auto checked = verified_approval_url(*grant.verification_uri, override_host))
            address = std::move(checked).value();
    }
    if (!address) {
        auto link = url::parse(approval_link);
        if (link) {
            link->query.reset();
            link->fragment.reset();
            address = link->href();
        } else {
            address = std::string(approval_link);
        }
    }
    // True for now, because the code is announced before the browser is tried.
    return SignInCode{std::move(code), std::move(*address), true};
}

asio::awaitable<base::Result<TokenGrant>> poll_for_token(const http::Client& client,
                                                         std::string base, DeviceCodeGrant grant,
                                                         PollWait wait) {
    seconds interval = positive_or(grant.interval, DEFAULT_INTERVAL);
    const auto deadline = runtime::Clock::now() + positive_or(grant.expires_in, DEFAULT_LIFETIME);
    const std::string body = device_token_body(grant.device_code);
    for (;;) {
        // Never past the deadline: the code is dead then, whatever the interval says.
        runtime::Clock::duration left = deadline - runtime::Clock::now();
        // With 3 s left and an interval of 5 s this waits 3 s; a deadline already past gives zero
        // instead of a negative wait. The interval stays positive, as clamp needs its bounds in
        // order.
        runtime::Clock::duration pause =
            std::clamp<runtime::Clock::duration>(left, runtime::Clock::duration::zero(), interval);
        co_await wait(pause);
        // Checked after the wait, so a wait that was cut short ends here without another request.
        if (runtime::Clock::now() >= deadline)
            co_return base::err("the sign-in code expired before it was approved");

        auto answer = co_await request_device_token(client, base, body);
        // A cloud that cannot be reached or a token that cannot be read ends the sign-in; only the
        // two error codes below keep the loop going.
        if (!answer) co_return std::move(answer).take_error();
        if (auto* granted = std::get_if<TokenGrant>(&*answer)) co_return std::move(*granted);
        const auto& refused = std::get<TokenRefused>(*answer);
        if (refused.body.error == "slow_down") {
            // The longer interval lasts for the rest of the loop: 5 s, then 10 s, then 15 s.
            interval = std::min(interval + SLOW_DOWN_STEP, MAX_LIFETIME);
            continue;
        }
        if (refused.body.error == "authorization_pending") continue;
        // The cloud's own words, kept to one line of bounded size like any outside text.
        if (refused.status == 400) co_return base::err(base::escaped(refused.body.message()));
        co_return base::err("the mirn cloud rejected sign-in (" +
                            http::status_text(refused.status) + ")");
    }
}

asio::awaitable<base::Result<DesktopAuthState>> sign_in(framework::AppHandle app, bool show_code,
                                                        PollWait wait) {
    // exchange reads and sets in one step, so two calls at once cannot both see false. The loser
    // returns before Release exists and so leaves the winner's flag alone.
    if (SIGN_IN_IN_FLIGHT.exchange(true)) co_return base::err("a sign-in is already in progress");
    // However the sign-in ends: a result, a panic, or the task dropped while it waits.
    struct Release {
        ~Release() { SIGN_IN_IN_FLIGHT.store(false); }
    } release;

    auto auth_json = auth_file(app);
    if (!auth_json) co_return std::move(auth_json).take_error();
    const std::string base = cloud_base();
    auto client = http_client();
    if (!client) co_return base::err("could not start the HTTP client: " + client.error());

    auto grant = co_await request_device_code(*client, base);
    if (!grant) co_return std::move(grant).take_error();
    // Read once, so that the approval link and the address shown with the code are judged by the
    // same override.
    const auto host = override_host();
    auto link = verified_approval_url(grant->verification_uri_complete, host);
    if (!link) co_return std::move(link).take_error();

    std::optional<SignInCode> code;
    if (show_code) code = sign_in_code(*grant, *link, host);
    if (code) announce(app, *code);

    // Up to about 2 s for the opener's verdict, on the blocking pool rather than a worker.
    auto open = [approval = *link] { return commands::open_in_system_browser_checked(approval); };
    auto opened = co_await runtime::blocking(std::move(open));
    if (!opened) {
        // With no code on the page the user has no other way to approve, so polling would be
        // pointless.
        if (!code) co_return std::move(opened).take_error();
        // The user types the code at the address shown instead.
        code->browser_opened = false;
        // The second push of the same code, now telling the page that the browser did not open.
        announce(app, *code);
    }

    auto token = co_await poll_for_token(*client, base, std::move(*grant), std::move(wait));
    if (!token) co_return std::move(token).take_error();
    auto identity = identity_from_access_token(token->access_token);
    // Unlike a refresh, a first sign-in has no previous identity to fall back on, so unreadable
    // claims end it.
    if (!identity) co_return std::move(identity).take_error();

    StoredAuth stored{token->refresh_token, *identity};
    // Stored before the page is answered: a failed write fails the sign-in, and the page gets no
    // state for a session that was not installed.
    auto installed = install_signed_in(*auth_json, stored);
    if (!installed) co_return std::move(installed).take_error();
    // The refresh token is left out of the page's state; it goes only into the stored record.
    co_return DesktopAuthState{std::move(token->access_token), token->expires_in,
                               std::move(*identity)};
}

}  // namespace auth
