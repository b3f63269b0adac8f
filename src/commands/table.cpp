#include "commands/table.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "commands/desktop_info.h"
#include "commands/player.h"
#include "commands/session.h"
#include "commands/updates.h"
#include "commands/window.h"
#include "crash/commands/commands.h"
#include "discovery/commands.h"
#include "framework/app.h"
#include "lib/state/desktop_state.h"
#include "runtime/runtime.h"
#include "trailer/trailer.h"
#include "update/commands.h"

namespace commands {
namespace {

using framework::ArgReader;
using framework::InvokeMessage;
using Answer = base::Result<json::Value>;
using TextMap = std::map<std::string, std::string>;
using TextList = std::vector<std::string>;

constexpr Command inline_row(std::string_view name, InlineBody body) {
    return Command{name, Runs::Inline, body, nullptr};
}
constexpr Command task_row(std::string_view name, TaskBody body) {
    return Command{name, Runs::Task, nullptr, body};
}

Answer null_of(base::Result<void> done) {
    if (!done) return std::move(done).take_error();
    return json::Value(nullptr);
}

template <class T>
Answer value_of(base::Result<T> done) {
    if (!done) return std::move(done).take_error();
    return json::Value(std::move(done).value());
}

ArgReader args_of(const InvokeMessage& call) {
    return ArgReader(call.command, call.payload);
}

// Each body reads what its command takes in the table's order (the window or the state first,
// then the keys) and stops at the first argument it cannot read.

// Window commands.

template <base::Result<void> (*F)(const framework::Window&)>
Answer window_void(const InvokeMessage& call) {
    return null_of(F(call.calling_window()));
}

template <base::Result<bool> (*F)(const framework::Window&)>
Answer window_bool(const InvokeMessage& call) {
    return value_of(F(call.calling_window()));
}

Answer set_fullscreen(const InvokeMessage& call) {
    auto window = call.calling_window();
    auto on = args_of(call).required<bool>("on", json::as_bool);
    if (!on) return std::move(on).take_error();
    return null_of(window_set_fullscreen(window, *on));
}

Answer open_external(const InvokeMessage& call) {
    auto url = args_of(call).required<std::string>("url", json::as_string);
    if (!url) return std::move(url).take_error();
    return null_of(window_open_external(*url));
}

// Session and shell commands.

Answer set_active_stop(const InvokeMessage& call) {
    auto state = call.app().state<DesktopState>();
    auto url = args_of(call).required<std::string>("url", json::as_string);
    if (!url) return std::move(url).take_error();
    return null_of(session_set_active_stop(*state, std::move(*url)));
}

Answer clear_active_stop(const InvokeMessage& call) {
    return null_of(session_clear_active_stop(*call.app().state<DesktopState>()));
}

Answer set_active_release(const InvokeMessage& call) {
    auto state = call.app().state<DesktopState>();
    auto args = args_of(call);
    auto url = args.required<std::string>("url", json::as_string);
    if (!url) return std::move(url).take_error();
    auto headers = args.required<TextMap>("headers", json::as_string_map);
    if (!headers) return std::move(headers).take_error();
    return null_of(session_set_active_release(*state, std::move(*url), std::move(*headers)));
}

Answer clear_active_release(const InvokeMessage& call) {
    return null_of(session_clear_active_release(*call.app().state<DesktopState>()));
}

Answer report(const InvokeMessage& call) {
    auto message = args_of(call).required<std::string>("message", json::as_string);
    if (!message) return std::move(message).take_error();
    debug_report(*message);
    return json::Value(nullptr);
}

Answer desktop_info(const InvokeMessage&) {
    return DesktopInfo::current().to_json();
}

// Task commands. Each takes the call by value: it runs after the dispatcher has returned.

asio::awaitable<Answer> open_trailer(InvokeMessage call) {
    auto app = call.app();
    auto args = args_of(call);
    auto video_id = args.required<std::string>("videoId", json::as_string);
    if (!video_id) co_return std::move(video_id).take_error();
    auto title = args.required<std::string>("title", json::as_string);
    if (!title) co_return std::move(title).take_error();
    auto opened =
        co_await trailer::trailer_open(std::move(app), std::move(*video_id), std::move(*title));
    co_return null_of(std::move(opened));
}

base::Result<Generation> generation_of(const ArgReader& args) {
    return args.optional<std::uint32_t>("generation", json::as_u32);
}

// The player's bodies block (the slot, the main thread): they run as blocking-pool jobs, each
// job named before its co_await (the g++ 12 note in runtime/runtime.h).

asio::awaitable<Answer> player_init(InvokeMessage call) {
    auto app = call.app();
    auto state = app.state<DesktopState>();
    auto config = args_of(call).required<mpv::MpvInitConfig>("config", mpv::read_init_config);
    if (!config) co_return std::move(config).take_error();
    auto job = [app, state, config = std::move(*config)]() -> Answer {
        auto result = mpv_init(app, *state, config);
        if (!result) return std::move(result).take_error();
        return result->to_json();
    };
    co_return co_await runtime::blocking(std::move(job));
}

asio::awaitable<Answer> player_load(InvokeMessage call) {
    auto state = call.app().state<DesktopState>();
    auto args = args_of(call);
    auto url = args.required<std::string>("url", json::as_string);
    if (!url) co_return std::move(url).take_error();
    auto start = args.optional<double>("startSec", json::as_f64);
    if (!start) co_return std::move(start).take_error();
    auto headers = args.optional<TextMap>("headers", json::as_string_map);
    if (!headers) co_return std::move(headers).take_error();
    auto generation = generation_of(args);
    if (!generation) co_return std::move(generation).take_error();
    auto job = [state, url = std::move(*url), start = *start, headers = std::move(*headers),
                generation = *generation]() -> Answer {
        return null_of(mpv_load(*state, url, start, headers, generation));
    };
    co_return co_await runtime::blocking(std::move(job));
}

asio::awaitable<Answer> player_command(InvokeMessage call) {
    auto state = call.app().state<DesktopState>();
    auto args = args_of(call);
    auto list = args.required<TextList>("args", json::as_string_list);
    if (!list) co_return std::move(list).take_error();
    auto generation = generation_of(args);
    if (!generation) co_return std::move(generation).take_error();
    auto job = [state, list = std::move(*list), generation = *generation]() -> Answer {
        return null_of(mpv_command(*state, list, generation));
    };
    co_return co_await runtime::blocking(std::move(job));
}

asio::awaitable<Answer> player_get_property(InvokeMessage call) {
    auto state = call.app().state<DesktopState>();
    auto args = args_of(call);
    auto name = args.required<std::string>("name", json::as_string);
    if (!name) co_return std::move(name).take_error();
    auto generation = generation_of(args);
    if (!generation) co_return std::move(generation).take_error();
    auto job = [state, name = std::move(*name), generation = *generation]() -> Answer {
        return mpv_get_property(*state, name, generation);
    };
    co_return co_await runtime::blocking(std::move(job));
}

asio::awaitable<Answer> player_set_property(InvokeMessage call) {
    auto state = call.app().state<DesktopState>();
    auto args = args_of(call);
    auto name = args.required<std::string>("name", json::as_string);
    if (!name) co_return std::move(name).take_error();
    auto value = args.any("value");
    if (!value) co_return std::move(value).take_error();
    auto generation = generation_of(args);
    if (!generation) co_return std::move(generation).take_error();
    auto job = [state, name = std::move(*name), value = std::move(*value),
                generation = *generation]() -> Answer {
        return null_of(mpv_set_property(*state, name, value, generation));
    };
    co_return co_await runtime::blocking(std::move(job));
}

asio::awaitable<Answer> player_observe(InvokeMessage call) {
    auto state = call.app().state<DesktopState>();
    auto args = args_of(call);
    auto names = args.required<TextList>("names", json::as_string_list);
    if (!names) co_return std::move(names).take_error();
    auto generation = generation_of(args);
    if (!generation) co_return std::move(generation).take_error();
    auto job = [state, names = std::move(*names), generation = *generation]() -> Answer {
        return null_of(mpv_observe(*state, names, generation));
    };
    co_return co_await runtime::blocking(std::move(job));
}

asio::awaitable<Answer> player_set_geometry(InvokeMessage call) {
    auto app = call.app();
    auto state = app.state<DesktopState>();
    auto args = args_of(call);
    auto rect = args.required<mpv::MpvRect>("rect", mpv::read_rect);
    if (!rect) co_return std::move(rect).take_error();
    auto generation = generation_of(args);
    if (!generation) co_return std::move(generation).take_error();
    auto job = [app, state, rect = *rect, generation = *generation]() -> Answer {
        return null_of(mpv_set_geometry(app, *state, rect, generation));
    };
    co_return co_await runtime::blocking(std::move(job));
}

asio::awaitable<Answer> player_destroy(InvokeMessage call) {
    auto state = call.app().state<DesktopState>();
    auto generation = generation_of(args_of(call));
    if (!generation) co_return std::move(generation).take_error();
    auto job = [state, generation = *generation]() -> Answer {
        return null_of(mpv_destroy(*state, generation));
    };
    co_return co_await runtime::blocking(std::move(job));
}

// Named before each co_await: see the g++ 12 note in runtime/runtime.h.
template <asio::awaitable<Answer> (*F)(framework::AppHandle)>
asio::awaitable<Answer> with_app(InvokeMessage call) {
    auto app = call.app();
    co_return co_await F(std::move(app));
}

asio::awaitable<Answer> sign_in(InvokeMessage call) {
    auto app = call.app();
    auto show_code = args_of(call).optional<bool>("showCode", json::as_bool);
    if (!show_code) co_return std::move(show_code).take_error();
    co_return co_await auth::auth_sign_in(std::move(app), *show_code);
}

asio::awaitable<Answer> update_state(InvokeMessage call) {
    co_return update::updates_get_state(call.app());
}

asio::awaitable<Answer> update_check(InvokeMessage call) {
    auto app = call.app();
    co_return co_await updates_check(std::move(app));
}

asio::awaitable<Answer> update_install(InvokeMessage call) {
    auto app = call.app();
    auto installed = co_await updates_install(std::move(app));
    co_return null_of(std::move(installed));
}

asio::awaitable<Answer> update_diagnostics(InvokeMessage call) {
    co_return update::updates_get_diagnostics(call.app());
}

asio::awaitable<Answer> list_servers(InvokeMessage call) {
    co_return discovery::discovery_list(*call.app().state<DesktopState>());
}

asio::awaitable<Answer> pending_records(InvokeMessage) {
    co_return crash::crash_records_pending();
}

asio::awaitable<Answer> mark_records_sent(InvokeMessage call) {
    auto ids = args_of(call).required<TextList>("ids", json::as_string_list);
    if (!ids) co_return std::move(ids).take_error();
    co_return json::Value(crash::crash_records_mark_sent(*ids));
}

constexpr std::array TABLE = {
    inline_row("window_set_fullscreen", set_fullscreen),
    inline_row("window_is_fullscreen", window_bool<window_is_fullscreen>),
    inline_row("window_minimize", window_void<window_minimize>),
    inline_row("window_toggle_maximize", window_bool<window_toggle_maximize>),
    inline_row("window_is_maximized", window_bool<window_is_maximized>),
    inline_row("window_close", window_void<window_close>),
    inline_row("window_start_drag", window_void<window_start_drag>),
    inline_row("window_open_external", open_external),
    inline_row("session_set_active_stop", set_active_stop),
    inline_row("session_clear_active_stop", clear_active_stop),
    inline_row("session_set_active_release", set_active_release),
    inline_row("session_clear_active_release", clear_active_release),
    inline_row("debug_report", report),
    inline_row("desktop_info", desktop_info),
    task_row("trailer_open", open_trailer),
    task_row("mpv_init", player_init),
    task_row("mpv_load", player_load),
    task_row("mpv_command", player_command),
    task_row("mpv_get_property", player_get_property),
    task_row("mpv_set_property", player_set_property),
    task_row("mpv_observe", player_observe),
    task_row("mpv_set_geometry", player_set_geometry),
    task_row("mpv_destroy", player_destroy),
    task_row("auth_get_state", with_app<auth::auth_get_state>),
    task_row("auth_stored_identity", with_app<auth::auth_stored_identity>),
    task_row("auth_session_ended", with_app<auth::auth_session_ended>),
    task_row("auth_sign_in", sign_in),
    task_row("auth_refresh_token", with_app<auth::auth_refresh_token>),
    task_row("auth_sign_out", with_app<auth::auth_sign_out>),
    task_row("updates_get_state", update_state),
    task_row("updates_check", update_check),
    task_row("updates_install", update_install),
    task_row("updates_get_diagnostics", update_diagnostics),
    task_row("discovery_list", list_servers),
    task_row("crash_records_pending", pending_records),
    task_row("crash_records_mark_sent", mark_records_sent),
};

constexpr bool names_unique() {
    for (std::size_t i = 0; i < TABLE.size(); ++i) {
        for (std::size_t j = i + 1; j < TABLE.size(); ++j) {
            if (TABLE[i].name == TABLE[j].name) return false;
        }
    }
    return true;
}

constexpr bool bodies_match_modes() {
    return std::all_of(TABLE.begin(), TABLE.end(), [](const Command& c) {
        return c.runs == Runs::Inline ? c.task_body == nullptr : c.inline_body == nullptr;
    });
}

static_assert(TABLE.size() == 36);
static_assert(std::count_if(TABLE.begin(), TABLE.end(),
                            [](const Command& c) { return c.runs == Runs::Inline; }) == 14);
static_assert(names_unique());
static_assert(bodies_match_modes());

}  // namespace

std::span<const Command> command_table() {
    return TABLE;
}

const Command* find_command(std::string_view name) {
    auto found =
        std::find_if(TABLE.begin(), TABLE.end(), [&](const Command& c) { return c.name == name; });
    return found == TABLE.end() ? nullptr : &*found;
}

}  // namespace commands
