#pragma once

// Waiting for a condition another thread makes true, or for a result it makes, with a limit: a
// lost event fails the test instead of hanging it, and a wait that gives up says on standard
// error where it waited and for how long, whatever its caller does with the answer.

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "base/thread.h"

namespace support {

// The longest any wait of the toolbox gives up after.
inline constexpr std::chrono::milliseconds kReaper = std::chrono::seconds(30);

// Checks `done` every `every` until it holds; false once `limit` has passed without it.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kReaper,
                std::chrono::milliseconds every = std::chrono::milliseconds(2),
                std::source_location where = std::source_location::current());

// The same, for a caller that names what it waits for: the error is "gave up after {limit}
// waiting for {what}" (`gave_up`).
base::Result<void> wait_until(std::string_view what, const std::function<bool()>& done,
                              std::chrono::milliseconds limit = kReaper,
                              std::chrono::milliseconds every = std::chrono::milliseconds(2));
base::Error gave_up(std::string_view what, std::chrono::milliseconds limit);

// The line a wait at `where` that gave up after `limit` prints: "gave up after 10 s waiting at
// engine/engine_input_test.cpp:162".
void report_give_up(std::chrono::milliseconds limit, const std::source_location& where);

// A wait for a result that never came: the line above, then the test program ends, since what was
// to make the result may still use what the test lent it.
[[noreturn]] void abandon(std::chrono::milliseconds limit, const std::source_location& where);

// A result that another thread, or a task on the runtime (support/task.h), is making. Like a
// std::future, but every wait for it has a limit and names its caller's place; one still coming
// when the Pending goes is waited for (at most kReaper, naming where it was started), as what
// makes it may hold references into the test's frame.
template <class T>
class Pending {
  public:
    Pending(std::future<T> future, std::source_location started)
        : future_(std::move(future)), started_(started) {}
    Pending(Pending&&) noexcept = default;
    Pending& operator=(Pending&&) = delete;
    ~Pending() {
        if (future_.valid() && !ready()) wait_or_abandon(kReaper, started_);
    }

    // Whether the result is there, without waiting.
    bool ready() const {
        return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // The result (or what its maker threw), waiting at most `limit` for it (see `abandon`).
    T get(std::chrono::milliseconds limit = kReaper,
          std::source_location where = std::source_location::current()) {
        wait_or_abandon(limit, where);
        return future_.get();
    }

  private:
    void wait_or_abandon(std::chrono::milliseconds limit, const std::source_location& where) {
        if (future_.wait_for(limit) != std::future_status::ready) abandon(limit, where);
    }
    std::future<T> future_;
    std::source_location started_;
};

// Runs `fn` on a plain thread of its own; its result (or what it threw) arrives in the Pending.
template <class F>
Pending<std::invoke_result_t<F&>> on_thread(
    F fn, std::source_location where = std::source_location::current()) {
    using T = std::invoke_result_t<F&>;
    auto out = std::make_shared<std::promise<T>>();
    Pending<T> pending(out->get_future(), where);
    auto body = std::make_shared<F>(std::move(fn));
    base::spawn_detached({.name = "test-thread"}, [out, body] {
        try {
            if constexpr (std::is_void_v<T>) {
                (*body)();
                out->set_value();
            } else {
                out->set_value((*body)());
            }
        } catch (...) {
            out->set_exception(std::current_exception());
        }
    });
    return pending;
}

}  // namespace support
