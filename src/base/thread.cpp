#include "base/thread.h"

#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <utility>

namespace base {

struct Thread::State {
    std::optional<std::string> name;
    std::function<void()> body;
    std::atomic<bool> panicked{false};
};

namespace {

constexpr std::size_t kAltStackSize = std::size_t{64} * 1024;

// Each thread gets an alternate signal stack so a crash handler can run on stack overflow. The
// engine layer keeps a copy for its own threads (engine/loop.cpp): it is a shared library that
// stands in for a platform's and links nothing of the program's.
class AltStack {
  public:
    AltStack() {
        void* mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) return;
        stack_t ss{};
        ss.ss_sp = mem;
        ss.ss_size = kAltStackSize;
        if (sigaltstack(&ss, nullptr) != 0) {
            munmap(mem, kAltStackSize);
            return;
        }
        mem_ = mem;
    }
    ~AltStack() {
        if (!mem_) return;
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        sigaltstack(&ss, nullptr);
        munmap(mem_, kAltStackSize);
    }
    AltStack(const AltStack&) = delete;
    AltStack& operator=(const AltStack&) = delete;

  private:
    void* mem_ = nullptr;
};

void* thread_main(void* arg) {
    // Takes over the reference handed to pthread_create.
    std::shared_ptr<Thread::State> state(
        std::move(*static_cast<std::shared_ptr<Thread::State>*>(arg)));
    delete static_cast<std::shared_ptr<Thread::State>*>(arg);
    if (state->name) {
        set_current_thread_name(*state->name);
        pthread_setname_np(pthread_self(), kernel_thread_name(*state->name).c_str());
    } else {
        // Linux threads inherit their creator's name; an unnamed thread must not pose as it.
        pthread_setname_np(pthread_self(), "");
    }
    AltStack alt_stack;
    try {
        auto body = std::move(state->body);
        body();
    } catch (const Panic&) {
        // The hook reported it where it was raised; the thread ends, the process goes on.
        state->panicked = true;
    }
    return nullptr;
}

}  // namespace

void install_alt_stack() {
    static AltStack* main_stack = new AltStack;  // never freed: the thread's signals need it
    (void)main_stack;
}

std::string kernel_thread_name(const std::string& name) {
    if (name.size() <= 15) return name;
    std::size_t cut = 15;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

Thread::Thread(pthread_t handle, std::shared_ptr<State> state)
    : handle_(handle), state_(std::move(state)), joinable_(true) {}

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_),
      state_(std::move(other.state_)),
      joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (joinable_) pthread_detach(handle_);
        handle_ = other.handle_;
        state_ = std::move(other.state_);
        joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
}

Thread::~Thread() {
    if (joinable_) pthread_detach(handle_);
}

bool Thread::join() {
    if (!joinable_) panic("join of a thread that is not joinable");
    joinable_ = false;
    pthread_join(handle_, nullptr);
    return !state_->panicked.load();
}

void Thread::detach() {
    if (!joinable_) return;
    joinable_ = false;
    pthread_detach(handle_);
}

Result<Thread> spawn_thread(ThreadOptions options, std::function<void()> body) {
    auto state = std::make_shared<Thread::State>();
    state->name = std::move(options.name);
    state->body = std::move(body);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (options.stack_size != 0) {
        int rc = pthread_attr_setstacksize(&attr, options.stack_size);
        if (rc != 0) {
            pthread_attr_destroy(&attr);
            return err(std::strerror(rc));
        }
    }
    auto* arg = new std::shared_ptr<Thread::State>(state);
    pthread_t handle;
    int rc = pthread_create(&handle, &attr, thread_main, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        return err(std::strerror(rc));
    }
    return Thread(handle, std::move(state));
}

void spawn_detached(ThreadOptions options, std::function<void()> body) {
    std::string label = options.name.value_or("unnamed");
    auto thread = spawn_thread(std::move(options), std::move(body));
    if (!thread) fatal("failed to spawn thread " + label + ": " + thread.error());
    thread->detach();
}

}  // namespace base
