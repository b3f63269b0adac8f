#pragma once

// The desktop-app framework: builder, run loop, app handle, managed state and run events.
//
// `Builder::build` initialises GTK; `App::run` runs the setup callback once on the main thread,
// delivers Ready, then runs the GTK main loop until the process exits. The process only ever
// ends through `exit()` after the Exit run event, so exit hooks run; a panic on the main thread
// ends the loop and leaves `run` as that panic. Every exit, a restart's too, takes one path on the
// main thread: ExitRequested (which may hold it), then Exit, then `exit()`.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/result.h"
#include "framework/context.h"
#include "framework/invoke.h"
#include "framework/main_thread.h"
#include "framework/window.h"

namespace framework {

struct AppInner;
namespace detail {
struct Access;
}

class RunEvent {
  public:
    enum class Kind { Ready, ExitRequested, Exit, WindowEvent };

    Kind kind() const { return kind_; }
    // ExitRequested: the code `AppHandle::exit` asked for; none when the last window closed.
    std::optional<int> exit_code() const { return code_; }
    // ExitRequested only: keeps the process running; a later exit request raises it again.
    void prevent_exit() const;
    // WindowEvent only.
    const std::string& label() const { return label_; }
    const framework::WindowEvent* window_event() const { return event_; }

    static RunEvent ready() { return RunEvent(Kind::Ready); }
    static RunEvent exit_requested(std::optional<int> code, std::shared_ptr<bool> prevented);
    static RunEvent exit() { return RunEvent(Kind::Exit); }
    static RunEvent window(std::string label, const framework::WindowEvent* event);

  private:
    explicit RunEvent(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<int> code_;
    std::shared_ptr<bool> prevented_;
    std::string label_;
    const framework::WindowEvent* event_ = nullptr;
};

class AppHandle {
  public:
    const Context& context() const;

    // Managed state, one value per type. `manage` keeps the first value registered for a type and
    // returns false for a later one.
    template <class T>
    bool manage(std::shared_ptr<T> value) const {
        return insert_state(typeid(T), std::move(value));
    }
    // The managed T. None registered is fatal (`base::fatal`): the program ends, from any thread.
    template <class T>
    std::shared_ptr<T> state(
        std::source_location location = std::source_location::current()) const {
        auto found = try_state<T>();
        if (!found) missing_state(typeid(T).name(), location);
        return found;
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        return std::static_pointer_cast<T>(find_state(typeid(T)));
    }

    // A detached task on the async runtime.
    void spawn(asio::awaitable<void> task) const;
    // A detached job on the runtime's blocking pool.
    void spawn_blocking(std::function<void()> job) const;

    // Requests the exit with `code`: raises ExitRequested (which may hold it), then Exit, then
    // ends the process. Returns at once; from the main thread the request runs on the next turn.
    void exit(int code) const;
    // Requests an exit with code 0 like `exit`, after which `program_path()` starts again with
    // the same arguments and the current environment plus `extra_env`. The successor starts only
    // once this process has ended (exit hooks included); while the exit is held, the restart
    // waits for the exit that goes through. Returns at once, from any thread: the caller then ends
    // its work and lets go of its locks, which the exit path may need. When the successor cannot
    // be executed, "mirn: restart failed: cannot execute ..." goes to standard error.
    void restart(std::vector<std::pair<std::string, std::string>> extra_env = {}) const;
    // What a restart starts, fixed when the app was built: the file APPIMAGE names, when it names
    // one, else the running executable's resolved path; empty when unknown.
    const std::filesystem::path& program_path() const;

    // The per-user application data directory (the same path every run of the user); callers
    // create it.
    base::Result<std::filesystem::path> app_data_dir() const;

    std::optional<Window> get_window(std::string_view label) const;

  private:
    friend struct detail::Access;
    explicit AppHandle(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}
    bool insert_state(std::type_index type, std::shared_ptr<void> value) const;
    std::shared_ptr<void> find_state(std::type_index type) const;
    [[noreturn]] static void missing_state(const char* type, std::source_location location);
    std::shared_ptr<AppInner> inner_;
};

using SetupFn = std::function<base::Result<void>(const AppHandle&)>;
using RunEventFn = std::function<void(const AppHandle&, const RunEvent&)>;

class App {
  public:
    AppHandle handle() const;
    // Runs setup, then the event loop. Never returns normally.
    [[noreturn]] void run(RunEventFn on_event);

  private:
    friend struct detail::Access;
    explicit App(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<AppInner> inner_;
};

class Builder {
  public:
    Builder();
    Builder& plugin_updater(UpdaterSettings settings);
    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        states_.emplace_back(typeid(T), std::move(value));
        return *this;
    }
    Builder& invoke_handler(InvokeHandler handler);
    Builder& setup(SetupFn setup);
    // Fails when GTK cannot start (no display).
    base::Result<App> build(Context context);

  private:
    std::optional<UpdaterSettings> updater_;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
    InvokeHandler invoke_handler_;
    SetupFn setup_;
};

// The updater plug-in's settings, once registered.
struct UpdaterPlugin {
    UpdaterSettings settings;
};

}  // namespace framework
