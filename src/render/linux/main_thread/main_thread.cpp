#include "render/linux/main_thread/main_thread.h"

#include <glib.h>

#include <deque>
#include <thread>

#include "base/immortal.h"
#include "base/panic.h"

namespace render::linux {

std::atomic<bool> DIRTY{false};

namespace {

// MAIN_THREAD: written once, under the mutex, before `g_recorded` is released.
std::mutex g_record_mutex;
std::thread::id g_main_thread;
std::atomic<bool> g_recorded{false};

bool owns_default_context() {
    return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

// One posted job; whoever takes `fn` first runs it.
struct Served {
    std::mutex mutex;
    std::function<void()> fn;  // guarded by mutex; empty once taken

    std::function<void()> take() {
        std::lock_guard lock(mutex);
        return std::exchange(fn, nullptr);
    }
};

// The jobs posted and not yet taken, oldest first. Taken alone.
struct Posted {
    std::mutex mutex;
    std::deque<std::shared_ptr<Served>> jobs;  // guarded by mutex
};

Posted& posted() {
    static base::Immortal<Posted> POSTED;
    return POSTED.get();
}

// Runs the job when nobody has; its captures go with it, here.
void run_taken(Served& job) {
    if (std::function<void()> fn = job.take()) framework::guard_main(fn);
}

}  // namespace

void detail::post_served(std::function<void()> fn) {
    auto job = std::make_shared<Served>();
    job->fn = std::move(fn);
    {
        Posted& list = posted();
        std::lock_guard lock(list.mutex);
        list.jobs.push_back(job);
    }
    framework::post_main([job] {
        {
            Posted& list = posted();
            std::lock_guard lock(list.mutex);
            std::erase(list.jobs, job);
        }
        run_taken(*job);
    });
}

void serve_posted() {
    if (!on_gtk_thread()) base::panic("serve_posted used off the main thread");
    for (;;) {
        std::shared_ptr<Served> job;
        {
            Posted& list = posted();
            std::lock_guard lock(list.mutex);
            if (list.jobs.empty()) return;
            job = std::move(list.jobs.front());
            list.jobs.pop_front();
        }
        run_taken(*job);
    }
}

void record_main_thread() {
    if (g_recorded.load(std::memory_order_acquire)) return;
    if (!base::is_main_thread() && !owns_default_context()) return;
    std::lock_guard lock(g_record_mutex);
    if (g_recorded.load(std::memory_order_relaxed)) return;
    g_main_thread = std::this_thread::get_id();
    g_recorded.store(true, std::memory_order_release);
}

bool on_gtk_thread() {
    if (g_recorded.load(std::memory_order_acquire) && g_main_thread == std::this_thread::get_id()) {
        return true;
    }
    return owns_default_context();
}

}  // namespace render::linux
