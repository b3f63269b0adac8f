#pragma once

// The system-browser opener: every http(s) link the program hands to the user's browser starts
// `xdg-open` with the URL as its only argument, under an environment from which the loader, GTK,
// GIO and GStreamer module variables are removed and the data directories below the program's
// APPDIR are dropped. The program's own environment is never changed; the child gets its copy.
//
// Every child is reaped: a dropped `OpenerChild` goes to a background reaper that waits for that
// child alone (its pidfd, or its pid where the kernel has no pidfds), never for "any child", so it
// cannot take the exit status another child watch (GLib's, WebKit's) is waiting for. The waiting
// form polls its child first and hands it over only when it stops watching, so no reaper can
// collect the status it is about to read.

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace commands {

// How often the system browser may start, whoever asks: a page must not open it without end.
inline constexpr std::chrono::milliseconds OPEN_GAP{1000};
// A start refused by OPEN_GAP; the opener logs each such refusal itself, without the URL.
inline constexpr char OPEN_TOO_SOON[] = "the system browser was started less than a second ago";

// At most one start per `gap`: a start less than `gap` after the last admitted one is refused.
// Thread-safe.
class StartLimit {
  public:
    explicit StartLimit(std::chrono::steady_clock::duration gap) : gap_(gap) {}
    bool admit(std::chrono::steady_clock::time_point now);

  private:
    const std::chrono::steady_clock::duration gap_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_;  // guarded by mutex_
};

// A child's command as it is being built.
struct ChildCommand {
    std::string program;            // looked up on PATH
    std::vector<std::string> args;  // after the program name
    std::vector<std::string> env;   // "NAME=value", the child's whole environment
};

// A started opener; the caller owns it. Dropping it hands the child to the reaper.
class OpenerChild {
  public:
    OpenerChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    OpenerChild(OpenerChild&& other) noexcept;
    OpenerChild& operator=(OpenerChild&&) = delete;
    OpenerChild(const OpenerChild&) = delete;
    ~OpenerChild();

    pid_t pid() const { return pid_; }

    // Without blocking: the child's wait status once it has ended (it is reaped then), none while
    // it runs. An error when the question itself fails; the child is then no longer watched.
    base::Result<std::optional<int>> try_wait();

  private:
    void forget();
    pid_t pid_ = -1;  // -1 once reaped or forgotten
    int pidfd_ = -1;
};

// Removes the loader, GTK, GIO and GStreamer module variables from `command.env`, and drops the
// entries of XDG_DATA_DIRS that begin with APPDIR (both read from `command.env`, which starts as a
// copy of the program's environment); the variable goes when none is left.
void scrub_child_env(ChildCommand& command);

// Starts `xdg-open url` without waiting for it. Only URLs that begin with "http://" or "https://"
// (as written) are opened: "only http(s) URLs can be opened externally"; within OPEN_GAP of the
// last start, from any caller, nothing starts: OPEN_TOO_SOON; a start that fails gives
// "could not open the system browser: " and the system's text.
base::Result<OpenerChild> spawn_system_opener(std::string_view url);

// spawn_system_opener for a caller that keeps no handle: a failure is logged as
// "mirn: could not open {url} externally: {error}", except OPEN_TOO_SOON, which the opener has
// logged already.
void open_detached(std::string_view url);

// `spawn_system_opener`, then up to 20 checks 100 ms apart (about 2 s, blocking the caller): an
// exit with status 0, a child still running after the last check, or a check that fails are
// success; any other end is "the system browser handler exited with {status} before opening the
// link".
base::Result<void> open_in_system_browser_checked(std::string_view url);

// A wait status in words: "exit status: 4", "signal: 9 (SIGKILL)",
// "signal: 11 (SIGSEGV) (core dumped)".
std::string wait_status_text(int status);

}  // namespace commands
