#pragma once

// A mutex for tasks: waiting for it suspends the task instead of blocking its worker, so it may be
// held across awaits (network calls, sleeps). Waiters are served in arrival order; a waiter whose
// await is cancelled leaves the queue without taking the lock.
//
//   auto guard = co_await mutex.lock();

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <mutex>
#include <optional>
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
            if (mutex_) mutex_->unlock();
        }

      private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<Guard> lock();

  private:
    // Holding the lock is having a token in the one-slot buffer; later senders wait in order.
    // (A `void(asio::error_code)` payload matches two channel_traits specialisations in Asio 1.22.)
    using Channel = asio::experimental::concurrent_channel<void()>;

    // Made on first use, so a mutex defined at namespace scope does not start the runtime during
    // static initialisation.
    Channel& channel();
    void unlock();

    std::once_flag made_;
    std::optional<Channel> channel_;
};

}  // namespace runtime
