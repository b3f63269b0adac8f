#include "runtime/async_mutex.h"

#include "base/panic.h"

namespace runtime {

AsyncMutex::AsyncMutex(asio::any_io_executor executor) : token_(std::move(executor), 1) {}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    co_await token_.async_send(asio::use_awaitable);
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    // Taking the token out moves the first waiting sender's token in and resumes that waiter.
    if (!token_.try_receive([](auto&&...) {}))
        base::panic("an async mutex was unlocked while not held");
}

}  // namespace runtime
