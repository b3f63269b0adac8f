#include "lib/shutdown.h"

#include <string_view>

#include "base/io.h"
#include "commands/commands.h"
#include "crash/crash.h"
#include "host/cef/bootstrap/bootstrap.h"
#include "host/cef/surface/surface.h"
#include "lib/state/desktop_state.h"
#include "render/linux/video.h"
#include "update/update.h"
#include "window_state/window_state.h"

namespace shell {
namespace {

void note_fullscreen_change(const framework::AppHandle& app) {
    auto main = app.get_window("main");
    if (!main) return;
    auto fullscreen = main->is_fullscreen();
    if (!fullscreen) return;
    bool recorded = (crash::STATE_BITS.load() & crash::STATE_MAIN_FULLSCREEN) != 0;
    if (*fullscreen == recorded) return;
    base::log_line("mirn: main window ", *fullscreen ? "entering" : "leaving",
                   " fullscreen (window)");
    crash::note_state(crash::STATE_MAIN_FULLSCREEN, *fullscreen);
}

// The player's end on a close, an exit request or the exit; a failure is said, not fatal.
void close_player(const framework::AppHandle& app, std::string_view on) {
    if (auto closed = commands::close_player(*app.state<DesktopState>()); !closed) {
        base::log_line("mirn: the player did not close on ", on, ": ", closed.error());
    }
}

void close_sequence(const framework::AppHandle& app) {
    if (auto trailer = app.get_window("youtube-trailer")) (void)trailer->close();
    if (auto main = app.get_window("main")) window_state::save(app, *main);
    // The close goes on whatever the destroy answers.
    close_player(app, "the close");
    // The quit-time stream-session teardown joins here with the session commands.
}

}  // namespace

void on_main_window_event(const framework::AppHandle& app, const framework::WindowEvent& event) {
    using Kind = framework::WindowEvent::Kind;
    switch (event.kind()) {
        case Kind::Resized:
            note_fullscreen_change(app);
            break;
        case Kind::Focused:
            if (event.focused()) update::on_window_focused(app);
            break;
        case Kind::CloseRequested:
            close_sequence(app);
            break;
        default:
            break;
    }
}

void on_run_event(const framework::AppHandle& app, const framework::RunEvent& event) {
    switch (event.kind()) {
        case framework::RunEvent::Kind::ExitRequested:
            close_player(app, "the exit request");
            break;
        case framework::RunEvent::Kind::Exit:
            if (auto main = app.get_window("main")) window_state::save(app, *main);
            // Nothing to do after a close or exit request that destroyed it; a command that
            // outlasted both their waits gets one more, so no core outlives the engine.
            close_player(app, "exit");
            // The native presenter first (libmpv off its video subsurface), then the browser
            // whose frames it draws.
            render::linux::stop_native_present();
            host::cef::surface::shutdown();
            host::cef::bootstrap::shutdown();
            crash::mark_clean_exit();
            break;
        default:
            break;
    }
}

}  // namespace shell
