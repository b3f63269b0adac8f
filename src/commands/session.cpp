#include "commands/session.h"

#include <map>
#include <utility>

#include "base/env.h"
#include "base/io.h"
#include "framework/app.h"
#include "lib/state/desktop_state.h"

namespace commands {
namespace {

constexpr char kPoisoned[] = "the desktop state is poisoned";
constexpr base::Switch TRACE_LAYOUT{"MIRN_DESKTOP_TRACE_LAYOUT"};

bool is_http_url(const std::string& url) {
    return url.starts_with("http://") || url.starts_with("https://");
}

template <class T>
std::optional<T> take(base::Slot<std::optional<T>>& slot) {
    auto guard = slot.lock();
    if (!guard) return std::nullopt;
    return std::exchange(*guard, std::nullopt);
}

}  // namespace

base::Result<void> session_set_active_stop(DesktopState& state, std::string url) {
    if (!is_http_url(url)) return base::err("a stop URL must be http(s)");
    return state.active_stop.with(kPoisoned,
                                  [&](std::optional<std::string>& stop) { stop = std::move(url); });
}

base::Result<void> session_clear_active_stop(DesktopState& state) {
    return state.active_stop.with(kPoisoned,
                                  [](std::optional<std::string>& stop) { stop.reset(); });
}

base::Result<void> session_set_active_release(DesktopState& state, std::string url,
                                              std::map<std::string, std::string> headers) {
    if (!is_http_url(url)) return base::err("a release URL must be http(s)");
    return state.active_release.with(kPoisoned, [&](std::optional<ActiveRelease>& release) {
        release = ActiveRelease{std::move(url), std::move(headers)};
    });
}

base::Result<void> session_clear_active_release(DesktopState& state) {
    return state.active_release.with(
        kPoisoned, [](std::optional<ActiveRelease>& release) { release.reset(); });
}

std::optional<std::string> take_active_stop(DesktopState& state) {
    return take(state.active_stop);
}

std::optional<ActiveRelease> take_active_release(DesktopState& state) {
    return take(state.active_release);
}

void debug_report(const std::string& message) {
    if (TRACE_LAYOUT.present()) base::log_line("[page] ", message);
}

Answer session_set_active_stop_row(const framework::InvokeMessage& call) {
    auto state = call.app().state<DesktopState>();
    auto url = args_of(call).required<std::string>("url", json::as_string);
    if (!url) return std::move(url).take_error();
    return null_of(session_set_active_stop(*state, std::move(*url)));
}

Answer session_clear_active_stop_row(const framework::InvokeMessage& call) {
    return null_of(session_clear_active_stop(*call.app().state<DesktopState>()));
}

Answer session_set_active_release_row(const framework::InvokeMessage& call) {
    auto state = call.app().state<DesktopState>();
    auto args = args_of(call);
    auto url = args.required<std::string>("url", json::as_string);
    if (!url) return std::move(url).take_error();
    auto headers =
        args.required<std::map<std::string, std::string>>("headers", json::as_string_map);
    if (!headers) return std::move(headers).take_error();
    return null_of(session_set_active_release(*state, std::move(*url), std::move(*headers)));
}

Answer session_clear_active_release_row(const framework::InvokeMessage& call) {
    return null_of(session_clear_active_release(*call.app().state<DesktopState>()));
}

}  // namespace commands
