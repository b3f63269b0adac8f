/*
 * Checks, stores and later sends the two requests that end a stream session, each kept in a
 * lockable slot of its own on DesktopState. A set command passes its URL through `page_url` before
 * it touches the slot, so a refused URL leaves the earlier registration in place. The take
 * functions empty a slot under its lock and hand the value out, so the send functions work on
 * their own copy with no lock held. Headers are stored as the page gave them and filtered only
 * when the request is built.
 */
#include "commands/session.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "base/env.h"
#include "base/io.h"
#include "base/text.h"
#include "framework/app.h"
#include "host/cef/nav/nav.h"
#include "state/desktop_state.h"

namespace commands {
namespace {

constexpr char kDesktopStatePoisoned[] = "the desktop state is poisoned";
constexpr base::Switch TRACE_LAYOUT{"MIRN_DESKTOP_TRACE_LAYOUT"};
// Each client gets this limit for itself, so two calls awaited one after the other can take about
// 4 s.
constexpr std::chrono::seconds kTeardownTimeout{2};
// A page-supplied copy of one of these could contradict the host or the body length of the request
// really sent.
constexpr std::string_view kFramingHeaders[] = {"Host", "Content-Length", "Transfer-Encoding",
                                                "Connection", "Expect"};

bool is_http_url(const std::string& url) {
    return url.starts_with("http://") || url.starts_with("https://");
}

// The URL as sent: on the page's own origin, in the parsed form that was compared (the HTTP client
// reads URLs its own way, and would not always find the same host in the text as written).
base::Result<std::string> page_url(const std::optional<url::Url>& server, const std::string& url,
                                   const char* what) {
    if (!is_http_url(url)) return base::err(std::string("a ") + what + " URL must be http(s)");
    if (!server)
        return base::err(std::string("the embedded page has no server to send a ") + what +
                         " URL to");
    auto parsed = url::parse(url);
    if (!parsed || parsed->origin() != server->origin())
        return base::err(std::string("a ") + what + " URL must be on the page's origin");
    return parsed->href();
}

// The configured server, none for the embedded bundle (or before start-up has chosen).
std::optional<url::Url> page_server() {
    // A null pointer and an empty optional behind it both come out as none, which `page_url`
    // refuses.
    const std::optional<url::Url>* remote = host::cef::nav::remote();
    return remote ? *remote : std::nullopt;
}

// Header names ignore case, so "content-length" is caught too. The whole name must match:
// "Connection-Id" passes.
bool frames_the_request(std::string_view name) {
    return std::any_of(
        std::begin(kFramingHeaders), std::end(kFramingHeaders),
        [&](std::string_view framing) { return base::equal_ignoring_ascii_case(name, framing); });
}

// Sends `request` on a client of its own and waits for whatever comes; nothing is reported (the
// URL and headers may carry the page's credentials).
asio::awaitable<void> send_discarded(http::Request request) {
    // The client is a local of this coroutine, so it lives until the awaited send has finished.
    auto client = http::Client::build({.timeout = kTeardownTimeout});
    if (!client) co_return;
    auto outcome = co_await client->send(std::move(request));
    (void)outcome;
}

// The value is swapped for none while the guard is held, so two callers cannot both get the same
// registration and send it twice.
template <class T>
std::optional<T> take(base::Slot<std::optional<T>>& slot) {
    auto guard = slot.lock();
    if (!guard) return std::nullopt;
    return std::exchange(*guard, std::nullopt);
}

}  // namespace

base::Result<void> session_set_active_stop(DesktopState& state,
                                           const std::optional<url::Url>& server,
                                           const std::string& url) {
    auto checked = page_url(server, url, "stop");
    if (!checked) return std::move(checked).take_error();
    // A new URL replaces the stored one; nothing is queued.
    return state.active_stop.with(kDesktopStatePoisoned, [&](std::optional<std::string>& stop) {
        stop = std::move(*checked);
    });
}

base::Result<void> session_clear_active_stop(DesktopState& state) {
    return state.active_stop.with(kDesktopStatePoisoned,
                                  [](std::optional<std::string>& stop) { stop.reset(); });
}

// URL and headers are replaced together as one value, so a release never pairs one registration's
// URL with another's headers.
base::Result<void> session_set_active_release(DesktopState& state,
                                              const std::optional<url::Url>& server,
                                              const std::string& url,
                                              std::map<std::string, std::string> headers) {
    auto checked = page_url(server, url, "release");
    if (!checked) return std::move(checked).take_error();
    return state.active_release.with(
        kDesktopStatePoisoned, [&](std::optional<ActiveRelease>& release) {
            release = ActiveRelease{std::move(*checked), std::move(headers)};
        });
}

// Clearing an empty slot changes nothing and succeeds, so the page may call this more than once.
base::Result<void> session_clear_active_release(DesktopState& state) {
    return state.active_release.with(
        kDesktopStatePoisoned, [](std::optional<ActiveRelease>& release) { release.reset(); });
}

std::optional<std::string> take_active_stop(DesktopState& state) {
    return take(state.active_stop);
}

std::optional<ActiveRelease> take_active_release(DesktopState& state) {
    return take(state.active_release);
}

// Each request is named before its await (the g++ 12 note in runtime/runtime.h).
asio::awaitable<void> post_active_stop(std::string url) {
    http::Request request{.method = http::Method::Post, .url = std::move(url)};
    co_await send_discarded(std::move(request));
}

asio::awaitable<void> delete_active_release(ActiveRelease release) {
    // The URL is moved out of `release` while its headers are only read; they are separate
    // members, so the order does no harm.
    http::Request request{.method = http::Method::Delete,
                          .url = std::move(release.url),
                          .headers = release_headers(release.headers)};
    co_await send_discarded(std::move(request));
}

// A bad entry is skipped and the rest still go, so one bad header does not cost the whole release.
// From "Authorization", "Host" and "Bad Name", only "Authorization" is sent, provided its value is
// valid.
http::Headers release_headers(const std::map<std::string, std::string>& headers) {
    http::Headers sent;
    for (const auto& [name, value] : headers) {
        if (!http::is_token(name) || !http::is_header_value(value) || frames_the_request(name))
            continue;
        sent.emplace_back(name, value);
    }
    return sent;
}

void debug_report(const std::string& message) {
    if (TRACE_LAYOUT.present()) base::log_line("[page] ", message);
}

Answer session_set_active_stop_row(const framework::InvokeMessage& call) {
    auto state = call.app().state<DesktopState>();
    auto url = args_of(call).required<std::string>("url", json::as_string);
    if (!url) return std::move(url).take_error();
    // The server is looked up on each call, so the URL is checked against the one configured at
    // registration; sending does not check again.
    return null_of(session_set_active_stop(*state, page_server(), *url));
}

Answer session_clear_active_stop_row(const framework::InvokeMessage& call) {
    return null_of(session_clear_active_stop(*call.app().state<DesktopState>()));
}

Answer session_set_active_release_row(const framework::InvokeMessage& call) {
    auto state = call.app().state<DesktopState>();
    auto args = args_of(call);
    auto url = args.required<std::string>("url", json::as_string);
    if (!url) return std::move(url).take_error();
    // The headers are required: a call without them fails here, before the slot is touched.
    auto headers =
        args.required<std::map<std::string, std::string>>("headers", json::as_string_map);
    if (!headers) return std::move(headers).take_error();
    return null_of(session_set_active_release(*state, page_server(), *url, std::move(*headers)));
}

Answer session_clear_active_release_row(const framework::InvokeMessage& call) {
    return null_of(session_clear_active_release(*call.app().state<DesktopState>()));
}

}  // namespace commands
