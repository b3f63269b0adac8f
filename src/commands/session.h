#pragma once

// The stream-session slots the page fills for the quit-time teardown (a POST to the stop URL, a
// DELETE to the release URL with its headers), and the page's diagnostic line. The URLs and
// headers may carry the page's credentials: nothing here prints them.

#include <array>
#include <asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"
#include "command_rows/rows.h"
#include "http/client.h"
#include "state/active_release.h"
#include "url/url.h"

struct DesktopState;

namespace commands {

// A URL is accepted when it begins with "http://" or "https://", exactly as written, and has the
// origin of `server`, the configured server the page comes from (none: the embedded bundle, which
// registers nothing). The program sends these itself at quit, past the checks a browser would
// make of a cross-origin DELETE with the page's headers, so they go to the page's own origin only.
// What is kept is the URL as parsed and serialised.
base::Result<void> session_set_active_stop(DesktopState& state,
                                           const std::optional<url::Url>& server,
                                           const std::string& url);
base::Result<void> session_clear_active_stop(DesktopState& state);
base::Result<void> session_set_active_release(DesktopState& state,
                                              const std::optional<url::Url>& server,
                                              const std::string& url,
                                              std::map<std::string, std::string> headers);
base::Result<void> session_clear_active_release(DesktopState& state);

// The session family's rows, on the app's DesktopState and the configured server.
Answer session_set_active_stop_row(const framework::InvokeMessage& call);
Answer session_clear_active_stop_row(const framework::InvokeMessage& call);
Answer session_set_active_release_row(const framework::InvokeMessage& call);
Answer session_clear_active_release_row(const framework::InvokeMessage& call);

inline constexpr std::array SESSION_ROWS = {
    inline_row("session_set_active_stop", session_set_active_stop_row),
    inline_row("session_clear_active_stop", session_clear_active_stop_row),
    inline_row("session_set_active_release", session_set_active_release_row),
    inline_row("session_clear_active_release", session_clear_active_release_row),
};

// For the quit-time teardown: the registered value, leaving the slot empty; none when the slot
// is empty or poisoned (a poisoned slot is left as it is).
std::optional<std::string> take_active_stop(DesktopState& state);
std::optional<ActiveRelease> take_active_release(DesktopState& state);

// The quit-time teardown's two calls, each on a fresh HTTP client with a 2 s total time-out; the
// response or failure is awaited and discarded, and a client that cannot be built skips its call.
// The POST goes with no body and no headers of its own.
asio::awaitable<void> post_active_stop(std::string url);
asio::awaitable<void> delete_active_release(ActiveRelease release);

// The release headers that go on the wire: the page registered them unchecked, so a name that is
// no HTTP token, a value with CR, LF or NUL, and the headers that frame the request (Host,
// Content-Length, Transfer-Encoding, Connection, Expect) stay behind.
http::Headers release_headers(const std::map<std::string, std::string>& headers);

// With MIRN_DESKTOP_TRACE_LAYOUT present (any value), prints "[page] " and `message` as one line.
void debug_report(const std::string& message);

}  // namespace commands
