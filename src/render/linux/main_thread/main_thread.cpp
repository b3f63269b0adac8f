/*
 * Remembers which thread drives GTK and answers whether the caller is on it.
 */
#include "render/linux/main_thread/main_thread.h"

#include <glib.h>

#include <thread>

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

}  // namespace

void record_main_thread() {
    if (g_recorded.load(std::memory_order_acquire)) return;
    if (!base::is_main_thread() && !owns_default_context()) return;
    // Two threads can both pass the first check, so the flag is tested again under the mutex.
    std::lock_guard lock(g_record_mutex);
    if (g_recorded.load(std::memory_order_relaxed)) return;
    g_main_thread = std::this_thread::get_id();
    g_recorded.store(true, std::memory_order_release);
}

bool on_gtk_thread() {
    // The flag must be read first: its acquire load makes the thread id written before the release
    // store visible here.
    if (g_recorded.load(std::memory_order_acquire) && g_main_thread == std::this_thread::get_id()) {
        return true;
    }
    return owns_default_context();
}

}  // namespace render::linux
