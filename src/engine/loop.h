#pragma once

// One engine thread: a GLib main context run by a thread of its own, and a FIFO of tasks posted
// from any thread. A task never runs inside `post`, even on the loop's own thread.

#include <glib.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace engine {

// True on the threads of every Loop.
bool on_engine_thread();

class Loop {
  public:
    // The context exists at once; sources may be attached to it before `start`.
    explicit Loop(std::string name);
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    // Stops the thread if it still runs.
    ~Loop();

    GMainContext* context() const { return context_; }
    // Starts the thread; false (with the system's error logged) when it cannot start.
    bool start();
    // Runs `task` on the thread after every task posted before it. Dropped once stopping.
    void post(std::function<void()> task);
    bool on_thread() const;
    // Runs the tasks posted so far, ends the thread and joins it; later tasks are dropped. Not on
    // the loop's own thread.
    void stop();

  private:
    static gboolean drain(gpointer self) noexcept;
    void run() noexcept;
    // Queues `task` and makes sure a drain is scheduled; `mutex_` held.
    void enqueue_locked(std::function<void()> task);

    const std::string name_;
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;               // started and joined by the owner's thread only
    std::atomic<std::thread::id> id_;  // the running thread's id; none before and after

    // Guards the fields below.
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool scheduled_ = false;  // an idle source that drains `tasks_` is attached
    bool stopping_ = false;
};

}  // namespace engine
