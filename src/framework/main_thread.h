#pragma once

// The main (GTK) thread, reached from others.
//
// - `post_main` queues shell work on the default main context, by default at PRIORITY_SHELL, after
//   GDK's redraw (120), so that the event pump and page evaluations never starve frames.
// - `call_main` (plain threads and blocking-pool jobs) and `call_main_async` (tasks) run a job on
//   the main thread and wait for its result at most a time-out. What a job does that reaches the
//   main thread after its caller gave up is the caller's choice (`Late`); a result nobody takes
//   any more is destroyed on the main thread (so a result type whose destructor undoes its work
//   is undone there).
// - From the main thread both run the job inline.
// - `serve_main_calls` runs the calls posted so far from a main-thread wait, so that a thread
//   that waits in one for the main thread never waits on a main thread that waits for it.
//
// Lock order: a call's own mutex, or the list of posted calls, alone; neither is held while a job
// or the caller's code runs.

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/panic.h"
#include "base/result.h"
#include "runtime/runtime.h"

namespace framework {

inline constexpr int PRIORITY_SHELL = 200;
inline constexpr std::chrono::milliseconds MAIN_TIMEOUT{5000};
inline constexpr char MAIN_TIMED_OUT[] = "timed out waiting for the window's main thread";

// What a call's job does when it reaches the main thread after its caller stopped waiting.
enum class Late {
    // Nothing: the job answers a question nobody asks any more (a getter, a window build).
    Drop,
    // It runs all the same, and only its result is dropped: the work is wanted whoever waits
    // (building the surface stack, attaching or detaching the video). Such a job owns everything
    // it captures (values and shared_ptrs, never references into the caller's frame), and a
    // panic in it is the program's, not the caller's: it ends the main loop.
    Run,
};

// Queues `fn` on the default main context at `priority` (GLib's scale: lower runs first).
void post_main(std::function<void()> fn, int priority = PRIORITY_SHELL);

// Whether jobs queued at PRIORITY_SHELL or later wait to run. The frame tick leaves a redraw to
// the next tick while they do, so redraws slower than a frame cannot starve them.
bool shell_jobs_waiting();

// Runs `fn` as a main-loop callback: a panic ends the event loop and leaves `App::run` as that
// panic. For the GLib and GTK callbacks of the shell's own main-thread code.
void guard_main(const std::function<void()>& fn) noexcept;

// Main thread: runs the jobs of `call_main` and `call_main_async` posted so far that have not run
// yet, oldest first (and those they post in turn). For a main-thread wait on a thread that may be
// waiting in a call (the close waiting for the player slot's holder): each job runs once, there
// or from the main loop, and lets go of its captures as soon as it has run.
void serve_main_calls();

namespace detail {

// "mirn: {what} timed out waiting for the window's main thread ({ms} ms)".
void log_main_timeout(std::string_view what, std::chrono::milliseconds timeout) noexcept;
std::string main_panic_text(std::string_view what);

// Queues a call's job at PRIORITY_SHELL; it runs once, from the loop or from `serve_main_calls`,
// whichever comes first, and is destroyed right after it ran. A job still queued after 500 ms
// runs at the default priority (with the calls queued before it), so that a main loop kept busy
// by frames and paints delays it by one callback, not by as many as keep coming.
void post_call(std::function<void()> job);

// One call's progress, shared by the caller and the job.
class MainCallState {
  public:
    // Main thread: whether the job runs; after its caller left, only a job that runs late.
    bool start(Late late) {
        std::lock_guard lock(mutex_);
        if (state_ == State::Abandoned) return late == Late::Run;
        state_ = State::Running;
        return true;
    }
    // Main thread: false when the caller left while the job ran (its result is then dropped).
    bool finish() {
        std::lock_guard lock(mutex_);
        if (state_ == State::Abandoned) return false;
        state_ = State::Finished;
        return true;
    }
    // Caller: false when the job has already finished (its result is then the caller's) or the
    // caller has already left.
    bool abandon() {
        std::lock_guard lock(mutex_);
        if (state_ == State::Finished || state_ == State::Abandoned) return false;
        state_ = State::Abandoned;
        return true;
    }

  protected:
    enum class State { Queued, Running, Finished, Abandoned };
    std::mutex mutex_;
    State state_ = State::Queued;  // guarded by mutex_
};

// Runs a call's job and hands its result to `call` (a panic as "{what} panicked on the main
// thread", at once). A job that runs late passes its panic on to the main loop.
template <class Call, class F>
void run_call(Call& call, Late late, std::string_view what, F& fn) {
    if (!call.start(late)) return;
    try {
        call.deliver(base::invoke_as_result(fn));
    } catch (const base::Panic&) {
        // The hook has reported it where it was raised.
        call.deliver(base::err(main_panic_text(what)));
        if (late == Late::Run) throw;
    }
}

template <class R>
class BlockingMainCall : public MainCallState {
  public:
    // Main thread.
    void deliver(R result) {
        {
            std::lock_guard lock(mutex_);
            if (state_ == State::Abandoned)
                return;  // `result` is destroyed here, on the main thread
            state_ = State::Finished;
            result_.emplace(std::move(result));
        }
        done_.notify_all();
    }
    // Caller.
    std::optional<R> wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, timeout, [&] { return state_ == State::Finished; })) {
            state_ = State::Abandoned;
            return std::nullopt;
        }
        return std::move(result_);
    }

  private:
    std::condition_variable done_;
    std::optional<R> result_;  // guarded by mutex_
};

