// Ends the process the way the program's exit does while the runtime's workers are busy: tasks
// keep waiting for an async mutex that another holds, each wait cut short by a time-out (its
// cancelled await completes with the channel's error code, which becomes a message), until main
// stops the runtime and calls `exit`. Exits 0, unless the exit itself crashes; 3 when the tasks
// never got going.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "runtime/async_mutex.h"
#include "runtime/runtime.h"

namespace {

std::atomic<long> g_rounds{0};
// Never destroyed: the tasks use it up to the end.
runtime::AsyncMutex* const g_mutex = new runtime::AsyncMutex;

asio::awaitable<void> hold_for_ever() {
    auto guard = co_await g_mutex->lock();
    co_await runtime::sleep(std::chrono::hours(1));
}

asio::awaitable<void> give_up_for_ever() {
    for (;;) {
        (void)co_await runtime::with_timeout(g_mutex->lock(), std::chrono::microseconds(100));
        ++g_rounds;
    }
}

}  // namespace

int main() {
    runtime::spawn(hold_for_ever());
    for (int i = 0; i < 16; ++i) runtime::spawn(give_up_for_ever());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_rounds < 2000) {
        if (std::chrono::steady_clock::now() > deadline) return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    runtime::stop_for_exit();
    std::exit(0);
}
