/*
 * Creates GTK windows with a WebKit webview and keeps their handles usable from other threads. A
 * WindowInner is shared by the handles, the app's `windows` map and the GTK widget; its GTK
 * pointers belong to the main thread. Setters post a job and return at once, getters wait for an
 * answer, and both look at the window again when the job runs, as it may have gone by then. GTK
 * signals come in through the static callbacks, which update the cached state and pass events to
 * the window's handlers, then to the app. A build reserves the label, makes the widgets, connects
 * the signals, shows the window and loads the page, in that order.
 */
#include "framework/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>

#include "base/panic.h"
#include "framework/app.h"
#include "framework/detail.h"
#include "framework/main_thread.h"

namespace framework {
namespace {

constexpr char kGone[] = "the window is gone";

// At least 1, because set_position and set_size divide by it.
int scale_of(GtkWindow* window) {
    return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
}

// GTK counts in logical pixels and the handles in physical ones: 800 x 600 at scale 2 gives 1600 x
// 1200. Negative values are cut to 0 before the cast, which would turn them into huge unsigned
// numbers.
PhysicalSize physical_size(GtkWindow* window) {
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    int scale = scale_of(window);
    return {static_cast<std::uint32_t>(std::max(0, w * scale)),
            static_cast<std::uint32_t>(std::max(0, h * scale))};
}

// The frame extents include the window manager's decorations, so this is the outer corner. They
// need a realized GDK window; before that the position GTK reports is used. Coordinates stay
// signed, since a window can lie left of or above the origin.
PhysicalPosition physical_position(GtkWindow* window) {
    int scale = scale_of(window);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk && gtk_widget_get_realized(GTK_WIDGET(window))) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        return {frame.x * scale, frame.y * scale};
    }
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    return {x * scale, y * scale};
}

WindowInner* inner_of(gpointer data) {
    return static_cast<WindowInner*>(data);
}

// The close button takes the same path as Window::close, so a handler can refuse either one.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    guard_main([&] { inner_of(data)->request_close(); });
    return TRUE;  // the framework destroys the window itself when nobody holds the close
}

void on_destroy(GtkWidget*, gpointer data) noexcept {
    WindowInner* w = inner_of(data);
    guard_main([&] {
        // Only the first call gets past this. discard() clears `alive` before it destroys the
        // widget, so a window thrown away unclaimed ends here without an event and without an exit
        // request.
        if (!w->alive.exchange(false)) return;
        // Sent while the GTK pointers are still set, but with `alive` already false: a getter
        // called from a handler answers that the window is gone.
        w->emit(WindowEvent::destroyed());
        w->window = nullptr;
        w->vbox = nullptr;
        w->webview = nullptr;
        // Handlers may hold handles of this window; the window no longer needs them.
        w->handlers.clear();
        w->navigation_filter = nullptr;
        w->new_window_handler = nullptr;
        auto app = app_of(*w);
        if (!app) return;
        bool last = false;
        {
            // The lock covers the map alone and is released before request_exit, so that code run
            // by the exit can take it again.
            std::lock_guard lock(app->windows_mutex);
            app->windows.erase(w->label);
            last = app->windows.empty();
        }
        if (last) app->request_exit(std::nullopt);
    });
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) noexcept {
    WindowInner* w = inner_of(data);
    guard_main([&] {
        auto state = event->new_window_state;
        bool fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        w->maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        w->minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        // A change of fullscreen is reported as a resize, whatever the size is at this moment.
        // `last_size` stays as it was, so on_configure still reports the new size when it arrives.
        // Maximizing and minimizing are only recorded.
        if (fullscreen != w->fullscreen) {
            w->fullscreen = fullscreen;
            if (w->window) w->emit(WindowEvent::resized(physical_size(w->window)));
        }
    });
    return FALSE;
}

