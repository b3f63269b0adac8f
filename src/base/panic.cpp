#include "base/panic.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "base/immortal.h"

namespace base {
namespace {

struct HookStore {
    std::mutex mutex;
    std::shared_ptr<const PanicHook> hook;  // null: the default hook
};

HookStore& hooks() {
    static Immortal<HookStore> store;
    return store.get();
}

thread_local bool t_in_hook = false;
thread_local bool t_is_main = false;
thread_local std::string t_name;

void run_hook(const PanicInfo& info) {
    if (t_in_hook) {
        // A panic inside the hook itself: nothing sensible is left to do.
        std::fputs("panic while running the panic hook; aborting\n", stderr);
        std::abort();
    }
    std::shared_ptr<const PanicHook> hook;
    {
        std::lock_guard lock(hooks().mutex);
        hook = hooks().hook;
    }
    t_in_hook = true;
    try {
        if (hook) {
            (*hook)(info);
        } else {
            default_panic_hook(info);
        }
    } catch (...) {
        std::fputs("the panic hook threw; aborting\n", stderr);
        std::abort();
    }
    t_in_hook = false;
}

[[noreturn]] void on_terminate() noexcept {
    static bool entered = false;
    if (!entered) {
        entered = true;
        std::string text;
        bool has_text = false;
        if (auto current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const Panic& p) {
                text = p.message();
                has_text = true;
            } catch (const std::exception& e) {
                text = e.what();
                has_text = true;
            } catch (...) {
            }
        } else {
            text = "std::terminate called without an active exception";
            has_text = true;
        }
        if (!t_in_hook) {
            PanicInfo info{text, has_text, std::source_location::current(), current_thread_name()};
            try {
                run_hook(info);
            } catch (...) {
            }
        }
    }
    std::abort();
}

}  // namespace

void panic(std::string message, std::source_location location) {
    PanicInfo info{message, true, location, current_thread_name()};
    run_hook(info);
    throw Panic(std::move(message), location);
}

PanicHook take_panic_hook() {
    std::lock_guard lock(hooks().mutex);
    auto previous = std::move(hooks().hook);
    hooks().hook.reset();
    if (!previous) return default_panic_hook;
    return *previous;
}

void set_panic_hook(PanicHook hook) {
    auto stored = std::make_shared<const PanicHook>(std::move(hook));
    std::lock_guard lock(hooks().mutex);
    hooks().hook = std::move(stored);
}

void default_panic_hook(const PanicInfo& info) {
    std::string line = "thread '";
    line += info.thread;
    line += "' panicked at ";
    line += info.location.file_name();
    line += ':' + std::to_string(info.location.line()) + ':' +
            std::to_string(info.location.column()) + ":\n";
    line += info.has_text ? info.message : std::string_view("non-string panic payload");
    line += '\n';
    // One write, so lines from two panicking threads do not interleave.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void report_panic(const PanicInfo& info) {
    run_hook(info);
}

void install_terminate_handler() {
    std::set_terminate(on_terminate);
}

void mark_main_thread() {
    t_is_main = true;
}
bool is_main_thread() {
    return t_is_main;
}

std::string_view current_thread_name() {
    if (t_is_main) return "main";
    if (t_name.empty()) return "unnamed";
    return t_name;
}

void set_current_thread_name(std::string name) {
    t_name = std::move(name);
}

}  // namespace base
