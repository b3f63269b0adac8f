#pragma once

// Close and exit handling of the main window and the run, and the quit-time stream-session
// teardown: on the first close or exit request the stop URL and release the page registered are
// taken out of DesktopState and sent (a POST, then a DELETE) while the close or exit is held.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "framework/app.h"
#include "state/active_release.h"

struct DesktopState;

namespace shell {

// The teardown to send; never both empty. The URLs and headers may carry the page's credentials:
// nothing prints them.
struct QuitFlush {
    std::optional<std::string> stop;
    std::optional<commands::ActiveRelease> release;

    // The stop call, then the release call, one after the other, whatever the first gave; at
    // most about 4 s.
    asio::awaitable<void> send() &&;
};

// The first call of the run sets DesktopState::quitting and takes the registered stop URL and
// release (a poisoned slot gives nothing); none when nothing is registered, and for every later
// call.
std::optional<QuitFlush> quit_flush(DesktopState& state);

// The main window's event handler (main thread).
void on_main_window_event(const framework::AppHandle& app, const framework::WindowEvent& event);

// The run-event callback (main thread).
void on_run_event(const framework::AppHandle& app, const framework::RunEvent& event);

}  // namespace shell
