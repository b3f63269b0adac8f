#pragma once

// The player's page commands on DesktopState's player slot, guarded by player generations: a
// command that names a generation other than the active player's is refused ("mpv: stale
// generation"), except `mpv_destroy`, which then leaves the current player alone.
//
// Every body blocks: it waits for the player slot, and `mpv_init` and `mpv_destroy` hold it
// across waits for the main thread (up to 5 s each). The command rows run them as blocking-pool
// jobs, never on a task's worker; on the main thread (the close and exit paths' `close_player`)
// the wait for the slot is bounded and runs the holder's main-thread jobs. Once the player is
// closing (commands/commands.h) every command that has not taken the slot answers
// PLAYER_CLOSING. `mpv_command`, `mpv_load` and `mpv_set_property` refuse what
// mpv/filter/filter.h refuses.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "command_rows/rows.h"
#include "framework/app.h"
#include "json/json.h"
#include "mpv/types/types.h"

struct DesktopState;

namespace commands {

using Generation = std::optional<std::uint32_t>;

// The answer of `mpv_init`.
struct MpvInitResult {
    std::string mpv_version;
    std::vector<std::string> observed;
    std::uint32_t generation = 0;

    // {"mpvVersion", "observed", "generation"}.
    json::Value to_json() const;
};

base::Result<MpvInitResult> mpv_init(const framework::AppHandle& app, DesktopState& state,
                                     const mpv::MpvInitConfig& config);
base::Result<void> mpv_load(DesktopState& state, const std::string& url,
                            std::optional<double> start_sec,
                            const std::optional<std::map<std::string, std::string>>& headers,
                            Generation generation);
base::Result<void> mpv_command(DesktopState& state, const std::vector<std::string>& args,
                               Generation generation);
base::Result<json::Value> mpv_get_property(DesktopState& state, const std::string& name,
                                           Generation generation);
base::Result<void> mpv_set_property(DesktopState& state, const std::string& name,
                                    const json::Value& value, Generation generation);
base::Result<void> mpv_observe(DesktopState& state, const std::vector<std::string>& names,
                               Generation generation);
base::Result<void> mpv_set_geometry(const framework::AppHandle& app, DesktopState& state,
                                    const mpv::MpvRect& rect, Generation generation);
base::Result<void> mpv_destroy(DesktopState& state, Generation generation);

// The player family's rows (commands/player_rows.cpp). Each body runs its command as a
// blocking-pool job.
asio::awaitable<Answer> mpv_init_row(framework::InvokeMessage call);
asio::awaitable<Answer> mpv_load_row(framework::InvokeMessage call);
asio::awaitable<Answer> mpv_command_row(framework::InvokeMessage call);
asio::awaitable<Answer> mpv_get_property_row(framework::InvokeMessage call);
asio::awaitable<Answer> mpv_set_property_row(framework::InvokeMessage call);
asio::awaitable<Answer> mpv_observe_row(framework::InvokeMessage call);
asio::awaitable<Answer> mpv_set_geometry_row(framework::InvokeMessage call);
asio::awaitable<Answer> mpv_destroy_row(framework::InvokeMessage call);

inline constexpr std::array PLAYER_ROWS = {
    task_row("mpv_init", mpv_init_row),
    task_row("mpv_load", mpv_load_row),
    task_row("mpv_command", mpv_command_row),
    task_row("mpv_get_property", mpv_get_property_row),
    task_row("mpv_set_property", mpv_set_property_row),
    task_row("mpv_observe", mpv_observe_row),
    task_row("mpv_set_geometry", mpv_set_geometry_row),
    task_row("mpv_destroy", mpv_destroy_row),
};

}  // namespace commands
