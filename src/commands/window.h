#pragma once

// The page's window commands on the calling window (always the main window). Questions wait for
// the main thread's answer; changes are posted to it. Errors are the framework's texts.

#include <array>
#include <string>

#include "base/result.h"
#include "command_rows/rows.h"
#include "framework/window.h"

namespace commands {

// Logs and records a change of the main window's fullscreen state, then asks for it.
base::Result<void> window_set_fullscreen(const framework::Window& window, bool on);
base::Result<bool> window_is_fullscreen(const framework::Window& window);
base::Result<void> window_minimize(const framework::Window& window);
// The new maximised state.
base::Result<bool> window_toggle_maximize(const framework::Window& window);
base::Result<bool> window_is_maximized(const framework::Window& window);
base::Result<void> window_close(const framework::Window& window);
// A window move-drag from the last pointer press: "no pointer press to drag from" before one.
base::Result<void> window_start_drag(const framework::Window& window);
// Hands `url` to the system browser without waiting for it.
base::Result<void> window_open_external(const std::string& url);

// The window family's rows. Each window command acts on the calling window.
Answer window_set_fullscreen_row(const framework::InvokeMessage& call);
Answer window_is_fullscreen_row(const framework::InvokeMessage& call);
Answer window_minimize_row(const framework::InvokeMessage& call);
Answer window_toggle_maximize_row(const framework::InvokeMessage& call);
Answer window_is_maximized_row(const framework::InvokeMessage& call);
Answer window_close_row(const framework::InvokeMessage& call);
Answer window_start_drag_row(const framework::InvokeMessage& call);
Answer window_open_external_row(const framework::InvokeMessage& call);

inline constexpr std::array WINDOW_ROWS = {
    inline_row("window_set_fullscreen", window_set_fullscreen_row),
    inline_row("window_is_fullscreen", window_is_fullscreen_row),
    inline_row("window_minimize", window_minimize_row),
    inline_row("window_toggle_maximize", window_toggle_maximize_row),
    inline_row("window_is_maximized", window_is_maximized_row),
    inline_row("window_close", window_close_row),
    inline_row("window_start_drag", window_start_drag_row),
    inline_row("window_open_external", window_open_external_row),
};

}  // namespace commands