// An awaited call: completed once, by the job, the time-out or the task's cancellation.
template <class R, class Handler>
class AsyncMainCall : public MainCallState,
                      public std::enable_shared_from_this<AsyncMainCall<R, Handler>> {
  public:
    AsyncMainCall(Handler handler, std::string what)
        : handler_(std::move(handler)),
          what_(std::move(what)),
          strand_(asio::make_strand(runtime::executor())),
          timer_(strand_) {}

    // Before the job is posted; from then on the timer is touched only on its strand.
    void arm(std::chrono::milliseconds timeout) {
        auto slot = asio::get_associated_cancellation_slot(*handler_);
        if (slot.is_connected()) {
            std::weak_ptr<AsyncMainCall> weak = this->shared_from_this();
            slot.assign([weak](asio::cancellation_type type) {
                auto self = weak.lock();
                if (!self) return;
                if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none)
                    return;
                if (!self->abandon()) return;
                self->stop_timer();
                self->complete(
                    std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)),
                    std::nullopt);
            });
        }
        timer_.expires_after(timeout);
        timer_.async_wait([self = this->shared_from_this(), timeout](std::error_code ec) {
            if (ec || !self->abandon()) return;
            log_main_timeout(self->what_, timeout);
            self->complete(nullptr, R(base::err(MAIN_TIMED_OUT)));
        });
    }

    // Main thread.
    void deliver(R result) {
        if (!finish()) return;  // `result` is destroyed here, on the main thread
        stop_timer();
        complete(nullptr, std::move(result));
    }

    const std::string& what() const { return what_; }

  private:
    void stop_timer() {
        asio::post(strand_, [self = this->shared_from_this()] { self->timer_.cancel(); });
    }
    void complete(std::exception_ptr error, std::optional<R> result) {
        if (completed_.exchange(true)) return;
        Handler handler = std::move(*handler_);
        handler_.reset();
        auto ex = asio::get_associated_executor(handler, runtime::executor());
        asio::post(ex, [handler = std::move(handler), error = std::move(error),
                        result = std::move(result)]() mutable {
            std::move(handler)(error, std::move(result));
        });
    }

    std::atomic<bool> completed_{false};
    std::optional<Handler> handler_;  // taken once, by whoever completes
    const std::string what_;
    asio::strand<asio::any_io_executor> strand_;
    runtime::Timer timer_;  // on strand_
};

}  // namespace detail

// Runs `fn` (returning a value, a base::Result or nothing) on the main thread and returns its
// result as a base::Result, waiting at most `timeout`; inline on the main thread. On a time-out
// the answer is MAIN_TIMED_OUT and one line names `what`; the job, when it gets to run, does what
// `late` says. For plain threads and blocking-pool jobs; a caller holding a `base::Slot` guard
// here must follow the rules in docs/conventions.md.
template <class F>
base::ResultOf<F> call_main(Late late, std::string_view what, F fn,
                            std::chrono::milliseconds timeout = MAIN_TIMEOUT) {
    using R = base::ResultOf<F>;
    if (base::is_main_thread()) return base::invoke_as_result(fn);
    auto call = std::make_shared<detail::BlockingMainCall<R>>();
    auto job = std::make_shared<F>(std::move(fn));
    detail::post_call(
        [call, job, late, name = std::string(what)] { detail::run_call(*call, late, name, *job); });
    auto result = call->wait(timeout);
    if (!result) {
        detail::log_main_timeout(what, timeout);
        return base::err(MAIN_TIMED_OUT);
    }
    return std::move(*result);
}

// `call_main` for tasks: the task is suspended, never its worker. A late job never runs (a task
// that left may be gone with everything it lent); cancelling the await (as
// `runtime::with_timeout` does) leaves the call like a time-out, without the line.
template <class F>
asio::awaitable<base::ResultOf<F>> call_main_async(
    std::string what, F fn, std::chrono::milliseconds timeout = MAIN_TIMEOUT) {
    using R = base::ResultOf<F>;
    if (base::is_main_thread()) co_return base::invoke_as_result(fn);
    // Named, not written inside the co_await expression (the g++ 12 note in runtime.h).
    auto initiation = [](auto handler, std::string what, F fn, std::chrono::milliseconds timeout) {
        using Call = detail::AsyncMainCall<R, decltype(handler)>;
        auto call = std::make_shared<Call>(std::move(handler), std::move(what));
        call->arm(timeout);
        auto job = std::make_shared<F>(std::move(fn));
        detail::post_call([call, job] { detail::run_call(*call, Late::Drop, call->what(), *job); });
    };
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                void(std::exception_ptr, std::optional<R>)>(
        std::move(initiation), asio::use_awaitable, std::move(what), std::move(fn), timeout);
    co_return std::move(*result);
}

}  // namespace framework
