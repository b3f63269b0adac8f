/*
 * Each command turns a snapshot of the update record into JSON; `current()` copies the state under
 * its lock.
 */
#include "update/commands.h"

#include "framework/app.h"
#include "state/desktop_state.h"
#include "update/update.h"

namespace update {

json::Value updates_get_state(const framework::AppHandle& app) {
    return app.state<DesktopState>()->updates->current().to_json();
}

json::Value updates_get_diagnostics(const framework::AppHandle& app) {
    return diagnostics(app).to_json();
}

}  // namespace update
