#pragma once

// Framework internals shared by its translation units.
//
// Lock order: AppInner::windows_mutex, then AppInner::state_mutex; neither is held while a
// handler, a GTK call or a main-thread wait runs.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "base/result.h"
#include "framework/app.h"

namespace framework {

struct AppInner {
    explicit AppInner(Context ctx) : context(std::move(ctx)) {}

    // Immutable after build.
    Context context;
    std::weak_ptr<AppInner> self;
    InvokeHandler invoke_handler;
    SetupFn setup;

    // Main thread only.
    RunEventFn on_event;
    bool exiting = false;

    std::mutex windows_mutex;
    std::map<std::string, std::shared_ptr<WindowInner>, std::less<>> windows;  // by label

    std::mutex state_mutex;
    std::map<std::type_index, std::shared_ptr<void>> states;

    // Main thread: raises ExitRequested (unless held) and then Exit, and ends the process.
    void request_exit(std::optional<int> code);
    void emit(const RunEvent& event);
};

struct WindowInner {
    std::string label;
    std::weak_ptr<AppInner> app;

    // Main thread only.
    GtkWindow* window = nullptr;  // null once destroyed
    GtkBox* vbox = nullptr;
    WebKitWebView* webview = nullptr;
    std::vector<WindowEventHandler> handlers;
    bool fullscreen = false;
    bool maximized = false;
    bool minimized = false;
    PhysicalSize last_size;
    PhysicalPosition last_position;
    int last_scale = 1;
    std::function<NavigationDecision(const std::string&)> navigation_filter;
    std::function<void(const std::string&)> new_window_handler;

    std::atomic<bool> alive{true};

    // Main thread: delivers `event` to the window's handlers, then to the run-event callback.
    void emit(const WindowEvent& event);
    // Main thread: the close-requested sequence of a user or programmatic close.
    void request_close();
};

// Runs `fn` as a main-loop callback: a panic stops the loop and is rethrown from `App::run`.
void guard_main(const std::function<void()>& fn) noexcept;

// Posts `fn` to the default main context.
void post_main(std::function<void()> fn);

// Runs `fn` on the main thread and returns its result: inline on the main thread, else posted
// and awaited at most `timeout`.
template <class T>
base::Result<T> call_main(std::function<base::Result<T>()> fn,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));

std::shared_ptr<AppInner> app_of(const WindowInner& window);

}  // namespace framework

#include "framework/detail_call_main.h"
