#pragma once

// Close and exit handling of the main window and the run.

#include "framework/app.h"

namespace shell {

// The main window's event handler (main thread).
void on_main_window_event(const framework::AppHandle& app, const framework::WindowEvent& event);

// The run-event callback (main thread).
void on_run_event(const framework::AppHandle& app, const framework::RunEvent& event);

}  // namespace shell
