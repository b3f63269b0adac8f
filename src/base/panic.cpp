/*
 * Reports states the program cannot handle through one process-wide hook. What follows the hook
 * differs: `panic` throws, `fatal` exits with status 101 and the terminate handler aborts. They
 * share run_hook, which takes the current hook from a mutex-guarded store and aborts when that
 * hook panics or throws. Thread-local state holds the thread's name and whether it is inside the
 * hook, which is how re-entry is recognized.
 */
#include "base/panic.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "base/immortal.h"
#include "base/io.h"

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

thread_local bool t_in_hook = false;  // the running thread is inside the hook
thread_local bool t_is_main = false;
thread_local std::string t_name;

void run_hook(const PanicInfo& info) {
    if (t_in_hook) {
        // A panic inside the hook itself: nothing sensible is left to do.
        log_line("panic while running the panic hook; aborting");
        std::abort();
    }
    // The shared pointer keeps this hook alive if another thread replaces it meanwhile. The lock
    // ends before the call, so a slow hook holds up nobody and may itself install another one.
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
        log_line("the panic hook threw; aborting");
        std::abort();
    }
    t_in_hook = false;
}

std::atomic<bool> g_terminating{false};
std::atomic<bool> g_fatal{false};

[[noreturn]] void on_terminate() noexcept {
    // Only the first thread to get here reports; a later one goes straight to abort.
    if (!g_terminating.exchange(true)) {
        std::string text;
        bool has_text = false;
        if (auto current = std::current_exception()) {
            try {
                // Rethrowing is how the exception's type is found. A type that is neither Panic
                // nor std::exception leaves has_text false.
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
    // `info` only views `message`, so the string may be moved into the exception only after the
    // hook has returned.
    PanicInfo info{message, true, location, current_thread_name()};
    run_hook(info);
    throw Panic(std::move(message), location);
}

void wrap_panic_hook(const std::function<PanicHook(PanicHook previous)>& wrap) {
    std::lock_guard lock(hooks().mutex);
    // `wrap` runs with the mutex held, so it must not panic or install a hook itself: both lock
    // the same non-recursive mutex.
    PanicHook previous = hooks().hook ? *hooks().hook : PanicHook(default_panic_hook);
    hooks().hook = std::make_shared<const PanicHook>(wrap(std::move(previous)));
}

PanicHook set_panic_hook(PanicHook hook) {
    auto stored = std::make_shared<const PanicHook>(std::move(hook));
    std::lock_guard lock(hooks().mutex);
    auto previous = std::exchange(hooks().hook, std::move(stored));
    return previous ? *previous : PanicHook(default_panic_hook);
}

void fatal(std::string message, std::source_location location) {
    if (g_fatal.exchange(true)) {
        // Another thread is already ending the process.
        for (;;) pause();
    }
    PanicInfo info{message, true, location, current_thread_name()};
    // Inside the hook, run_hook would abort; skipping it keeps the exit status 101 and the exit
    // hooks.
    if (!t_in_hook) {
        try {
            run_hook(info);
        } catch (...) {
        }
    }
    std::exit(101);
}

std::string_view source_relative(std::string_view path) {
    // The trailing slash limits the match to whole directories: with a root of /w/app,
    // /w/app/a.cpp becomes a.cpp while /w/app2/a.cpp stays as it is.
    constexpr std::string_view root = MIRN_SOURCE_ROOT "/";
    if (path.starts_with(root)) path.remove_prefix(root.size());
    return path;
}

void default_panic_hook(const PanicInfo& info) {
    std::string line = "thread '";
    line += info.thread;
    line += "' panicked at ";
    line += source_relative(info.location.file_name());
    line += ':' + std::to_string(info.location.line()) + ':' +
            std::to_string(info.location.column()) + ":\n";
    line += info.has_text ? info.message : std::string_view("non-string panic payload");
    line += '\n';
    // One write, so lines from two panicking threads do not interleave.
    (void)write_all(STDERR_FILENO, line);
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

// The view may point into this thread's t_name, so it holds only until the name is set again or
// the thread ends.
std::string_view current_thread_name() {
    if (t_is_main) return "main";
    if (t_name.empty()) return "unnamed";
    return t_name;
}

void set_current_thread_name(std::string name) {
    t_name = std::move(name);
}

}  // namespace base
