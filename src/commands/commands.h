#pragma once

// The shell's page commands as start-up and shutdown use them.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "commands/active_release.h"
#include "framework/invoke.h"

struct DesktopState;

namespace commands {

// Every page command the shell answers, as the permission capability grants them.
inline constexpr std::array<std::string_view, 36> COMMAND_NAMES = {
    "window_set_fullscreen",
    "window_is_fullscreen",
    "window_minimize",
    "window_toggle_maximize",
    "window_is_maximized",
    "window_close",
    "window_start_drag",
    "window_open_external",
    "session_set_active_stop",
    "session_clear_active_stop",
    "session_set_active_release",
    "session_clear_active_release",
    "debug_report",
    "desktop_info",
    "trailer_open",
    "mpv_init",
    "mpv_load",
    "mpv_command",
    "mpv_get_property",
    "mpv_set_property",
    "mpv_observe",
    "mpv_set_geometry",
    "mpv_destroy",
    "auth_get_state",
    "auth_stored_identity",
    "auth_session_ended",
    "auth_sign_in",
    "auth_refresh_token",
    "auth_sign_out",
    "updates_get_state",
    "updates_check",
    "updates_install",
    "updates_get_diagnostics",
    "discovery_list",
    "crash_records_pending",
    "crash_records_mark_sent",
};

// The framework's invoke handler: true when the command is known.
bool dispatch_command(framework::Invoke& invoke);

// Destroys the active player (of `generation`, or whatever is current when none is given).
void destroy_player(DesktopState& state, std::optional<std::uint32_t> generation);

}  // namespace commands
