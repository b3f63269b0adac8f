#pragma once

// The one way the program starts threads: the thread gets its name (for the kernel, capped at 15
// bytes, and in full for the panic hook), an alternate signal stack for the crash handlers, and a
// boundary that ends the thread, not the process, when a panic leaves its body.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace base {

struct ThreadOptions {
    std::optional<std::string> name;  // none: an unnamed thread
    std::size_t stack_size = 0;       // 0: the default stack
};

class Thread {
  public:
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // A thread neither joined nor detached is detached.
    ~Thread();

    // Waits for the thread; false when its body ended with a panic.
    bool join();
    void detach();

    struct State;  // shared between the handle and the running thread

  private:
    friend Result<Thread> spawn_thread(ThreadOptions, std::function<void()>);
    Thread(pthread_t handle, std::shared_ptr<State> state);
    pthread_t handle_{};
    std::shared_ptr<State> state_;
    bool joinable_ = false;
};

// Starts a thread running `body`; the error text is the system's when the thread cannot start.
Result<Thread> spawn_thread(ThreadOptions options, std::function<void()> body);

// Starts a detached thread; a thread that cannot start ends the process (`base::fatal`).
void spawn_detached(ThreadOptions options, std::function<void()> body);

// Gives the calling thread (the main thread, once at start) an alternate signal stack for the rest
// of the process, so that the crash handlers also record a stack overflow there. Threads started
// here get their own.
void install_alt_stack();

// The kernel's thread name for `name`: at most 15 bytes, cut at a UTF-8 boundary.
std::string kernel_thread_name(const std::string& name);

}  // namespace base
