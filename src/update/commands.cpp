#include "update/commands.h"

#include <chrono>
#include <cstdint>

#include "lib/state/desktop_state.h"
#include "update/update.h"

namespace update {
namespace {

// The manager has no state machine yet: it stays idle and never checks.
json::Value idle_state() {
    json::Value state = json::Value::object();
    state["state"] = "idle";
    state["last_checked_ms"] = nullptr;
    return state;
}

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

json::Value updates_get_state(const framework::AppHandle&) {
    return idle_state();
}

json::Value updates_get_diagnostics(const framework::AppHandle& app) {
    json::Value out = json::Value::object();
    out["launched_at_ms"] = app.state<DesktopState>()->updates->created_ms();
    out["captured_at_ms"] = now_ms();
    out["state"] = idle_state();
    out["checks"] = 0;
    out["first_check"] = nullptr;
    out["last_check"] = nullptr;
    out["version_found"] = nullptr;
    out["staged_version"] = nullptr;
    out["download_ahead_in_flight"] = false;
    out["download"] = nullptr;
    out["transitions"] = json::Value::array();
    return out;
}

}  // namespace update
