#pragma once

// Windows: a GTK toplevel holding a vertical box with one WebKitWebView.
//
// A `Window` is a cheap handle usable from any thread. Getters answer inline on the main thread
// and hop to it (`call_main`, at most 5 s) from others; a getter whose caller timed out does
// nothing when it runs later. Requests are posted to the main loop and only fail when the window
// is gone; a request that reaches a window destroyed meanwhile does nothing. Window events reach
// the handlers on the main thread.
//
// GTK and WebKit stay out of this header: their types are only named here.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkBox GtkBox;
typedef struct _WebKitWebView WebKitWebView;

namespace framework {

class AppHandle;
class Webview;
struct WindowInner;
namespace detail {
struct Access;
}

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct Monitor {
    std::string name;
    PhysicalPosition position;  // physical desktop pixels
    PhysicalSize size;
    double scale_factor = 1.0;
};

class WindowEvent {
  public:
    enum class Kind { Resized, Moved, Focused, CloseRequested, Destroyed, ScaleFactorChanged };

    Kind kind() const { return kind_; }
    bool focused() const { return focused_; }                // Focused
    PhysicalSize size() const { return size_; }              // Resized
    PhysicalPosition position() const { return position_; }  // Moved
    double scale_factor() const { return scale_; }           // ScaleFactorChanged

    // CloseRequested only: keeps the window; a later close request raises the event again.
    void prevent_close() const;

    static WindowEvent resized(PhysicalSize size);
    static WindowEvent moved(PhysicalPosition position);
    static WindowEvent focus(bool focused);
    static WindowEvent close_requested(std::shared_ptr<bool> prevented);
    static WindowEvent destroyed();
    static WindowEvent scale_changed(double scale);

  private:
    explicit WindowEvent(Kind kind) : kind_(kind) {}
    Kind kind_;
    bool focused_ = false;
    PhysicalSize size_;
    PhysicalPosition position_;
    double scale_ = 1.0;
    std::shared_ptr<bool> prevented_;
};

using WindowEventHandler = std::function<void(const WindowEvent&)>;

class Window {
  public:
    const std::string& label() const;

    base::Result<bool> is_fullscreen() const;
    base::Result<bool> is_maximized() const;
    base::Result<bool> is_minimized() const;
    base::Result<PhysicalPosition> outer_position() const;
    base::Result<PhysicalSize> inner_size() const;
    base::Result<double> scale_factor() const;
    base::Result<std::vector<Monitor>> available_monitors() const;

    base::Result<void> set_fullscreen(bool on) const;
    base::Result<void> minimize() const;
    base::Result<void> maximize() const;
    base::Result<void> unmaximize() const;
    // A close request: raises close-requested exactly like a user close.
    base::Result<void> close() const;
    base::Result<void> set_focus() const;
    base::Result<void> show() const;
    base::Result<void> set_title(std::string title) const;
    base::Result<void> set_position(PhysicalPosition position) const;
    base::Result<void> set_size(PhysicalSize inner) const;

    // Handlers run on the main thread in registration order.
    void on_window_event(WindowEventHandler handler) const;

    // Runs `script` in the window's own webview (main frame).
    base::Result<void> eval(std::string script) const;
    // Runs `job` on the main thread with the window's webview.
    base::Result<void> with_webview(std::function<void(WebKitWebView*)> job) const;

    // The webview's message entry.
    Webview webview() const;

    // Main thread only (a panic on any other): the GTK toplevel and its vertical box, null once
    // the window is gone. Other threads fetch them inside a main-thread hop.
    GtkWindow* gtk_window() const;
    GtkBox* default_vbox() const;
    // Main thread only, like the two above: the window's own webview, null once it is gone.
    WebKitWebView* webkit_webview() const;

  private:
    friend struct detail::Access;
    explicit Window(std::shared_ptr<WindowInner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<WindowInner> inner_;
};

enum class NavigationDecision { Allow, Refuse };

// A navigation or new-window request as WebKit reports it. WebKit does not say which frame
// navigates: a sub-frame's load looks like the main frame's, so filters tell a page acting on its
// own from the user by the gesture.
struct Navigation {
    std::string url;
    // The user started it (a click or a key press, or script running on one).
    bool user_gesture = false;
    // The frame a link or form names as its target ("_blank", a frame's name); empty for none.
    std::string target_frame;
};

class WindowBuilder {
  public:
    // The webview loads `url`. With an empty one the webview is made only when first used (eval,
    // with_webview, webkit_webview): WebKit starts a network process for every webview made.
    WindowBuilder(AppHandle app, std::string label, std::string url);

    WindowBuilder& title(std::string title);
    WindowBuilder& inner_size(double width, double height);  // logical pixels
    WindowBuilder& min_inner_size(double width, double height);
    WindowBuilder& decorations(bool on);
    WindowBuilder& transparent(bool on);  // window and webview
    // Injected at document start into the main frame only.
    WindowBuilder& initialization_script(std::string script);
    // Every navigation of the webview, in any frame; anything but Allow (a panicking filter too)
    // refuses, and a refusal keeps the current page.
    WindowBuilder& on_navigation(std::function<NavigationDecision(const Navigation&)> filter);
    // Requests for a new window (a link's target, script's window.open); the framework never opens
    // one.
    WindowBuilder& on_new_window(std::function<void(const Navigation&)> handler);
    WindowBuilder& center();

    // On the main thread inline; from a plain thread or a blocking-pool job marshalled to the
    // main thread and awaited (at most 30 s: WebKit may start its processes first). A build whose
    // caller timed out does nothing when it runs later, and one that was under way is undone, so
    // no window is left that nobody holds and the label stays free.
    base::Result<Window> build();
    // `build` for tasks: awaits the main thread without blocking the worker.
    asio::awaitable<base::Result<Window>> build_async();

    struct Spec;  // the collected parameters

  private:
    std::shared_ptr<Spec> spec_;
};

}  // namespace framework
