/*
 * Connects the update manager held in DesktopState with the page, the log and the updater plug-in.
 * State changes go out through set_state, while diagnostics and updater read from the manager and
 * build a new object for each call.
 */
#include "update/update.h"

#include "base/io.h"
#include "events/events.h"
#include "framework/app.h"
#include "install_kind/install_kind.h"
#include "state/desktop_state.h"

namespace update {
namespace {

// An equal state gives an empty result and stops here, so a repeat reaches neither the page nor
// the log.
void set_state_of(DesktopState& desktop, UpdateState next) {
    auto& manager = *desktop.updates;
    auto changed = manager.replace_state(next);
    if (!changed) return;
    desktop.pump->push_shell("update-state", next.to_json());
    manager.record_state(next, *changed);
    // A false value inside `changed` with a Downloading state means that just the progress moved:
    // the page and the history get it, the log does not.
    bool progress_step = !*changed && next.as<UpdateState::Downloading>();
    if (!progress_step) base::log_line("mirn-update: ", stderr_summary(next));
}

}  // namespace

void set_state(const framework::AppHandle& app, UpdateState next) {
    set_state_of(*app.state<DesktopState>(), std::move(next));
}

UpdateDiagnostics diagnostics(const framework::AppHandle& app) {
    auto& manager = *app.state<DesktopState>()->updates;
    UpdateState state = manager.current();
    auto staged = manager.staged_version();
    // The snapshot supplies the history; the state and the staged version are then laid over it.
    UpdateDiagnostics out = manager.history_snapshot();
    out.state = std::move(state);
    out.staged_version = std::move(staged);
    return out;
}

base::Result<plugin::Updater> updater(const framework::AppHandle& app) {
    auto& manager = *app.state<DesktopState>()->updates;
    plugin::Settings settings;
    // Seams, when present, replace the plug-in's endpoint and key and also name a CA file.
    if (const auto& seams = manager.seams()) {
        settings.endpoint = seams->endpoint;
        settings.pubkey = seams->pubkey;
        settings.ca_file = seams->ca_file;
    } else {
        auto plugin = app.try_state<framework::UpdaterPlugin>();
        // The empty list must be refused before front() below, which is undefined on an empty
        // vector.
        if (!plugin || plugin->settings.endpoints.empty())
            return base::err("the updater has no update endpoint");
        settings.endpoint = plugin->settings.endpoints.front();
        settings.pubkey = plugin->settings.pubkey;
    }
    settings.current_version = app.context().config().version;
    settings.platform =
        plugin::platform_key(commands::InstallKind::current() == commands::InstallKind::AppImage);
    settings.timeout = REQUEST_TIMEOUT;
    return plugin::Updater::build(std::move(settings));
}

}  // namespace update
