#include "base/memory.h"

#include <malloc.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/immortal.h"
#include "base/io.h"
#include "base/thread.h"

namespace base {
namespace {

struct Trimmer {
    std::mutex mutex;
    std::condition_variable wanted;
    bool pending = false;    // guarded by mutex
    bool started = false;    // guarded by mutex
    std::uint64_t done = 0;  // guarded by mutex
};

Trimmer& trimmer() {
    static Immortal<Trimmer> t;
    return *t;
}

void serve(Trimmer& t) {
    for (;;) {
        {
            std::unique_lock lock(t.mutex);
            t.wanted.wait(lock, [&] { return t.pending; });
            t.pending = false;
        }
        // Every arena's free pages, not only the top of the main heap.
        malloc_trim(0);
        std::lock_guard lock(t.mutex);
        ++t.done;
    }
}

}  // namespace

void bound_heap_arenas() {
    if (std::getenv("MALLOC_ARENA_MAX")) return;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables && std::strstr(tunables, "glibc.malloc.arena_max")) return;
    mallopt(M_ARENA_MAX, HEAP_ARENAS);
}

void give_back_freed_memory() {
    Trimmer& t = trimmer();
    std::unique_lock lock(t.mutex);
    t.pending = true;
    if (t.started) {
        t.wanted.notify_one();
        return;
    }
    t.started = true;
    lock.unlock();
    auto thread = spawn_thread({.name = "mirn-trim"}, [&t] { serve(t); });
    if (!thread) {
        // The memory stays with the allocator, as it did before; the next request tries again.
        log_line("mirn: could not start the heap trim thread: ", thread.error());
        std::lock_guard again(t.mutex);
        t.started = false;
        return;
    }
    thread->detach();
}

std::uint64_t memory_trims_done() {
    Trimmer& t = trimmer();
    std::lock_guard lock(t.mutex);
    return t.done;
}

}  // namespace base