// GTK sends this event for moves and resizes alike, so each value is compared with the last one
// reported and only a real change goes out. An event of 800 x 600 at scale 2 is compared as 1600 x
// 1200. Returning FALSE lets GTK go on with its own handling, which the window needs to lay out
// its content.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) noexcept {
    WindowInner* w = inner_of(data);
    guard_main([&] {
        if (!w->window) return;
        int scale = scale_of(w->window);
        PhysicalSize size{static_cast<std::uint32_t>(std::max(0, event->width * scale)),
                          static_cast<std::uint32_t>(std::max(0, event->height * scale))};
        PhysicalPosition position = physical_position(w->window);
        if (size.width != w->last_size.width || size.height != w->last_size.height) {
            w->last_size = size;
            w->emit(WindowEvent::resized(size));
        }
        if (position.x != w->last_position.x || position.y != w->last_position.y) {
            w->last_position = position;
            w->emit(WindowEvent::moved(position));
        }
    });
    return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    guard_main([&] { inner_of(data)->emit(WindowEvent::focus(true)); });
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    guard_main([&] { inner_of(data)->emit(WindowEvent::focus(false)); });
    return FALSE;
}

void on_scale(GObject*, GParamSpec*, gpointer data) noexcept {
    WindowInner* w = inner_of(data);
    guard_main([&] {
        if (!w->window) return;
        int scale = scale_of(w->window);
        // A property notification does not prove that the value changed, so a repeated scale is
        // dropped here.
        if (scale == w->last_scale) return;
        w->last_scale = scale;
        w->emit(WindowEvent::scale_changed(scale));
    });
}

// WebKit may return null for the address and for the frame name; both become empty strings, as a
// std::string must not be built from null.
Navigation navigation_of(WebKitNavigationAction* action) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const char* frame = webkit_navigation_action_get_frame_name(action);
    return {uri ? uri : "", webkit_navigation_action_is_user_gesture(action) != 0,
            frame ? frame : ""};
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) noexcept {
    // Other decisions, such as those about a response, are left to WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WindowInner* w = inner_of(data);
    // Refused unless the filter says Allow: a filter that panics or answers anything else
    // refuses, and new windows are always refused.
    bool allowed = false;
    guard_main([&] {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        Navigation navigation =
            navigation_of(webkit_navigation_policy_decision_get_navigation_action(nav));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // The handler is only told of the request; `allowed` stays false, so the decision is
            // ignored below whatever the handler does.
            if (w->new_window_handler) w->new_window_handler(navigation);
            return;
        }
        // Without a filter every navigation in the view is allowed.
        allowed =
            !w->navigation_filter || w->navigation_filter(navigation) == NavigationDecision::Allow;
    });
    if (allowed) return FALSE;  // WebKit's default: use
    // TRUE tells WebKit that the decision has been dealt with, so it has to be settled by the
    // ignore call first.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Script's window.open asks here rather than as a new-window decision. The framework opens no
// window of its own: the handler hears of it and WebKit gets no new view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) noexcept {
    WindowInner* w = inner_of(data);
    guard_main([&] {
        if (w->new_window_handler) w->new_window_handler(navigation_of(action));
    });
    return nullptr;
}

