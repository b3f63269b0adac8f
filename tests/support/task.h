#pragma once

// Tasks on the async runtime, run from a test's thread with a limit: `start` gives the task's
// result as a support::Pending (support/wait.h), `on_runtime` waits for it.

#include <asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <source_location>
#include <type_traits>
#include <utility>

#include "runtime/runtime.h"
#include "support/wait.h"

namespace support {

namespace detail {

template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out->set_value();
        } else {
            out->set_value(co_await std::move(task));
        }
    } catch (...) {
        out->set_exception(std::current_exception());
    }
}

}  // namespace detail

// Spawns `task` on the runtime; its result (or what it threw) arrives in the Pending.
template <class T>
Pending<T> start(asio::awaitable<T> task,
                 std::source_location where = std::source_location::current()) {
    auto out = std::make_shared<std::promise<T>>();
    Pending<T> pending(out->get_future(), where);
    runtime::spawn(detail::deliver(std::move(task), out));
    return pending;
}

// Runs `task` on the runtime and returns its result, waiting at most `limit` (a task that does
// not end by then ends the test program after saying where it waited: see support::abandon).
template <class T>
T on_runtime(asio::awaitable<T> task, std::chrono::milliseconds limit = kReaper,
             std::source_location where = std::source_location::current()) {
    return start(std::move(task), where).get(limit, where);
}

}  // namespace support
