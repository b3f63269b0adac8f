#include "commands/table.h"

#include <algorithm>
#include <array>

namespace commands {
namespace {

constexpr Command inline_row(std::string_view name, InlineBody body = nullptr) {
    return Command{name, Runs::Inline, body, nullptr};
}
constexpr Command task_row(std::string_view name, TaskBody body = nullptr) {
    return Command{name, Runs::Task, nullptr, body};
}

// The bodies arrive with their commands: the window, session, desktop-information and debug
// commands with the page plumbing, the others with the player, trailer window, sign-in, update,
// discovery and crash-record services.
constexpr std::array TABLE = {
    inline_row("window_set_fullscreen"),
    inline_row("window_is_fullscreen"),
    inline_row("window_minimize"),
    inline_row("window_toggle_maximize"),
    inline_row("window_is_maximized"),
    inline_row("window_close"),
    inline_row("window_start_drag"),
    inline_row("window_open_external"),
    inline_row("session_set_active_stop"),
    inline_row("session_clear_active_stop"),
    inline_row("session_set_active_release"),
    inline_row("session_clear_active_release"),
    inline_row("debug_report"),
    inline_row("desktop_info"),
    task_row("trailer_open"),
    task_row("mpv_init"),
    task_row("mpv_load"),
    task_row("mpv_command"),
    task_row("mpv_get_property"),
    task_row("mpv_set_property"),
    task_row("mpv_observe"),
    task_row("mpv_set_geometry"),
    task_row("mpv_destroy"),
    task_row("auth_get_state"),
    task_row("auth_stored_identity"),
    task_row("auth_session_ended"),
    task_row("auth_sign_in"),
    task_row("auth_refresh_token"),
    task_row("auth_sign_out"),
    task_row("updates_get_state"),
    task_row("updates_check"),
    task_row("updates_install"),
    task_row("updates_get_diagnostics"),
    task_row("discovery_list"),
    task_row("crash_records_pending"),
    task_row("crash_records_mark_sent"),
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
