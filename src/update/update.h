#pragma once

// Self-update: the update manager and its state machine, the schedule of checks, the download
// ahead, the install and the restart into the new version.
//
// At most one check, download ahead or install runs at a time: each takes the manager's `busy`
// by an atomic swap and backs off when it was taken (a check that starts a download ahead hands
// it on). Every change of the update state goes through `set_state`, which announces it to the
// page as "update-state", records it and writes one "mirn-update: " line to standard error.

#include <asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/json.h"
#include "update/manager.h"
#include "update/state.h"

namespace framework {
class AppHandle;
}
struct DesktopState;

namespace update {

using namespace std::chrono_literals;

inline constexpr Duration FIRST_CHECK_DELAY = 20s;
inline constexpr Duration WAKE_PERIOD = 300s;
inline constexpr Duration CHECK_INTERVAL = 21600s;
// A wake-up period that took longer than this on the wall clock was a suspend.
inline constexpr std::uint64_t SUSPEND_MS = 600'000;
// How old the last check must be for a focus or resume check.
inline constexpr Duration OPPORTUNISTIC_AGE = 3600s;
inline constexpr Duration MANUAL_SPACING = 10s;
inline constexpr Duration CHECK_DEADLINE = 9s;
inline constexpr Duration REQUEST_TIMEOUT = 8s;
inline constexpr Duration STALL_LIMIT = 60s;
inline constexpr Duration INSTALL_WAIT_STEP = 250ms;

inline constexpr char CHECK_TIMED_OUT[] = "The update service did not respond in time. Try again.";
inline constexpr char DOWNLOAD_STALLED[] = "The download stopped making progress. Try again.";

inline constexpr char MANAGED_BY_SYSTEM[] = "update: managed by the system package manager";
inline constexpr char PLAYBACK_ACTIVE[] = "update: playback is active";
inline constexpr char ALREADY_IN_PROGRESS[] = "update: already in progress";
inline constexpr char NOTHING_TO_INSTALL[] = "update: nothing to install";
inline constexpr char NOTHING_STAGED[] = "update: nothing staged to install";

// ---- State and diagnostics ----

// Makes `next` the current state: unless it equals the current one, announces it to the page,
// records it (a download's progress, a change of variant) and prints its summary after
// "mirn-update: " (not for a download's progress steps).
void set_state(const framework::AppHandle& app, UpdateState next);
// The diagnostics snapshot.
UpdateDiagnostics diagnostics(const framework::AppHandle& app);
// Whether a check's or an install's failure text says that no answer came from the update host:
// the plug-in's own texts for that, or the check's deadline.
bool unreachable(std::string_view failure);

// ---- Checks and the schedule ----

// Starts the scheduler as a detached task (first check 20 s after start, then every 6 h, after a
// suspend, ...); returns at once.
void spawn(const framework::AppHandle& app);
// Called on every focus gain of the main window; starts a focus check when one is due.
void on_window_focused(const framework::AppHandle& app);
// The scheduler itself.
asio::awaitable<void> run_supported(framework::AppHandle app);
// One unattended check, when `busy` is free.
asio::awaitable<void> run_cycle(framework::AppHandle app, CheckTrigger trigger);
// The check proper, owning `busy`: the state it ends in.
asio::awaitable<UpdateState> check_and_offer(framework::AppHandle app, BusyClaim busy,
                                             CheckTrigger trigger);
// The page's `updates_check`: the state the check ends in, or the current state when a check,
// download or install runs or the last manual check was less than 10 s ago.
asio::awaitable<json::Value> check(framework::AppHandle app);
// A focus or resume check is due: nothing runs, a check has started at least an hour ago, no
// manual check in the last 10 s, and the state is idle or error.
bool opportunistic_check_due(UpdateManager& manager);
// Stores `now` in `slot` unless it holds an instant less than `minimum` before it.
bool claim_forced_check(base::Slot<std::optional<Instant>>& slot, Instant now, Duration minimum);
// A new updater for one check.
base::Result<plugin::Updater> updater(const framework::AppHandle& app);
// The package of `update`, with its "downloading" states and the stall watch.
asio::awaitable<base::Result<std::string>> download_reporting(framework::AppHandle app,
                                                              const plugin::Update& update,
                                                              bool user_initiated);

// ---- Install ----

// What an install replaces: the AppImage, or the install tree of the program recorded at start.
plugin::Target install_target(const framework::AppHandle& app);
// Removes what installs of dead runs left beside the installation (not beside one that the system
// package manager or Flatpak keeps); the scheduler does it first, on the blocking pool.
asio::awaitable<void> remove_install_leftovers(framework::AppHandle app);

// The page's `updates_install` past the install-kind gate: the gates, the wait for a download
// ahead, then the install of the offered version and the restart. Success means the restart has
// been asked for: the program ends shortly after.
asio::awaitable<base::Result<void>> install(framework::AppHandle app);
// Asks the framework to restart the program with MIRN_DESKTOP_RELAUNCHED=1.
void restart_after_update(const framework::AppHandle& app);

}  // namespace update
