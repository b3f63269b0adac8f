#pragma once

// A mutex for tasks: waiting for it suspends the task instead of blocking its worker, so it may be
// held across awaits (network calls, sleeps). Waiters are served in arrival order; a waiter whose
// await is cancelled leaves the queue without taking the lock.
//
//   auto guard = co_await mutex.lock();

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <utility>

#include "runtime/runtime.h"

namespace runtime {

class AsyncMutex {
  public:
    class [[nodiscard]] Guard {
      public:
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (mutex_)
                mutex_->unlock();
        }

      private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_;
    };

    // Binds to the runtime's executor: declare long-lived mutexes as function-local statics so
    // the runtime does not start during static initialisation.
    explicit AsyncMutex(asio::any_io_executor executor = runtime::executor());
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<Guard> lock();

  private:
    void unlock();

    // Holding the lock is having a token in the one-slot buffer; later senders wait in order.
    // (A `void(asio::error_code)` payload matches two channel_traits specialisations in Asio 1.22.)
    asio::experimental::concurrent_channel<void()> token_;
};

}  // namespace runtime
