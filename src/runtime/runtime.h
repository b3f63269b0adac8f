#pragma once

// The process-wide async runtime.
//
// - The task pool (threads "mirn-worker", at least 4) runs one io_context: `spawn`ed coroutines,
//   `post`ed work and every completion handler. Tasks may block their worker for seconds (waits
//   for the main thread), which is why the pool is never smaller than 4.
// - The blocking pool (threads "mirn-blocking") runs `spawn_blocking` jobs and `blocking(f)` in
//   FIFO order. It starts a thread whenever no idle one is free (up to 64), so jobs that block on
//   each other do not deadlock; idle threads retire after a while.
// - A `base::Panic` that leaves a task, a posted function or a blocking job ends just that unit
//   (the panic hook reported it where it was raised). Any other exception is not caught: it
//   reaches the terminate handler and ends the process.
// - Timers run on `runtime::Clock`, the steady clock plus an offset that tests move forward with
//   `Clock::advance`; waits are re-checked every few milliseconds once the clock has been moved.
// - Cancellation (`with_timeout`) reaches awaits on Asio operations, `blocking` and
//   `AsyncMutex::lock`; a task that blocks its thread cannot be cut short.
// - GCC 12 miscompiles a lambda that captures by value (or a braced aggregate) created inside a
//   co_await expression: its captures are destroyed twice. Name it first:
//   `auto job = [s] {...}; co_await runtime::blocking(std::move(job));`

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/immortal.h"
#include "base/result.h"

namespace runtime {

class Runtime {
  public:
    asio::any_io_executor executor();
    // Queues `job` on the blocking pool.
    void submit_blocking(std::function<void()> job);

    // See `runtime::stop_for_exit`; false when a worker was still busy after `limit`.
    bool stop_for_exit(std::chrono::milliseconds limit);

  private:
    friend class base::Immortal<Runtime>;
    struct BlockingPool;
    struct Workers;
    Runtime();
    void run_worker();

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    BlockingPool* blocking_;  // immortal, like the runtime
    Workers* workers_;        // immortal, like the runtime
};

// The runtime, started on first use; its threads are never joined.
Runtime& global();

// The task pool's executor.
asio::any_io_executor executor();

// For the process's exit, just before `exit`: stops the task pool and waits (at most 0.5 s, then
// says so on standard error) until no worker runs a task or a handler any more, so that none runs
// while the process's static objects are destroyed (Asio's error categories among them: a
// cancelled await turns its error code into a message). Nothing runs on the pool afterwards;
// the blocking pool's jobs go on. Main thread, once.
void stop_for_exit();

// Runs `task` detached on the task pool.
void spawn(asio::awaitable<void> task);

// Runs plain work on the task pool.
template <class F>
void post(F&& f) {
    asio::post(executor(), std::forward<F>(f));
}

// Runs `f` detached on the blocking pool.
template <class F>
void spawn_blocking(F&& f) {
    using Fn = std::decay_t<F>;
    if constexpr (std::is_copy_constructible_v<Fn>) {
        global().submit_blocking(std::forward<F>(f));
    } else {
        // std::function needs a copyable target.
        auto shared = std::make_shared<Fn>(std::forward<F>(f));
        global().submit_blocking([shared] { (*shared)(); });
    }
}

class Clock {
  public:
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<Clock, duration>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
    // Moves the clock forward for the whole process (tests only). Timers on the runtime notice at
    // once, timers on other io_contexts within a few milliseconds.
    static void advance(duration by);
};

struct ClockWaitTraits {
    static Clock::duration to_wait_duration(const Clock::duration& d);
    static Clock::duration to_wait_duration(const Clock::time_point& t);
};

using Timer = asio::basic_waitable_timer<Clock, ClockWaitTraits>;

asio::awaitable<void> sleep(Clock::duration duration);

namespace detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// One `blocking` call: finished once, either by the job or by cancellation.
template <class V, class Handler>
struct BlockingOp {
    explicit BlockingOp(Handler h) : handler(std::move(h)) {}

    void finish(std::exception_ptr error, std::optional<V> value) {
        if (finished.exchange(true)) return;
        Handler h = std::move(*handler);
        handler.reset();
        auto ex = asio::get_associated_executor(h, runtime::executor());
        asio::post(
            ex, [h = std::move(h), error = std::move(error), value = std::move(value)]() mutable {
                std::move(h)(error, std::move(value));
            });
    }

    std::atomic<bool> finished{false};
    std::optional<Handler> handler;
};

template <class T>
struct Caught {
    std::exception_ptr error;
    std::optional<Stored<T>> value;
};

// Turns an exception into a value, so that a failing task still wins the race against its deadline.
template <class T>
asio::awaitable<Caught<T>> catch_all(asio::awaitable<T> task) {
    Caught<T> caught;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            caught.value.emplace();
        } else {
            caught.value.emplace(co_await std::move(task));
        }
    } catch (...) {
        caught.error = std::current_exception();
    }
    co_return caught;
}

template <class T>
asio::awaitable<std::variant<Caught<T>, std::monostate>> race(asio::awaitable<T> task,
                                                              Clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (catch_all(std::move(task)) || sleep(limit));
}

}  // namespace detail

// Runs `f` on the blocking pool and resumes the awaiting task on the task pool with its result or
// exception. When the await is cancelled it ends at once with operation_aborted; the job still
// runs to its end and its result is dropped.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(F f) {
    using R = std::invoke_result_t<F&>;
    using V = detail::Stored<R>;
    // Named, not written inside the co_await expression (see the GCC note above).
    auto initiation = [](auto handler, F f) {
        using Op = detail::BlockingOp<V, decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<Op>(std::move(handler));
        if (slot.is_connected()) {
            slot.assign([op](asio::cancellation_type type) {
                if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none)
                    op->finish(
                        std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)),
                        std::nullopt);
            });
        }
        spawn_blocking([op, f = std::move(f)]() mutable {
            std::exception_ptr error;
            std::optional<V> result;
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    result.emplace();
                } else {
                    result.emplace(f());
                }
            } catch (...) {
                error = std::current_exception();
            }
            // Moved: this thread keeps no reference to the exception the task may still be
            // reading when this closure ends.
            op->finish(std::move(error), std::move(result));
        });
    };
    auto value = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                               void(std::exception_ptr, std::optional<V>)>(
        std::move(initiation), asio::use_awaitable, std::move(f));
    if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

// Races `task` against `limit`; the loser is cancelled and awaited before this returns. An
// exception from `task` is rethrown, never turned into a timeout.
template <class T>
asio::awaitable<base::Result<T>> with_timeout(asio::awaitable<T> task, Clock::duration limit) {
    // Both sides share one strand so that cancelling the loser never races its own progress.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto outcome =
        co_await asio::co_spawn(strand, detail::race(std::move(task), limit), asio::use_awaitable);
    if (outcome.index() == 1) co_return base::err("deadline has elapsed");
    auto& caught = std::get<0>(outcome);
    if (caught.error) std::rethrow_exception(caught.error);
    if constexpr (std::is_void_v<T>)
        co_return base::Result<void>();
    else
        co_return base::Result<T>(std::move(*caught.value));
}

}  // namespace runtime
