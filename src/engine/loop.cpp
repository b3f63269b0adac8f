/*
 * Runs a GLib main context on its own thread and feeds it tasks through a mutex-guarded queue.
 * `post` appends a task and, unless one is already pending, attaches an idle source whose `drain`
 * takes the whole queue and runs it unlocked. `stop` queues a final task that quits the loop,
 * refuses later posts and joins the thread, so tasks accepted earlier still run.
 */
#include "engine/loop.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <cerrno>
#include <system_error>

#include "engine/log.h"

namespace engine {
namespace {

thread_local bool t_engine_thread = false;

constexpr std::size_t kAltStackSize = std::size_t{64} * 1024;

// The thread's own alternate signal stack, so the program's crash handlers run on a stack
// overflow here too. A copy of base/thread.cpp's: the engine layer stands in for a platform
// library and links nothing of the program's, base included.
class AltStack {
  public:
    AltStack() {
        void* mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) return;
        stack_t ss{};
        ss.ss_sp = mem;
        ss.ss_size = kAltStackSize;
        // An alternate signal stack belongs to the calling thread, so the object must be created
        // and destroyed on the thread it serves, as a local of `run` is. On failure `mem_` stays
        // null and the destructor does nothing.
        if (sigaltstack(&ss, nullptr) != 0) {
            munmap(mem, kAltStackSize);
            return;
        }
        mem_ = mem;
    }
    ~AltStack() {
        if (!mem_) return;
        stack_t ss{};
        // Disabled before the unmap, so the kernel never holds a stack address that is gone.
        ss.ss_flags = SS_DISABLE;
        sigaltstack(&ss, nullptr);
        munmap(mem_, kAltStackSize);
    }
    AltStack(const AltStack&) = delete;
    AltStack& operator=(const AltStack&) = delete;

  private:
    void* mem_ = nullptr;
};

}  // namespace

bool on_engine_thread() {
    return t_engine_thread;
}

Loop::Loop(std::string name)
    : name_(std::move(name)),
      context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)) {}

Loop::~Loop() {
    stop();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

bool Loop::start() {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        log("could not start the ", name_, " thread: ", e.what());
        return false;
    }
    return true;
}

void Loop::run() noexcept {
    AltStack alt_stack;
    t_engine_thread = true;
    // Linux limits a thread name to 15 characters plus the terminator and rejects longer ones.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    id_.store(std::this_thread::get_id());
    // GLib asynchronous calls started on this thread now deliver their callbacks to this context.
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
}

void Loop::post(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        return;  // `task` and what it holds are dropped outside the lock
    }
    enqueue_locked(std::move(task));
}

void Loop::enqueue_locked(std::function<void()> task) {
    tasks_.push_back(std::move(task));
    if (scheduled_) return;
    scheduled_ = true;
    GSource* source = g_idle_source_new();
    // Idle sources default to a lower priority; this puts tasks level with ordinary sources.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &Loop::drain, this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
}

gboolean Loop::drain(gpointer data) noexcept {
    auto* self = static_cast<Loop*>(data);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(self->mutex_);
        batch.swap(self->tasks_);
        // Cleared together with the swap, so a task that posts another attaches a new source and
        // that one runs in a later batch. Running unlocked lets tasks call `post` without
        // deadlock.
        self->scheduled_ = false;
    }
    for (auto& task : batch) task();
    return G_SOURCE_REMOVE;
}

bool Loop::on_thread() const {
    return id_.load() == std::this_thread::get_id();
}

void Loop::stop() {
    if (!thread_.joinable()) return;
    if (on_thread()) {
        log("the ", name_, " thread cannot stop itself");
        return;
    }
    {
        // The quit task is the last one: nothing posted after it is queued.
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            enqueue_locked([this] { g_main_loop_quit(loop_); });
            // Set after queuing the quit task under the same lock, so no post can slip in behind
            // it.
            stopping_ = true;
        }
    }
    thread_.join();
    id_.store(std::thread::id());
    // Declared before the lock, so leftover tasks are destroyed after the mutex is released; their
    // destructors may call `post`.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(tasks_);
}

}  // namespace engine
