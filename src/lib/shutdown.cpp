#include "lib/shutdown.h"

#include <string_view>

#include "base/io.h"
#include "commands/commands.h"
#include "commands/session.h"
#include "crash/crash.h"
#include "host/cef/bootstrap/bootstrap.h"
#include "host/cef/surface/surface.h"
#include "render/linux/video.h"
#include "state/desktop_state.h"
#include "trailer/trailer.h"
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

// Held close: the teardown, then the close again, which is then let through.
asio::awaitable<void> close_task(framework::AppHandle app, QuitFlush flush) {
    co_await std::move(flush).send();
    if (auto main = app.get_window("main")) (void)main->close();
}

// Held exit: the teardown, then the exit.
asio::awaitable<void> exit_task(framework::AppHandle app, QuitFlush flush) {
    co_await std::move(flush).send();
    app.exit(0);
}

// Both quits destroy the player, whatever the destroy answers, then take the teardown if due.
std::optional<QuitFlush> end_playback(const framework::AppHandle& app, std::string_view on) {
    close_player(app, on);
    return quit_flush(*app.state<DesktopState>());
}

void close_sequence(const framework::AppHandle& app, const framework::WindowEvent& event) {
    if (auto trailer = app.get_window(trailer::LABEL)) (void)trailer->close();
    if (auto main = app.get_window("main")) window_state::save(app, *main);
    auto flush = end_playback(app, "the close");
    if (!flush) return;
    event.prevent_close();
    app.spawn(close_task(app, std::move(*flush)));
}

void exit_requested(const framework::AppHandle& app, const framework::RunEvent& event) {
    auto flush = end_playback(app, "the exit request");
    if (!flush) return;
    event.prevent_exit();
    app.spawn(exit_task(app, std::move(*flush)));
}

}  // namespace

asio::awaitable<void> QuitFlush::send() && {
    // Moved out first: the awaits below may outlive nothing of this object.
    auto stop = std::move(this->stop);
    auto release = std::move(this->release);
    if (stop) co_await commands::post_active_stop(std::move(*stop));
    if (release) co_await commands::delete_active_release(std::move(*release));
}

std::optional<QuitFlush> quit_flush(DesktopState& state) {
    if (state.quitting.exchange(true)) return std::nullopt;
    QuitFlush flush{commands::take_active_stop(state), commands::take_active_release(state)};
    if (!flush.stop && !flush.release) return std::nullopt;
    return flush;
}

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
            close_sequence(app, event);
            break;
        default:
            break;
    }
}

void on_run_event(const framework::AppHandle& app, const framework::RunEvent& event) {
    switch (event.kind()) {
        case framework::RunEvent::Kind::ExitRequested:
            exit_requested(app, event);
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
