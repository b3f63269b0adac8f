#include "engine/main_queue.h"

#include <glib.h>

#include <deque>
#include <mutex>

namespace engine {
namespace {

// Never destroyed: its idle source may still be attached to the default context at exit.
struct MainQueue {
    std::mutex mutex;  // guards the fields below
    std::deque<std::function<void()>> tasks;
    bool scheduled = false;  // an idle source that drains `tasks` is attached
};

MainQueue& queue() {
    static MainQueue* q = new MainQueue;
    return *q;
}

gboolean drain(gpointer) noexcept {
    MainQueue& q = queue();
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(q.mutex);
        batch.swap(q.tasks);
        q.scheduled = false;
    }
    for (auto& task : batch) task();
    return G_SOURCE_REMOVE;
}

}  // namespace

void post_main(std::function<void()> task) {
    MainQueue& q = queue();
    std::lock_guard lock(q.mutex);
    q.tasks.push_back(std::move(task));
    if (q.scheduled) return;
    q.scheduled = true;
    // Before GDK's redraw (priority 120): a paint copied here is delivered before the frame
    // that may show it is drawn.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &drain, nullptr, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

bool on_main_thread() {
    return g_main_context_is_owner(g_main_context_default());
}

}  // namespace engine
