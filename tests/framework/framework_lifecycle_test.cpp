// The framework's close and exit sequences in a real process on a real X server: the order of the
// run and window events, holding a close or an exit, the exit status, and that exit hooks run;
// main-thread calls whose callers left or whose jobs panicked, windows after they are gone and
// their finalisation, the navigation filter, missing state and restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/wait.h"
#include "support/x11.h"

namespace {

using namespace std::chrono_literals;

// Generous: the first WebKit start under the sanitizers is slow; a healthy run takes a second.
constexpr auto kDeadline = 60s;

struct Scenario {
    std::string name = {};                // the probe's argument
    std::vector<std::string> lines = {};  // its lifecycle lines, in order
    int status = 0;
    bool wm_delete = false;  // the test closes the window the way a window manager does
    std::vector<std::string> stderr_has = {};  // lines, each somewhere in standard error
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Scenario& c, std::ostream* out) {
    *out << c.name;
}

// Geometry and focus events come whenever the server sends them; the sequence is the rest.
std::vector<std::string> lifecycle(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        bool noise = line.rfind("window resized", 0) == 0 || line.rfind("window moved", 0) == 0 ||
                     line.rfind("window focused", 0) == 0 ||
                     line.rfind("window scale-changed", 0) == 0;
        if (!noise) out.push_back(line);
    }
    return out;
}

const std::vector<std::string> kClosedByUser = {"run ready",        "window close-requested",
                                                "window destroyed", "run exit-requested",
                                                "run exit",         "atexit ran"};

const Scenario kScenarios[] = {
    {.name = "close", .lines = kClosedByUser},
    {.name = "wm-delete", .lines = kClosedByUser, .wm_delete = true},
    {.name = "held-close",
     .lines = {"run ready", "window close-requested", "still open", "window close-requested",
               "window destroyed", "run exit-requested", "run exit", "atexit ran"}},
    {.name = "worker-exit",
     .lines = {"run ready", "run exit-requested 3", "run exit", "atexit ran"},
     .status = 3},
    // The held code is dropped: the later request's code is the status.
    {.name = "held-exit",
     .lines = {"run ready", "run exit-requested 5", "still running", "run exit-requested 0",
               "run exit", "atexit ran"}},
    // Holding the exit after the last window closed keeps the process running without windows.
    {.name = "held-last-window",
     .lines = {"run ready", "window close-requested", "window destroyed", "run exit-requested",
               "still running", "run exit-requested 0", "run exit", "atexit ran"}},
    {.name = "setup-error",
     .lines = {"atexit ran"},
     .status = 101,
     .stderr_has = {"Failed to setup app: the probe refuses to start"}},
    // Neither the job queued behind a blocked main thread nor the result of the one that was
    // running when its caller left reaches anyone; the log names both.
    {.name = "main-timeout",
     .lines = {"run ready", "queued job: timed out waiting for the window's main thread",
               "slow job: timed out waiting for the window's main thread",
               "result dropped on the main thread", "window close-requested", "window destroyed",
               "run exit-requested", "run exit", "atexit ran"},
     .stderr_has =
         {"mirn: probe queued job timed out waiting for the window's main thread (200 ms)",
          "mirn: probe slow job timed out waiting for the window's main thread (5000 ms)"}},
    // A timed-out build leaves no window behind, and the label can be built again.
    {.name = "build-timeout",
     .lines = {"run ready", "async build: timed out waiting for the window's main thread",
               "second exists: no", "retry: ok", "window close-requested", "window destroyed",
               "window close-requested", "window destroyed", "run exit-requested", "run exit",
               "atexit ran"},
     .stderr_has = {"mirn: window build `second` timed out waiting for the window's main thread"}},
    // Time-outs of ten minutes: the answers come at once, and the main loop goes on.
    {.name = "main-panic",
     .lines = {"run ready", "panicking job: probe job panicked on the main thread",
               "panicking task job: probe task job panicked on the main thread",
               "window close-requested", "window destroyed", "run exit-requested", "run exit",
               "atexit ran"},
     .stderr_has = {"the probe's task job panics"}},
    {.name = "after-close",
     .lines = {"run ready", "gtk_window off the main thread: panicked", "window close-requested",
               "window destroyed", "toplevel after close: null",
               "getter after close: the window is gone", "request after close: the window is gone",
               "eval after close: the window is gone", "window close-requested", "window destroyed",
               "run exit-requested", "run exit", "atexit ran"},
     .stderr_has = {"Window::gtk_window() called off the main thread"}},
    // Weak references on the toplevel and the webview: a window closed is a window freed (the
    // leak checker's suppressions cannot see GTK objects).
    {.name = "lifetime",
     .lines = {"run ready", "window close-requested", "window destroyed",
               "round 1: toplevel and webview finalised", "window close-requested",
               "window destroyed", "round 2: toplevel and webview finalised",
               "window close-requested", "window destroyed", "run exit-requested", "run exit",
               "atexit ran"}},
    // An answer other than Allow refuses the navigation; a filter that panics ends the loop.
    {.name = "nav-filter",
     .lines = {"run ready", "committed allowed", "still at allowed", "atexit ran"},
     .status = 101,
     .stderr_has = {"the probe's filter panics"}},
    // Fatal from a worker: the process ends, not only the thread.
    {.name = "missing-state",
     .lines = {"run ready", "atexit ran"},
     .status = 101,
     .stderr_has = {"state not managed for"}},
};

