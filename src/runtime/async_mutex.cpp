#include "runtime/async_mutex.h"

#include "base/panic.h"

namespace runtime {

AsyncMutex::Channel& AsyncMutex::channel() {
    std::call_once(made_, [this] { channel_.emplace(runtime::executor(), 1); });
    return *channel_;
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    co_await channel().async_send(asio::use_awaitable);
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    // Taking the token out moves the first waiting sender's token in and resumes that waiter.
    if (!channel().try_receive([](auto&&...) {}))
        base::panic("an async mutex was unlocked while not held");
}

}  // namespace runtime