// Main thread: the window's webview, made on first use and packed into its box; one made after
// the window was shown stays hidden.
WebKitWebView* make_webview(WindowInner& w) {
    // Null when there is no webview and no box to put one in, as after the window was destroyed;
    // callers must check for it.
    if (w.webview || !w.vbox) return w.webview;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The script goes into the content manager before the view exists, so it is there for the
    // first document. It runs in the top frame only, before the page's own scripts; the two null
    // lists mean that no address is left out.
    if (w.init_script) {
        WebKitUserScript* script =
            webkit_user_script_new(w.init_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        // The manager holds its own reference to the script, as the view does to the manager
        // below, so the local ones are given up.
        webkit_user_script_unref(script);
    }
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    g_object_unref(content);
    if (w.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
    }
    // Made for a script after the window was shown: it stays hidden, whatever shows the window's
    // widgets later.
    if (w.window && gtk_widget_get_visible(GTK_WIDGET(w.window)))
        gtk_widget_set_no_show_all(view, TRUE);
    gtk_box_pack_start(w.vbox, view, TRUE, TRUE, 0);

    w.webview = WEBKIT_WEB_VIEW(view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
    g_signal_connect(view, "create", G_CALLBACK(on_create), &w);
    return w.webview;
}

// Called by GObject when the widget drops its data. It frees the widget's share of the
// WindowInner; the object itself lives on while a handle still holds it.
void release_inner(gpointer data) noexcept {
    delete static_cast<std::shared_ptr<WindowInner>*>(data);
}

// Posts `job` for a live window; the job finds the window as it is when it runs.
base::Result<void> post_to(const std::shared_ptr<WindowInner>& inner,
                           std::function<void(WindowInner&)> job) {
    // An early answer for callers on any thread. The window can still go between this check and
    // the job, hence the second check there; the job is then skipped silently, so success means
    // queued, not done.
    if (!inner->alive) return base::err(kGone);
    post_main([inner, job = std::move(job)] {
        if (inner->window) job(*inner);
    });
    return {};
}

// Answers `question` about a live window on the main thread (a getter named `what`).
template <class T>
base::Result<T> ask(const std::shared_ptr<WindowInner>& inner, const char* what,
                    std::function<base::Result<T>(WindowInner&)> question) {
    // Same double check as in post_to, but here the caller also learns of a window that went in
    // between. The job owns `inner` and the question, so it stays valid if the caller times out;
    // Late::Drop then keeps it from running. On the main thread call_main runs it inline, so event
    // handlers may use the getters.
    if (!inner->alive) return base::err(kGone);
    return call_main(Late::Drop, "window `" + inner->label + "` " + what,
                     [inner, question = std::move(question)]() -> base::Result<T> {
                         if (!inner->window) return base::err(kGone);
                         return question(*inner);
                     });
}

}  // namespace

// Only a close request carries the flag; on other events this does nothing. Copies of an event
// share the flag, so refusing through a copy works too.
void WindowEvent::prevent_close() const {
    if (prevented_) *prevented_ = true;
}

WindowEvent WindowEvent::resized(PhysicalSize size) {
    WindowEvent e(Kind::Resized);
    e.size_ = size;
    return e;
}

WindowEvent WindowEvent::moved(PhysicalPosition position) {
    WindowEvent e(Kind::Moved);
    e.position_ = position;
    return e;
}

WindowEvent WindowEvent::focus(bool focused) {
    WindowEvent e(Kind::Focused);
    e.focused_ = focused;
    return e;
}

// The sender keeps the same pointer and reads it once the handlers have returned, so a refusal
// made later has no effect.
WindowEvent WindowEvent::close_requested(std::shared_ptr<bool> prevented) {
    WindowEvent e(Kind::CloseRequested);
    e.prevented_ = std::move(prevented);
    return e;
}

WindowEvent WindowEvent::destroyed() {
    return WindowEvent(Kind::Destroyed);
}

WindowEvent WindowEvent::scale_changed(double scale) {
    WindowEvent e(Kind::ScaleFactorChanged);
    e.scale_ = scale;
    return e;
}

void WindowInner::emit(const WindowEvent& event) {
    // A handler may register another one; iterate over a snapshot.
    auto snapshot = handlers;
    for (auto& handler : snapshot) handler(event);
    // The app comes after the window's own handlers and is skipped if it no longer exists. It gets
    // a pointer to an event that the callers here make as a temporary, so it must not be kept past
    // the call.
    if (auto app = app_of(*this)) app->emit(RunEvent::window(label, &event));
}

void WindowInner::request_close() {
    if (!window) return;
    auto prevented = std::make_shared<bool>(false);
    emit(WindowEvent::close_requested(prevented));
    // `window` is tested again because a handler may have destroyed it. Otherwise the destroy call
    // runs on_destroy before it returns, which sends the destroyed event and clears the pointers.
    if (*prevented || !window) return;
    gtk_widget_destroy(GTK_WIDGET(window));
}

const std::string& Window::label() const {
    return inner_->label;
}

// Reads what on_window_state last recorded. The window manager confirms a change later, so right
// after set_fullscreen(true) this can still answer false; is_minimized works the same way.
base::Result<bool> Window::is_fullscreen() const {
    return ask<bool>(inner_, "is_fullscreen",
                     [](WindowInner& w) -> base::Result<bool> { return w.fullscreen; });
}

base::Result<bool> Window::is_maximized() const {
    return ask<bool>(inner_, "is_maximized", [](WindowInner& w) -> base::Result<bool> {
        // Taken from GTK itself, not from the cached `maximized`.
        return static_cast<bool>(gtk_window_is_maximized(w.window));
    });
}

base::Result<bool> Window::is_minimized() const {
    return ask<bool>(inner_, "is_minimized",
                     [](WindowInner& w) -> base::Result<bool> { return w.minimized; });
}

base::Result<PhysicalPosition> Window::outer_position() const {
    return ask<PhysicalPosition>(inner_, "outer_position",
                                 [](WindowInner& w) -> base::Result<PhysicalPosition> {
                                     return physical_position(w.window);
                                 });
}

base::Result<PhysicalSize> Window::inner_size() const {
    return ask<PhysicalSize>(
        inner_, "inner_size",
        [](WindowInner& w) -> base::Result<PhysicalSize> { return physical_size(w.window); });
}

base::Result<double> Window::scale_factor() const {
    return ask<double>(inner_, "scale_factor", [](WindowInner& w) -> base::Result<double> {
        return static_cast<double>(scale_of(w.window));
    });
}

base::Result<std::vector<Monitor>> Window::available_monitors() const {
    return ask<std::vector<Monitor>>(
        inner_, "available_monitors", [](WindowInner& w) -> base::Result<std::vector<Monitor>> {
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
            if (!display) return base::err("the window has no display");
            std::vector<Monitor> monitors;
            int count = gdk_display_get_n_monitors(display);
            for (int i = 0; i < count; ++i) {
                // A monitor can be missing at an index, so the list may be shorter than `count`.
                GdkMonitor* monitor = gdk_display_get_monitor(display, i);
                if (!monitor) continue;
                GdkRectangle geometry{};
                gdk_monitor_get_geometry(monitor, &geometry);
                // Each monitor is converted with its own scale, not the window's: a 1920 x 1080
                // monitor at x = 1920 with scale 2 becomes 3840 x 2160 at x = 3840. A monitor
                // without a model gets an empty name.
                int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
                const char* model = gdk_monitor_get_model(monitor);
                monitors.push_back(
                    Monitor{model ? model : "",
                            {geometry.x * scale, geometry.y * scale},
                            {static_cast<std::uint32_t>(std::max(0, geometry.width * scale)),
                             static_cast<std::uint32_t>(std::max(0, geometry.height * scale))},
                            static_cast<double>(scale)});
            }
            return monitors;
        });
}

// A request to the window manager, which may refuse it; on_window_state records what really
// happened.
base::Result<void> Window::set_fullscreen(bool on) const {
    return post_to(inner_, [on](WindowInner& w) {
        if (on) {
            gtk_window_fullscreen(w.window);
        } else {
            gtk_window_unfullscreen(w.window);
        }
    });
}

base::Result<void> Window::minimize() const {
    return post_to(inner_, [](WindowInner& w) { gtk_window_iconify(w.window); });
}

base::Result<void> Window::maximize() const {
    return post_to(inner_, [](WindowInner& w) { gtk_window_maximize(w.window); });
}

base::Result<void> Window::unmaximize() const {
    return post_to(inner_, [](WindowInner& w) { gtk_window_unmaximize(w.window); });
}

// Success only means that the request was queued: a handler can still prevent the close.
base::Result<void> Window::close() const {
    return post_to(inner_, [](WindowInner& w) { w.request_close(); });
}

base::Result<void> Window::set_focus() const {
    return post_to(inner_, [](WindowInner& w) { gtk_window_present(w.window); });
}

base::Result<void> Window::show() const {
    // Shows the toplevel alone, not its children, so a webview that was made hidden stays hidden.
    return post_to(inner_, [](WindowInner& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
}

base::Result<void> Window::set_title(std::string title) const {
    return post_to(inner_, [title = std::move(title)](WindowInner& w) {
        gtk_window_set_title(w.window, title.c_str());
    });
}

// Back to logical pixels, with the scale at the time the job runs. The division drops the
// remainder: x = 101 at scale 2 moves to 50, which outer_position reports as 100.
base::Result<void> Window::set_position(PhysicalPosition position) const {
    return post_to(inner_, [position](WindowInner& w) {
        int scale = scale_of(w.window);
        gtk_window_move(w.window, position.x / scale, position.y / scale);
    });
}

base::Result<void> Window::set_size(PhysicalSize inner) const {
    return post_to(inner_, [inner](WindowInner& w) {
        int scale = scale_of(w.window);
        // GTK requires sizes above 0, so a width of 1 at scale 2, which divides to 0, becomes 1.
        gtk_window_resize(w.window, std::max<int>(1, static_cast<int>(inner.width) / scale),
                          std::max<int>(1, static_cast<int>(inner.height) / scale));
    });
}

void Window::on_window_event(WindowEventHandler handler) const {
    auto inner = inner_;
    auto add = [inner, handler = std::move(handler)]() mutable {
        // The list is touched on the main thread only and so has no lock. A handler for a dead
        // window is dropped: on_destroy has already cleared the list, and one that captured a
        // handle of this window would keep the WindowInner alive for good.
        if (inner->alive) inner->handlers.push_back(std::move(handler));
    };
    // On the main thread the handler is in place on return. From another thread it is added when
    // the posted job runs, and events before that are missed.
    if (base::is_main_thread()) {
        add();
    } else {
        post_main(std::move(add));
    }
}

base::Result<void> Window::eval(std::string script) const {
    return with_webview([script = std::move(script)](WebKitWebView* webview) {
        // The length is passed, so the script may contain null bytes. There is no callback, so the
        // script's result and its errors are not reported to the caller.
        webkit_web_view_evaluate_javascript(webview, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
}

base::Result<void> Window::with_webview(std::function<void(WebKitWebView*)> job) const {
    return post_to(inner_, [job = std::move(job)](WindowInner& w) {
        // A window built without an address gets its webview here, on first use.
        if (WebKitWebView* webview = make_webview(w)) job(webview);
    });
}

Webview Window::webview() const {
    return detail::Access::webview(inner_);
}

// Null once the window is destroyed. The pointer is borrowed, so it must not be kept across a
// return to the main loop, where the window may go.
GtkWindow* Window::gtk_window() const {
    if (!base::is_main_thread()) base::panic("Window::gtk_window() called off the main thread");
    return inner_->window;
}

GtkBox* Window::default_vbox() const {
    if (!base::is_main_thread()) base::panic("Window::default_vbox() called off the main thread");
    return inner_->vbox;
}

WebKitWebView* Window::webkit_webview() const {
    if (!base::is_main_thread()) base::panic("Window::webkit_webview() called off the main thread");
    // Unlike the two getters above, this one creates the webview if there is none yet.
    return make_webview(*inner_);
}

// Shared between the builder and its running builds, which read it on the main thread without a
// lock; do not call the builder's setters while a build is under way.
struct WindowBuilder::Spec {
    explicit Spec(AppHandle a) : app(std::move(a)) {}
    AppHandle app;
    std::string label;
    std::string url;
    std::string title;
    // Logical pixels, unlike the PhysicalSize of the window handle: 800 x 600 is 1600 x 1200
    // physical at scale 2.
    double width = 800, height = 600;
    std::optional<std::pair<double, double>> min_size;
    bool decorations = true;
    bool transparent = false;
    bool center = false;
    std::optional<std::string> init_script;
    std::function<NavigationDecision(const Navigation&)> navigation;
    std::function<void(const Navigation&)> new_window;
};

WindowBuilder::WindowBuilder(AppHandle app, std::string label, std::string url)
    : spec_(std::make_shared<Spec>(std::move(app))) {
    spec_->label = std::move(label);
    spec_->url = std::move(url);
}

WindowBuilder& WindowBuilder::title(std::string title) {
    spec_->title = std::move(title);
    return *this;
}

WindowBuilder& WindowBuilder::inner_size(double width, double height) {
    spec_->width = width;
    spec_->height = height;
    return *this;
}

WindowBuilder& WindowBuilder::min_inner_size(double width, double height) {
    spec_->min_size = {width, height};
    return *this;
}

WindowBuilder& WindowBuilder::decorations(bool on) {
    spec_->decorations = on;
    return *this;
}

WindowBuilder& WindowBuilder::transparent(bool on) {
    spec_->transparent = on;
    return *this;
}

WindowBuilder& WindowBuilder::initialization_script(std::string script) {
    spec_->init_script = std::move(script);
    return *this;
}

WindowBuilder& WindowBuilder::on_navigation(
    std::function<NavigationDecision(const Navigation&)> filter) {
    spec_->navigation = std::move(filter);
    return *this;
}

WindowBuilder& WindowBuilder::on_new_window(std::function<void(const Navigation&)> handler) {
    spec_->new_window = std::move(handler);
    return *this;
}

WindowBuilder& WindowBuilder::center() {
    spec_->center = true;
    return *this;
}

namespace {

// Building a webview may take a while the first time (WebKit starts its processes).
constexpr std::chrono::seconds kBuildTimeout(30);

// Main thread: takes back a window that nobody ever held: no events, the label free again.
void discard(const std::shared_ptr<WindowInner>& inner) {
    // Cleared first, so that the destroy call at the end finds on_destroy with nothing to do: no
    // destroyed event, and no exit request even if this was the only window.
    if (!inner->alive.exchange(false)) return;
    if (auto app = app_of(*inner)) {
        std::lock_guard lock(app->windows_mutex);
        auto it = app->windows.find(inner->label);
        // The entry is removed only if it is this very window, so another one registered under the
        // same label is left alone.
        if (it != app->windows.end() && it->second == inner) app->windows.erase(it);
    }
    GtkWindow* window = std::exchange(inner->window, nullptr);
    inner->vbox = nullptr;
    inner->webview = nullptr;
    inner->handlers.clear();
    inner->navigation_filter = nullptr;
    inner->new_window_handler = nullptr;
    if (window) gtk_widget_destroy(GTK_WIDGET(window));
}

// A window just built, until its caller takes it; dropped untaken (the caller timed out while it
// was being built) it is discarded, on the main thread, where the build's result is dropped.
class Built {
  public:
    explicit Built(std::shared_ptr<WindowInner> inner) : inner_(std::move(inner)) {}
    // Moving empties the source, so only the last holder can discard the window.
    Built(Built&& other) noexcept : inner_(std::move(other.inner_)) {}
    Built& operator=(Built&&) = delete;
    Built(const Built&) = delete;
    ~Built() {
        if (!inner_) return;
        if (base::is_main_thread()) {
            discard(inner_);
        } else {  // an await torn down before it resumed
            post_main([inner = std::move(inner_)] { discard(inner); });
        }
    }
    // Leaves `inner_` empty, which turns the destructor into a no-op: from here on the window
    // belongs to the caller's handle.
    Window take() && { return detail::Access::window(std::move(inner_)); }

  private:
    std::shared_ptr<WindowInner> inner_;
};

base::Result<Built> build_on_main(const WindowBuilder::Spec& spec);

std::string build_name(const WindowBuilder::Spec& spec) {
    return "window build `" + spec.label + "`";
}

}  // namespace

base::Result<Window> WindowBuilder::build() {
    // The job keeps its own hold on the spec, because it may still be running when this call has
    // timed out and the builder is gone. A job not yet started by then never runs; one under way
    // finishes, and its Built discards the window.
    auto spec = spec_;
    auto built = call_main(
        Late::Drop, build_name(*spec), [spec] { return build_on_main(*spec); }, kBuildTimeout);
    if (!built) return std::move(built).take_error();
    return std::move(built).value().take();
}

namespace {

// A free coroutine holding the spec itself: the awaitable may outlive the builder.
asio::awaitable<base::Result<Window>> build_async_of(std::shared_ptr<WindowBuilder::Spec> spec) {
    // Holds the spec as well, since a cancelled await can end this coroutine while the main thread
    // is still building.
    auto job = [spec] { return build_on_main(*spec); };
    auto built = co_await call_main_async(build_name(*spec), std::move(job), kBuildTimeout);
    if (!built) co_return std::move(built).take_error();
    co_return std::move(built).value().take();
}

}  // namespace

asio::awaitable<base::Result<Window>> WindowBuilder::build_async() {
    return build_async_of(spec_);
}

namespace {

base::Result<Built> build_on_main(const WindowBuilder::Spec& spec) {
    auto app = detail::Access::inner(spec.app);
    auto inner = std::make_shared<WindowInner>();
    inner->label = spec.label;
    inner->app = app;
    inner->navigation_filter = spec.navigation;
    inner->new_window_handler = spec.new_window;
    {
        // The label is reserved before any widget is made, so a duplicate is refused with nothing
        // to undo. The lock is not held during the GTK work below.
        std::lock_guard lock(app->windows_mutex);
        if (app->windows.count(spec.label)) {
            return base::err("a window with the label `" + spec.label + "` already exists");
        }
        app->windows.emplace(spec.label, inner);
    }

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, spec.title.c_str());
    // Rounded to whole logical pixels, so 800.5 becomes 801.
    gtk_window_set_default_size(window, static_cast<int>(std::lround(spec.width)),
                                static_cast<int>(std::lround(spec.height)));
    if (spec.min_size) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(std::lround(spec.min_size->first));
        hints.min_height = static_cast<int>(std::lround(spec.min_size->second));
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(window, spec.decorations);
    if (spec.transparent) {
        // The visual has to be chosen before the window is realized. If the screen has none with
        // an alpha channel, the default one stays and the window is still built. App-paintable
        // keeps GTK from drawing the theme's background behind the page.
        GdkScreen* screen = gtk_widget_get_screen(widget);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen))
            gtk_widget_set_visual(widget, rgba);
        gtk_widget_set_app_paintable(widget, TRUE);
    }
    if (spec.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(widget), box);

    inner->window = window;
    inner->vbox = GTK_BOX(box);
    inner->init_script = spec.init_script;
    inner->transparent = spec.transparent;
    // Before show_all, so that this webview becomes visible; one made after the window is shown
    // stays hidden. With an empty address no webview is made yet.
    if (!spec.url.empty()) make_webview(*inner);

    // The widget keeps its handle alive until it is finalised, after its last signal.
    g_object_set_data_full(G_OBJECT(widget), "deskapp-window",
                           new std::shared_ptr<WindowInner>(inner), release_inner);
    gpointer data = inner.get();
    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), data);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), data);
    g_signal_connect(widget, "window-state-event", G_CALLBACK(on_window_state), data);
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), data);
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), data);
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), data);
    g_signal_connect(widget, "notify::scale-factor", G_CALLBACK(on_scale), data);

    gtk_widget_show_all(widget);
    // The starting point for on_configure and on_scale, taken after showing: later events with the
    // same size or scale are not reported as changes.
    inner->last_size = physical_size(window);
    inner->last_scale = scale_of(window);
    // Loaded last, when the script, the policy callbacks and the window's signals are in place;
    // the navigation filter is asked about this first address too.
    if (inner->webview) webkit_web_view_load_uri(inner->webview, spec.url.c_str());
    // Handed over as a Built, not a Window, so that a result nobody takes closes the window again
    // and frees its label.
    return Built(std::move(inner));
}

}  // namespace

}  // namespace framework
