/*
 * Runs a function on the main thread and hands its result to the calling thread, which blocks
 * until then or until the timeout.
 */
#pragma once

#include <condition_variable>

#include "base/panic.h"

namespace framework {

template <class T>
base::Result<T> call_main(std::function<base::Result<T>()> fn, std::chrono::milliseconds timeout) {
    // Posting from the main thread would make it wait for itself.
    if (base::is_main_thread()) return fn();
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<base::Result<T>> result;
    };
    // The posted job co-owns this state, so a job that runs after the caller timed out still
    // writes to live memory.
    auto shared = std::make_shared<Shared>();
    post_main([shared, fn = std::move(fn)] {
        auto result = fn();
        std::lock_guard lock(shared->mutex);
        shared->result.emplace(std::move(result));
        shared->cv.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    if (!shared->cv.wait_for(lock, timeout, [&] { return shared->result.has_value(); })) {
        return base::err("timed out waiting for the main thread");
    }
    return std::move(*shared->result);
}

}  // namespace framework
