// The install of the offered update and the restart into it: gates, the wait for a download ahead,
// the package (staged or downloaded now), its verification and installation, "ready", restart.

#include <memory>

#include "framework/app.h"
#include "install_kind/install_kind.h"
#include "runtime/runtime.h"
#include "state/desktop_state.h"
#include "update/update.h"

namespace update {

plugin::Target install_target(const framework::AppHandle& app) {
    bool appimage = commands::InstallKind::current() == commands::InstallKind::AppImage;
    return {appimage ? plugin::Target::Kind::AppImage : plugin::Target::Kind::Tree,
            app.program_path()};
}

asio::awaitable<void> remove_install_leftovers(framework::AppHandle app) {
    auto kind = commands::InstallKind::current();
    // The program never writes beside an installation the system manages.
    if (kind == commands::InstallKind::SystemPackage || kind == commands::InstallKind::Flatpak)
        co_return;
    auto sweep = [target = install_target(app)] { plugin::remove_leftovers(target); };
    co_await runtime::blocking(std::move(sweep));
}

namespace {

// Obtains, verifies and installs the package, then sets "ready" and asks for the restart; on
// failure only the error text.
asio::awaitable<base::Result<void>> apply(framework::AppHandle app, const plugin::Update& update,
                                          std::string version, std::optional<std::string> notes,
                                          std::optional<std::string> staged) {
    std::string bytes;
    if (staged) {
        bytes = std::move(*staged);
    } else {
        auto downloaded = co_await download_reporting(app, update, true);
        if (!downloaded) co_return std::move(downloaded).take_error();
        bytes = std::move(downloaded).value();
    }
    // Hashing and writing hundreds of megabytes: on the blocking pool. The job owns what it uses,
    // behind one pointer: a job holding the update by value makes g++ 12 see a mismatched
    // new/delete in the coroutine frame at -O1 (-Wmismatched-new-delete, the ThreadSanitizer
    // build).
    struct Work {
        plugin::Update update;
        std::string bytes;
        plugin::Target target;
    };
    auto work = std::make_shared<const Work>(Work{update, std::move(bytes), install_target(app)});
    auto job = [work] { return work->update.install(work->bytes, work->target); };
    auto installed = co_await runtime::blocking(std::move(job));
    if (!installed) co_return installed;
    set_state(app, UpdateState::Ready{std::move(version), std::move(notes)});
    restart_after_update(app);
    co_return base::Result<void>();
}

asio::awaitable<base::Result<void>> install_current(framework::AppHandle app, BusyClaim busy) {
    auto desktop = app.state<DesktopState>();
    auto& manager = *desktop->updates;
    UpdateState state = manager.current();
    if (state.as<UpdateState::Ready>()) {
        busy.release();
        restart_after_update(app);
        co_return base::Result<void>();
    }
    const auto* available = state.as<UpdateState::Available>();
    if (!available) co_return base::err(NOTHING_TO_INSTALL);
    auto update = manager.take_pending();
    if (!update) co_return base::err(NOTHING_STAGED);
    auto staged = manager.take_staged_for(available->version);
    auto applied =
        co_await apply(app, *update, available->version, available->notes, std::move(staged));
    if (!applied) {
        std::string error = applied.error();
        manager.set_pending(std::move(*update));
        busy.release();
        set_state(app, UpdateState::Error{error, true, unreachable(error)});
        co_return base::err(std::move(error));
    }
    // The program restarts: nothing else may start meanwhile.
    busy.keep();
    co_return base::Result<void>();
}

}  // namespace

asio::awaitable<base::Result<void>> install(framework::AppHandle app) {
    auto desktop = app.state<DesktopState>();
    auto& manager = *desktop->updates;
    if (!state_is_idle(*desktop)) co_return base::err(PLAYBACK_ACTIVE);
    {
        BusyClaim busy(manager);
        if (busy.held()) co_return co_await install_current(app, std::move(busy));
    }
    if (!manager.download_ahead_in_flight.load()) co_return base::err(ALREADY_IN_PROGRESS);
    // The download ahead ends by offering the update and letting go of `busy`.
    while (manager.download_ahead_in_flight.load())
        co_await manager.clock().sleep(INSTALL_WAIT_STEP);
    if (!state_is_idle(*desktop)) co_return base::err(PLAYBACK_ACTIVE);
    BusyClaim busy(manager);
    if (!busy.held()) co_return base::err(ALREADY_IN_PROGRESS);
    co_return co_await install_current(app, std::move(busy));
}

void restart_after_update(const framework::AppHandle& app) {
    app.restart({{"MIRN_DESKTOP_RELAUNCHED", "1"}});
}

}  // namespace update
