#pragma once

// The fatal-signal and termination handlers and the exit hook, which record how a run ended in
// its raw record (run-<pid>.raw), let the standard-error capture drain, and hand the signal on to
// whatever handled it before.
//
// Async-signal safety: everything below that runs in a handler or at exit calls only `write`
// (retried on EINTR), `open`, `read`, `close`, `ioctl(FIONREAD)`, `nanosleep`, `prctl`, `gettid`,
// `getpid`, `backtrace` (primed by `install`), `sigaction`, `signal` and `raise`; it formats
// numbers itself, keeps its buffers on the stack, allocates nothing, takes no lock and shares
// state only through the lock-free atomics here.
//
// Raw record sections, each line ending in "\n":
//   kind=signal, signal=, name=, code=, addr=, tid=, thread= (when known), state=, frame= (one per
//     return address), statm= (when readable on one line), "maps" and the memory map unchanged
//   kind=terminated, signal=, name=
//   kind=exit (an `exit` that did not pass crash::mark_clean_exit)
//   kind=clean_exit (added by crash::mark_clean_exit after a panic)

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "base/result.h"

namespace crash::unix {

// The raw record's descriptor; -1 without one.
extern std::atomic<int> RAW_FD;
// The read end of the standard-error pipe, which the drain wait watches; -1 before the capture.
extern std::atomic<int> DRAIN_FD;
// True while the copy thread holds bytes read from the pipe and not yet written.
extern std::atomic<bool> IN_FLIGHT;
// Set by crash::mark_clean_exit: the exit hook records nothing from then on.
extern std::atomic<bool> CLEAN_EXIT;
// Set by the first fatal signal; a later one ends the process at once.
extern std::atomic<bool> HANDLING;
extern std::atomic<bool> ATEXIT_REGISTERED;
// The process that installed the handlers. A child forked from it (without exec) inherits the
// handlers, the exit hook and the raw record's descriptor, and must write nothing into the record.
extern std::atomic<pid_t> OWNER;

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

inline constexpr std::size_t SIGNAL_COUNT = 9;

struct HandledSignal {
    int number;
    const char* name;
    bool fatal;  // else a termination request
};

// In installation order; the index is the signal's slot.
inline constexpr std::array<HandledSignal, SIGNAL_COUNT> HANDLED = {{
    {SIGSEGV, "SIGSEGV", true},
    {SIGBUS, "SIGBUS", true},
    {SIGABRT, "SIGABRT", true},
    {SIGILL, "SIGILL", true},
    {SIGFPE, "SIGFPE", true},
    {SIGTRAP, "SIGTRAP", true},
    {SIGTERM, "SIGTERM", false},
    {SIGINT, "SIGINT", false},
    {SIGHUP, "SIGHUP", false},
}};

// The actions the handlers replaced, one per slot, valid where PREV_SET is.
extern struct sigaction PREV[SIGNAL_COUNT];
extern std::atomic<bool> PREV_SET[SIGNAL_COUNT];

// Stores `raw_fd` (when given) as the raw record, then installs the handler for each signal whose
// action can be read, is not already ours and, for the termination signals, is not "ignore";
// registers the exit hook once. A second call (without a descriptor) takes back the signals some
// other component took meanwhile and chains to that component's handlers. On the main thread.
// A signal whose handler could not be set does not stop the others; the first such failure is
// the error ("crash: the handler for SIGSEGV could not be set: ...").
base::Result<void> install(std::optional<int> raw_fd);

void on_signal(int signal, siginfo_t* info, void* context) noexcept;
void on_exit() noexcept;
// Hands `signal` to the action saved for `slot`, raising it again when `raise_again`.
void chain(int signal, std::size_t slot, siginfo_t* info, void* context, bool raise_again) noexcept;

// "-6", "0", "1234"; "0x0", "0x7f3a".
void w_dec(int fd, std::int64_t value) noexcept;
void w_hex(int fd, std::uint64_t value) noexcept;

// Lets the copy thread catch up: 5 ms steps until the pipe was found idle twice in a row (true),
// or `steps` steps passed (false). Returns at once without a pipe. Safe in a signal handler.
bool drain_wait(int steps) noexcept;

}  // namespace crash::unix