class FrameworkLifecycle : public testing::TestWithParam<Scenario> {};

TEST_P(FrameworkLifecycle, EventsAndExitStatus) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server: DISPLAY is not set";
    const Scenario& scenario = GetParam();

    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    auto child = support::Child::spawn({FRAMEWORK_PROBE, {scenario.name}, {}}, scratch->path());
    ASSERT_TRUE(child) << child.error();

    if (scenario.wm_delete) {
        auto x = support::x11::Connection::open();
        ASSERT_TRUE(x) << x.error();
        auto window = x->wait_for_window(child->pid(), "probe", kDeadline);
        ASSERT_TRUE(window) << "the probe's window did not show up\nstderr:\n" << child->err();
        // The probe's window keeps its decorations, which shows the check below can tell.
        auto undecorated = x->undecorated(*window);
        ASSERT_TRUE(undecorated) << undecorated.error();
        EXPECT_FALSE(*undecorated);
        auto sent = x->send_delete(*window);
        ASSERT_TRUE(sent) << sent.error();
    }

    auto status = child->wait(kDeadline);
    ASSERT_TRUE(status) << status.error() << "\nstdout:\n"
                        << child->out() << "\nstderr:\n"
                        << child->err();
    EXPECT_EQ(*status, scenario.status) << child->err();
    EXPECT_EQ(lifecycle(child->out_lines()), scenario.lines) << child->err();
    for (const auto& text : scenario.stderr_has) {
        EXPECT_NE(child->err().find(text), std::string::npos) << text << "\n" << child->err();
    }
}

struct RestartCase {
    std::string name;
    std::vector<std::string> lines;
};

void PrintTo(const RestartCase& c, std::ostream* out) {
    *out << c.name;
}

// A restart takes the exit path of any exit (exit-requested, exit, exit hooks), then the same
// program starts again with the same arguments and the extra variable, once the first process is
// gone; the relauncher holds none of its descriptors meanwhile. Asked for from a worker that holds
// a slot the exit handlers and an exit hook take, it returns and lets go of it.
const RestartCase kRestarts[] = {
    {"restart",
     {"run ready", "restarting", "run exit-requested 0", "run exit",
      "relauncher holds no other descriptors", "atexit ran", "run ready", "restarted",
      "window close-requested", "window destroyed", "run exit-requested", "run exit",
      "atexit ran"}},
    {"worker-restart",
     {"run ready", "restarting", "run exit-requested 0", "exit-requested took the slot", "run exit",
      "atexit took the slot", "relauncher holds no other descriptors", "atexit ran", "run ready",
      "restarted", "window close-requested", "window destroyed", "run exit-requested",
      "exit-requested took the slot", "run exit", "atexit ran"}},
};

class FrameworkRestart : public testing::TestWithParam<RestartCase> {};

TEST_P(FrameworkRestart, RelaunchesAfterTheOldProcessEnded) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server: DISPLAY is not set";
    const RestartCase& c = GetParam();
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    auto child = support::Child::spawn({FRAMEWORK_PROBE, {c.name}, {}}, scratch->path());
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait(kDeadline);
    ASSERT_TRUE(status) << status.error() << "\nstdout:\n"
                        << child->out() << "\nstderr:\n"
                        << child->err();
    EXPECT_EQ(*status, 0);

    // The relaunched process writes to the same output; it closes its window and exits.
    std::vector<std::string> lines;
    auto relaunched = support::wait_until(
        "the relaunched process's \"atexit ran\"",
        [&] {
            lines = lifecycle(child->out_lines());
            return std::count(lines.begin(), lines.end(), "atexit ran") == 2;
        },
        kDeadline, 50ms);
    EXPECT_EQ(lines, c.lines) << (relaunched ? std::string() : relaunched.error() + "\n")
                              << child->err();
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameworkRestart, testing::ValuesIn(kRestarts),
                         [](const testing::TestParamInfo<RestartCase>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

INSTANTIATE_TEST_SUITE_P(Scenarios, FrameworkLifecycle, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
