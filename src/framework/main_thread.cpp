#include "framework/main_thread.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/immortal.h"
#include "base/io.h"
#include "framework/detail.h"

namespace framework {
namespace {

// Main thread only: the panic that ended the main loop.
std::exception_ptr& main_panic() {
    static base::Immortal<std::exception_ptr> slot;
    return slot.get();
}

// Orders a posted job after what its poster did before, in a way ThreadSanitizer sees too: it
// cannot see GLib's own locks, which already order the hand-over.
std::atomic<unsigned> g_posts{0};

// Jobs queued at PRIORITY_SHELL or after it that have not run yet.
std::atomic<int> g_shell_waiting{0};

struct Posted {
    std::function<void()> fn;
    bool counted = false;  // in g_shell_waiting until it runs or goes unrun
};

void uncount(Posted& posted) {
    if (std::exchange(posted.counted, false)) g_shell_waiting.fetch_sub(1);
}

gboolean run_posted(gpointer data) noexcept {
    (void)g_posts.load(std::memory_order_acquire);
    auto* posted = static_cast<Posted*>(data);
    uncount(*posted);
    guard_main(posted->fn);
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) noexcept {
    auto* posted = static_cast<Posted*>(data);
    uncount(*posted);
    delete posted;
}

// One call's job; whoever takes `fn` first runs it.
struct Call {
    std::mutex mutex;
    std::function<void()> fn;  // guarded by mutex; empty once taken

    std::function<void()> take() {
        std::lock_guard lock(mutex);
        return std::exchange(fn, nullptr);
    }
};

// The calls posted and not yet taken, oldest first. Taken alone.
struct Calls {
    std::mutex mutex;
    std::deque<std::shared_ptr<Call>> queued;  // guarded by mutex
};

Calls& calls() {
    static base::Immortal<Calls> CALLS;
    return CALLS.get();
}

// Runs the job when nobody has; its captures go with it, here.
void run_taken(Call& call) {
    if (std::function<void()> fn = call.take()) guard_main(fn);
}

// A call still queued after this long runs at the default priority. Everything the main loop
// does before PRIORITY_SHELL (frame ticks, the engine's paints and replies, GDK's events) can keep
// it busy for seconds in a row on a slow machine, as right after a change of the window's scale;
// promoted, a call waits for one such callback, not for all of them.
constexpr guint PROMOTE_AFTER_MS = 500;

// Runs the calls queued up to `call`, oldest first, unless it has left the queue (it ran).
gboolean promote(gpointer data) noexcept {
    (void)g_posts.load(std::memory_order_acquire);
    const std::shared_ptr<Call>& call = *static_cast<std::shared_ptr<Call>*>(data);
    for (;;) {
        std::shared_ptr<Call> next;
        {
            Calls& list = calls();
            std::lock_guard lock(list.mutex);
            if (std::find(list.queued.begin(), list.queued.end(), call) == list.queued.end()) break;
            next = std::move(list.queued.front());
            list.queued.pop_front();
        }
        run_taken(*next);
        if (next == call) break;
    }
    return G_SOURCE_REMOVE;
}

void delete_promotion(gpointer data) noexcept {
    delete static_cast<std::shared_ptr<Call>*>(data);
}

}  // namespace

void post_main(std::function<void()> fn, int priority) {
    auto* posted = new Posted{std::move(fn), priority >= PRIORITY_SHELL};
    if (posted->counted) g_shell_waiting.fetch_add(1);
    // The source too is made before the release: the main thread frees it once the job ran.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, priority);
    g_source_set_callback(source, run_posted, posted, delete_posted);
    g_posts.fetch_add(1, std::memory_order_release);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

bool shell_jobs_waiting() {
    return g_shell_waiting.load() > 0;
}

void guard_main(const std::function<void()>& fn) noexcept {
    try {
        fn();
    } catch (const base::Panic&) {
        // The hook has reported it; the loop ends and `App::run` rethrows it.
        if (!main_panic()) main_panic() = std::current_exception();
        gtk_main_quit();
    }
}

void serve_main_calls() {
    if (!base::is_main_thread()) base::panic("serve_main_calls used off the main thread");
    for (;;) {
        std::shared_ptr<Call> call;
        {
            Calls& list = calls();
            std::lock_guard lock(list.mutex);
            if (list.queued.empty()) return;
            call = std::move(list.queued.front());
            list.queued.pop_front();
        }
        run_taken(*call);
    }
}

void detail::post_call(std::function<void()> job) {
    auto call = std::make_shared<Call>();
    call->fn = std::move(job);
    {
        Calls& list = calls();
        std::lock_guard lock(list.mutex);
        list.queued.push_back(call);
    }
    post_main([call] {
        {
            Calls& list = calls();
            std::lock_guard lock(list.mutex);
            std::erase(list.queued, call);
        }
        run_taken(*call);
    });
    GSource* promotion = g_timeout_source_new(PROMOTE_AFTER_MS);
    g_source_set_priority(promotion, G_PRIORITY_DEFAULT);
    g_source_set_callback(promotion, promote, new std::shared_ptr<Call>(call), delete_promotion);
    g_posts.fetch_add(1, std::memory_order_release);
    g_source_attach(promotion, g_main_context_default());
    g_source_unref(promotion);
}

std::exception_ptr detail::take_main_panic() {
    return std::exchange(main_panic(), nullptr);
}

void detail::log_main_timeout(std::string_view what, std::chrono::milliseconds timeout) noexcept {
    base::log_line("mirn: ", what, " ", MAIN_TIMED_OUT, " (", std::to_string(timeout.count()),
                   " ms)");
}

std::string detail::main_panic_text(std::string_view what) {
    return std::string(what) + " panicked on the main thread";
}

}  // namespace framework
