#pragma once

// How the surface stack and the player reach GTK from other threads: `on_main` runs a closure on
// the GTK main thread (inline when already there) and waits at most MAIN_WAIT for its result.
//
// Unlike framework::call_main, a job whose caller timed out still runs once the main thread gets
// to it (building the surface stack or attaching a player is still wanted then); only its result
// is dropped, on the main thread. So the closure must own everything it captures: values and
// shared_ptrs, never references or pointers into the caller's frame, which may be gone by then.
//
// Lock order: a call's channel mutex only, never held while the closure or the caller runs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "framework/main_thread.h"

namespace render::linux {

inline constexpr std::chrono::milliseconds MAIN_WAIT{5000};
inline constexpr char MAIN_TIMED_OUT[] = "timed out waiting for the window's main thread";

// The video needs a redraw: set by libmpv's update callback and the video render path (any
// thread), swapped off by the frame tick.
extern std::atomic<bool> DIRTY;

// Records the calling thread as the window's main thread, the first time only, and only when it
// is that thread (the process's main thread, or the owner of GLib's default main context): a
// worker that calls first must not become the thread GTK is driven from.
void record_main_thread();
// True on the recorded thread, and on any thread that owns GLib's default main context.
bool on_gtk_thread();

namespace detail {

template <class R>
struct AsResult {
    using type = base::Result<R>;
};
template <class R>
struct AsResult<base::Result<R>> {
    using type = base::Result<R>;
};
// What `on_main(fn)` answers: fn's result as a base::Result (not wrapped twice).
template <class F>
using ResultOf = typename AsResult<std::invoke_result_t<F&>>::type;

template <class F>
ResultOf<F> run(F& fn) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        fn();
        return {};
    } else {
        return ResultOf<F>(fn());
    }
}

// One result from the job to its caller. The caller may have left when the job sends; the job
// closes the channel even when it ends without a result, so a waiting caller is answered at once.
template <class R>
class Channel {
  public:
    void send(R result) {
        {
            std::lock_guard lock(mutex_);
            if (value_ || closed_) return;
            value_.emplace(std::move(result));
        }
        ready_.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }
    // None at the time-out, or when the channel closed without a result.
    std::optional<R> receive(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [&] { return value_.has_value() || closed_; });
        if (!value_) return std::nullopt;
        return std::move(value_);
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<R> value_;  // guarded by mutex_
    bool closed_ = false;     // guarded by mutex_
};

}  // namespace detail

// Runs `fn` on the GTK main thread and returns its result (a value, nothing, or a base::Result),
// or MAIN_TIMED_OUT when the main thread did not answer within `timeout`. Off the main thread the
// job is posted at framework::PRIORITY_SHELL; it runs even after its caller timed out. A panic in
// a posted job ends the main loop and with it the program (framework::guard_main).
template <class F>
detail::ResultOf<F> on_main(F fn, std::chrono::milliseconds timeout = MAIN_WAIT) {
    using R = detail::ResultOf<F>;
    if (on_gtk_thread()) return detail::run(fn);
    auto channel = std::make_shared<detail::Channel<R>>();
    auto job = std::make_shared<F>(std::move(fn));
    framework::post_main(
        [channel, job] {
            struct Close {
                detail::Channel<R>& channel;
                ~Close() { channel.close(); }
            } close{*channel};
            channel->send(detail::run(*job));
        },
        framework::PRIORITY_SHELL);
    auto result = channel->receive(timeout);
    if (!result) return base::err(MAIN_TIMED_OUT);
    return std::move(*result);
}

}  // namespace render::linux
