#include "framework/main_thread.h"

#include <gtk/gtk.h>

#include <atomic>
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

}  // namespace

void post_main(std::function<void()> fn, int priority) {
    auto* posted = new Posted{std::move(fn), priority >= PRIORITY_SHELL};
    if (posted->counted) g_shell_waiting.fetch_add(1);
    g_posts.fetch_add(1, std::memory_order_release);
    g_idle_add_full(priority, run_posted, posted, delete_posted);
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

std::exception_ptr detail::take_main_panic() {
    return std::exchange(main_panic(), nullptr);
}

void detail::log_main_timeout(std::string_view what, std::chrono::milliseconds timeout) noexcept {
    base::log_line("mirn: ", what, " timed out waiting for the main thread (",
                   std::to_string(timeout.count()), " ms)");
}

std::string detail::main_panic_text(std::string_view what) {
    return std::string(what) + " panicked on the main thread";
}

}  // namespace framework
