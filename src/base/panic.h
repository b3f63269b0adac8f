#pragma once

// Panics: the program's own report of a state it cannot handle.
//
// `panic` runs the process-wide panic hook at the raise point (so the hook sees the raising
// thread and location), then throws `Panic`. `Panic` deliberately does not derive from
// std::exception: only thread and task boundaries catch it, where the thread or task ends and the
// process goes on. A panic that reaches `main` ends the process with status 101.

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace base {

// What the hook is told about one panic.
struct PanicInfo {
    // The panic message; empty `has_text` means the payload was not text (a foreign exception
    // reported by the terminate handler).
    std::string_view message;
    bool has_text = true;
    std::source_location location;
    std::string_view thread;  // "main", the spawned thread's name, or "unnamed"
};

class Panic final {
  public:
    Panic(std::string message, std::source_location location)
        : message_(std::move(message)), location_(location) {}
    const std::string& message() const { return message_; }
    const std::source_location& location() const { return location_; }

  private:
    std::string message_;
    std::source_location location_;
};

using PanicHook = std::function<void(const PanicInfo&)>;

[[noreturn]] void panic(std::string message,
                        std::source_location location = std::source_location::current());

// Replaces the installed hook with `wrap(previous)` in one step (`previous` is the default hook
// when none was set), so no panic meanwhile sees the default hook. The wrapper usually calls
// `previous` after its own work.
void wrap_panic_hook(const std::function<PanicHook(PanicHook previous)>& wrap);
// Installs `hook` and returns the one it replaced (the default hook when none was set).
PanicHook set_panic_hook(PanicHook hook);

// Ends the process for a state the design calls fatal (a thread that must exist cannot start,
// state used before it is registered): runs the panic hook with `message`, then exits with status
// 101 through `exit`, so exit hooks run. From any thread; a second caller waits for the first.
[[noreturn]] void fatal(std::string message,
                        std::source_location location = std::source_location::current());

// `path` relative to the source tree when it lies inside it (panic locations are printed so).
std::string_view source_relative(std::string_view path);

// The standard hook: "thread '{name}' panicked at {file}:{line}:{column}:" and the message on
// standard error.
void default_panic_hook(const PanicInfo& info);

// Runs the installed hook for a panic raised elsewhere (used by the terminate handler).
void report_panic(const PanicInfo& info);

// Installs the terminate handler that reports an uncaught exception through the panic hook and
// aborts. Called first in `main`, before any other thread exists.
void install_terminate_handler();

// Marks the calling thread as the main thread; called once at the top of `main`.
void mark_main_thread();
bool is_main_thread();

// The calling thread's name as the panic hook reports it.
std::string_view current_thread_name();
// Sets the name `current_thread_name` reports for the calling thread (used by the thread helper).
void set_current_thread_name(std::string name);

}  // namespace base
