#pragma once

// The main (GTK) thread, reached from others.
//
// - `post_main` queues shell work on the default main context, by default at PRIORITY_SHELL, after
//   GDK's redraw (120), so that the event pump and page evaluations never starve frames.
// - `call_main` (plain threads and blocking-pool jobs) and `call_main_async` (tasks) run a job on
//   the main thread and wait for its result at most a time-out. A caller that timed out has left:
//   the job, when it runs later, does nothing, and a result it was already making is destroyed on
//   the main thread (so a result type whose destructor undoes its work is undone there). A job
//   that panics answers its caller with an error at once; the main loop goes on.
// - From the main thread both run the job inline.
//
// Lock order of a call: its own mutex only, never held while the job or the caller's code runs.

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
inline constexpr char MAIN_TIMED_OUT[] = "timed out waiting for the main thread";

// Queues `fn` on the default main context at `priority` (GLib's scale: lower runs first).
void post_main(std::function<void()> fn, int priority = PRIORITY_SHELL);

// Whether jobs queued at PRIORITY_SHELL or later wait to run. The frame tick leaves a redraw to
// the next tick while they do, so redraws slower than a frame cannot starve them.
bool shell_jobs_waiting();

// Runs `fn` as a main-loop callback: a panic ends the event loop and leaves `App::run` as that
// panic. For the GLib and GTK callbacks of the shell's own main-thread code.
void guard_main(const std::function<void()>& fn) noexcept;

namespace detail {

// "mirn: {what} timed out waiting for the main thread ({ms} ms)".
void log_main_timeout(std::string_view what, std::chrono::milliseconds timeout) noexcept;
std::string main_panic_text(std::string_view what);

// One call's progress, shared by the caller and the job.
class MainCallState {
  public:
    // Main thread: false when the caller has left (the job then does nothing).
    bool start() {
        std::lock_guard lock(mutex_);
        if (state_ == State::Abandoned) return false;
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

// `fn()` (a T, a base::Result<T>, or nothing for T = void) as a base::Result<T>.
template <class T, class F>
base::Result<T> invoke_as_result(F& fn) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        fn();
        return base::Result<T>();
    } else {
        return base::Result<T>(fn());
    }
}

// Runs the job; a panic becomes the caller's error (the hook reported it where it was raised).
template <class T, class F>
base::Result<T> run_caught(std::string_view what, F& fn) {
    try {
        return invoke_as_result<T>(fn);
    } catch (const base::Panic&) {
        return base::err(main_panic_text(what));
    }
}

template <class T>
class BlockingMainCall : public MainCallState {
  public:
    // Main thread.
    void deliver(base::Result<T> result) {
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
    std::optional<base::Result<T>> wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, timeout, [&] { return state_ == State::Finished; })) {
            state_ = State::Abandoned;
            return std::nullopt;
        }
        return std::move(result_);
    }

  private:
    std::condition_variable done_;
    std::optional<base::Result<T>> result_;  // guarded by mutex_
};

// An awaited call: completed once, by the job, the time-out or the task's cancellation.
template <class T, class Handler>
class AsyncMainCall : public MainCallState,
                      public std::enable_shared_from_this<AsyncMainCall<T, Handler>> {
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
            self->complete(nullptr, base::Result<T>(base::err(MAIN_TIMED_OUT)));
        });
    }

    // Main thread.
    void deliver(base::Result<T> result) {
        if (!finish()) return;  // `result` is destroyed here, on the main thread
        stop_timer();
        complete(nullptr, std::move(result));
    }

    const std::string& what() const { return what_; }

  private:
    void stop_timer() {
        asio::post(strand_, [self = this->shared_from_this()] { self->timer_.cancel(); });
    }
    void complete(std::exception_ptr error, std::optional<base::Result<T>> result) {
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

// Runs `fn` (returning a T or a base::Result<T>) on the main thread and returns its result,
// waiting at most `timeout`; inline on the main thread. On a time-out the answer is
// MAIN_TIMED_OUT and one line names `what`. For plain threads and blocking-pool jobs; a caller
// holding a `base::Slot` guard here must follow the rules in docs/conventions.md.
template <class T, class F>
base::Result<T> call_main(std::string_view what, F fn,
                          std::chrono::milliseconds timeout = MAIN_TIMEOUT) {
    if (base::is_main_thread()) return detail::invoke_as_result<T>(fn);
    auto call = std::make_shared<detail::BlockingMainCall<T>>();
    auto job = std::make_shared<F>(std::move(fn));
    post_main([call, job, name = std::string(what)] {
        if (!call->start()) return;
        call->deliver(detail::run_caught<T>(name, *job));
    });
    auto result = call->wait(timeout);
    if (!result) {
        detail::log_main_timeout(what, timeout);
        return base::err(MAIN_TIMED_OUT);
    }
    return std::move(*result);
}

// `call_main` for tasks: the task is suspended, never its worker. Cancelling the await (as
// `runtime::with_timeout` does) leaves the call like a time-out, without the line.
template <class T, class F>
asio::awaitable<base::Result<T>> call_main_async(std::string what, F fn,
                                                 std::chrono::milliseconds timeout = MAIN_TIMEOUT) {
    if (base::is_main_thread()) co_return detail::invoke_as_result<T>(fn);
    // Named, not written inside the co_await expression (the g++ 12 note in runtime.h).
    auto initiation = [](auto handler, std::string what, F fn, std::chrono::milliseconds timeout) {
        using Call = detail::AsyncMainCall<T, decltype(handler)>;
        auto call = std::make_shared<Call>(std::move(handler), std::move(what));
        call->arm(timeout);
        auto job = std::make_shared<F>(std::move(fn));
        post_main([call, job] {
            if (!call->start()) return;
            call->deliver(detail::run_caught<T>(call->what(), *job));
        });
    };
    auto result =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                      void(std::exception_ptr, std::optional<base::Result<T>>)>(
            std::move(initiation), asio::use_awaitable, std::move(what), std::move(fn), timeout);
    co_return std::move(*result);
}

}  // namespace framework
