#pragma once

// Framework internals shared by its translation units. Only the framework's own files and its
// tests include this header; everyone else goes through the public headers.
//
// Lock order: AppInner::windows_mutex, then AppInner::state_mutex; neither is held while a
// handler, a GTK call or a main-thread wait runs.

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/process.h"
#include "framework/app.h"
#include "framework/invoke.h"
#include "framework/window.h"

namespace framework {

// What a restart starts: the AppImage file when APPIMAGE names one (the running executable lies
// in its mount, which goes away with this process), else the running executable as it is now (an
// update may swap the tree it lies in before the restart). Empty when neither can be read.
std::filesystem::path program_at_start();

struct AppInner {
    explicit AppInner(Context ctx) : context(std::move(ctx)), program(program_at_start()) {}

    // Immutable after build.
    Context context;
    std::filesystem::path program;
    std::weak_ptr<AppInner> self;
    InvokeHandler invoke_handler;
    SetupFn setup;

    // Main thread only.
    RunEventFn on_event;
    bool exiting = false;
    // Set by a restart: the exit that goes through starts the successor.
    std::optional<std::vector<base::EnvVar>> restart_env;

    std::mutex windows_mutex;
    std::map<std::string, std::shared_ptr<WindowInner>, std::less<>> windows;  // by label

    std::mutex state_mutex;
    std::map<std::type_index, std::shared_ptr<void>> states;

    // Main thread: raises ExitRequested (unless held) and then Exit, starts the successor of a
    // restart, and ends the process.
    void request_exit(std::optional<int> code);
    void emit(const RunEvent& event);
};

struct WindowInner {
    std::string label;
    std::weak_ptr<AppInner> app;

    // Main thread only.
    GtkWindow* window = nullptr;  // null once destroyed
    GtkBox* vbox = nullptr;
    // Made with the window when it loads a URL, else at its first use: a webview, even one that
    // never loads, starts a network process.
    WebKitWebView* webview = nullptr;
    std::optional<std::string> init_script;  // for the webview made later
    bool transparent = false;
    std::vector<WindowEventHandler> handlers;
    bool fullscreen = false;
    bool maximized = false;
    bool minimized = false;
    PhysicalSize last_size;
    PhysicalPosition last_position;
    int last_scale = 1;
    std::function<NavigationDecision(const Navigation&)> navigation_filter;
    std::function<void(const Navigation&)> new_window_handler;

    // False once destroyed (or discarded before anyone held it).
    std::atomic<bool> alive{true};

    // Main thread: delivers `event` to the window's handlers, then to the run-event callback.
    void emit(const WindowEvent& event);
    // Main thread: the close-requested sequence of a user or programmatic close.
    void request_close();
};

std::shared_ptr<AppInner> app_of(const WindowInner& window);

namespace detail {

// Main thread: the panic that ended the main loop (none if it did not).
std::exception_ptr take_main_panic();

// The one way from the public handles to the internals and back.
struct Access {
    static const std::shared_ptr<AppInner>& inner(const AppHandle& app) { return app.inner_; }
    static const std::shared_ptr<AppInner>& inner(const App& app) { return app.inner_; }
    static const std::shared_ptr<WindowInner>& inner(const Window& window) { return window.inner_; }
    static const std::shared_ptr<WindowInner>& inner(const InvokeMessage& message) {
        return message.window_;
    }

    static AppHandle app_handle(std::shared_ptr<AppInner> inner) {
        return AppHandle(std::move(inner));
    }
    static App app(std::shared_ptr<AppInner> inner) { return App(std::move(inner)); }
    static Window window(std::shared_ptr<WindowInner> inner) { return Window(std::move(inner)); }
    static Webview webview(std::shared_ptr<WindowInner> inner) { return Webview(std::move(inner)); }
    static InvokeMessage message(std::string command, InvokeBody payload,
                                 std::shared_ptr<WindowInner> window) {
        return InvokeMessage(std::move(command), std::move(payload), std::move(window));
    }
};

}  // namespace detail

}  // namespace framework
