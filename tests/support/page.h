#pragma once

// Page tests against the real shell: a test program whose `main` is `run_tests` builds the
// framework app with the shell's own configuration (permissions and the updater included),
// DesktopState and the real command dispatcher, opens the main window with the real bridge script,
// and runs its tests on a thread of their own while the main loop runs.
//
// Until the engine's IPC bridge exists, page calls travel by a test-only route: the main window's
// WebKitGTK webview gets a reply-capable script message handler that hands each call, on a
// blocking-pool thread as the engine's bridge will, to the framework's webview message entry with
// the run's invoke key and the page's real origin; a small definition of the framework's internals
// global (pages of PAGE_ORIGIN only) posts to it. Everything behind the entry is the program's.

#include <chrono>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "framework/window.h"
#include "json/json.h"
#include "support/recording_host.h"

struct DesktopState;
namespace update {
class UpdateManager;
}

namespace support::page {

using namespace std::chrono_literals;

// Pages of this origin get the internals global; pages of OTHER_ORIGIN get only the bridge.
inline constexpr char PAGE_ORIGIN[] = "http://page.test";
inline constexpr char OTHER_ORIGIN[] = "http://other.test";

struct Options {
    // Runs the app on a private headless weston (GDK_BACKEND=wayland), which manages windows
    // (maximise, fullscreen) where a bare X server does not; stopped when the program ends.
    bool weston = false;
    // The update manager of DesktopState; none: one with the build settings.
    std::shared_ptr<update::UpdateManager> updates = {};
};

// The test program's `main`.
int run_tests(int argc, char** argv, Options options = {});

// Inside tests: the app, its state and its main window.
const framework::AppHandle& app();
DesktopState& state();
framework::Window main_window();

// A page host that evaluates in the main window's webview, as the engine host will in the
// browser, and records what it ran: for the event pump.
std::shared_ptr<RecordingHost> page_host();

// Loads `html` as the document at `url` (nothing is fetched) and waits for the load to finish.
base::Result<void> load(const std::string& html, const std::string& url);
// A blank page of PAGE_ORIGIN.
base::Result<void> load_page(const std::string& body = "");

// Runs `body` as the body of an async function in the page; its JSON value, or the script's error.
base::Result<json::Value> run(const std::string& body,
                              std::chrono::milliseconds limit = std::chrono::seconds(20));

// A page call of PAGE_ORIGIN straight into the main window's message entry, from a blocking-pool
// thread as the engine's bridge makes it, without a page: the command's answer (an error answer
// as its text), or a time-out at the limit.
base::Result<json::Value> invoke(const std::string& command, json::Value args,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30));

// The calls the route handed to the message entry, in order: the command and its arguments.
struct Call {
    std::string command;
    json::Value args;
};
std::vector<Call> calls();
void clear_calls();

// Waits until the display server has taken a frame that the main window commits from now on (on
// Wayland a frame callback on its surface; under X a round trip). The compositor then holds the
// state the window last acknowledged: weston compares a state request with the last committed
// state, and drops one that undoes a state acknowledged but not committed yet.
base::Result<void> window_presented(std::chrono::milliseconds limit = std::chrono::seconds(30));

// Polls `done` every 20 ms until it holds; false at the limit, after saying where it waited
// (support/wait.h).
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::source_location where = std::source_location::current());

}  // namespace support::page
