#pragma once

// The real mirn-desktop on a real X server without a window manager, for the start-up tests: a
// scratch home per run, the X server's view of its main window, and its close.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/x11.h"

namespace startup {

using namespace std::chrono_literals;

inline constexpr auto kDeadline = 60s;

// A running program, its scratch home, and the X server's view of it.
struct Program {
    std::optional<support::ScratchDir> scratch;
    std::optional<support::Child> child;
    std::optional<support::x11::Connection> x;
    support::x11::WindowId window = 0;
    std::optional<std::string> video_path;  // its MIRN_DESKTOP_VIDEO_PATH
};

struct Launch {
    std::vector<std::string> args = {};
    std::vector<support::EnvVar> env = {};
    // Runs on the fresh scratch directory before the program starts.
    std::function<void(const std::filesystem::path& scratch)> prepare = {};
    std::string program = MIRN_DESKTOP;
    // MIRN_DESKTOP_VIDEO_PATH, unless `env` sets it: the test program's path (support/child.h);
    // none leaves the choice to the program's own judgement of the machine's GL.
    std::optional<std::string> video_path = support::video_path();
};

// Starts the program.
void start(Program& p, const Launch& launch);
// Starts the program and waits for its main window.
void start_shown(Program& p, const Launch& launch);
// Closes the main window as a window manager would; the program must then end with status 0,
// having drawn on the CPU when it was asked to.
void close_by_delete(Program& p);

bool skip_without_display();
#define SKIP_WITHOUT_DISPLAY() \
    if (startup::skip_without_display()) GTEST_SKIP() << "needs an X server: DISPLAY is not set"

// Polls `done` every 20 ms until it holds; false at the deadline, after saying where it waited
// (support/wait.h).
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::source_location where = std::source_location::current());

// The sandbox posture a packaged build gets on this machine.
std::vector<support::EnvVar> posture_env();
// `env` and `more` after it.
std::vector<support::EnvVar> with(std::vector<support::EnvVar> env,
                                  const std::vector<support::EnvVar>& more);

// posture_env() with the console trace on and the fake `xdg-open` (support/fake_opener.h) first
// on PATH, which appends its argument to `log` (set to a file in `dir`).
std::vector<support::EnvVar> fake_opener_env(const std::filesystem::path& dir,
                                             std::filesystem::path& log);
// The lines of `file` once it holds `count` of them, or what it holds at the deadline (after
// saying where it waited).
std::vector<std::string> wait_for_lines(
    const std::filesystem::path& file, std::size_t count,
    std::source_location where = std::source_location::current());

// The program's web processes that show the page: they carry the engine's web extension.
std::vector<pid_t> page_processes(pid_t program);

}  // namespace startup
