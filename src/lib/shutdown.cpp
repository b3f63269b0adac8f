#include "lib/shutdown.h"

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

void close_sequence(const framework::AppHandle& app) {
    if (auto trailer = app.get_window("youtube-trailer")) (void)trailer->close();
    if (auto main = app.get_window("main")) window_state::save(app, *main);
    // The close goes on whatever the destroy answers.
    (void)commands::destroy_player(*app.state<DesktopState>(), std::nullopt);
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
            (void)commands::destroy_player(*app.state<DesktopState>(), std::nullopt);
            break;
        case framework::RunEvent::Kind::Exit:
            if (auto main = app.get_window("main")) window_state::save(app, *main);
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
