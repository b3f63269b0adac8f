#include "engine/view.h"

#include <libsoup/soup.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "engine/callbacks.h"
#include "engine/cpu_paint.h"
#include "engine/error_page.h"
#include "engine/frames.h"
#include "engine/inspector.h"
#include "engine/log.h"
#include "engine/navigation.h"
#include "engine/option_menu.h"
#include "engine/route.h"
#include "engine/switches.h"

namespace engine {
namespace {

// Paint frames lent out at once; a paint waits for one to come back.
constexpr std::size_t kFrames = 3;
constexpr std::size_t kMenuFrames = 2;
// More damage rectangles than this are delivered as their extents.
constexpr std::size_t kMaxRects = 16;

constexpr char kConsoleChannel[] = "mirnEngineConsole";
// The web view's BrowserCore, for WebKit's callbacks that only name the view.
constexpr char kBrowserKey[] = "mirn-engine-browser";

// Fullscreen of a page element would be a window of its own, which this engine does not open:
// the request is refused with that reason, as a browser refuses one it does not allow (the
// element's fullscreenerror event and a TypeError), and the document says it has none.
constexpr char kFullscreenScript[] = R"JS((function () {
  var reason = 'Fullscreen of a page element is not offered in this window';
  Object.defineProperty(Element.prototype, 'requestFullscreen', {
    configurable: true, writable: true,
    value: function requestFullscreen() {
      var element = this;
      setTimeout(function () {
        element.dispatchEvent(new Event('fullscreenerror', {bubbles: true, composed: true}));
      }, 0);
      return Promise.reject(new TypeError(reason));
    }
  });
  Object.defineProperty(Document.prototype, 'fullscreenEnabled', {
    configurable: true, get: function () { return false; }
  });
})();)JS";

// Hands the page's console to the engine: every console call and uncaught error, with the
// source and line of its caller. In the page's own world, as the console is per world; the page
// could post to the channel itself, which says no more than its own console.log would.
constexpr char kConsoleScript[] = R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.mirnEngineConsole;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var levels = { debug: 1, log: 2, info: 2, warn: 3, error: 4 };
  var text = function (value) {
    if (typeof value === 'string') return value;
    if (value !== null && typeof value === 'object' && !(value instanceof Error)) {
      try { var json = JSON.stringify(value); if (json !== undefined) return json; } catch (_) {}
    }
    return String(value);
  };
  var caller = function () {
    var frames = String(new Error().stack || '').split('\n');
    var m = /^(?:.*@)?(.*):(\d+):\d+$/.exec(frames[2] || '');
    return m ? [m[1], Number(m[2])] : ['', 0];
  };
  Object.keys(levels).forEach(function (name) {
    var original = console[name];
    if (typeof original !== 'function') return;
    console[name] = function () {
      try {
        var parts = [];
        for (var i = 0; i < arguments.length; i++) parts.push(text(arguments[i]));
        var at = caller();
        post([levels[name], parts.join(' '), at[0], at[1]]);
      } catch (_) {}
      return original.apply(this, arguments);
    };
  });
  window.addEventListener('error', function (e) {
    if (!(e instanceof ErrorEvent)) return;
    try { post([4, 'Uncaught ' + e.message, e.filename || '', e.lineno || 0]); } catch (_) {}
  });
})();)JS";

// Chromium's net error codes for what WebKit reports.
int net_error(const GError* error) {
    if (!error) return -2;  // ERR_FAILED
    if (error->domain == WEBKIT_NETWORK_ERROR) {
        switch (error->code) {
            case WEBKIT_NETWORK_ERROR_CANCELLED:
                return -3;  // ERR_ABORTED
            case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST:
                return -6;  // ERR_FILE_NOT_FOUND
            case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL:
                return -301;  // ERR_UNKNOWN_URL_SCHEME
            default:
                return -2;
        }
    }
    if (error->domain == WEBKIT_POLICY_ERROR) {
        if (error->code == WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT) return -311;
        return -3;  // ERR_ABORTED: the load was stopped by a decision
    }
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
            case G_IO_ERROR_CANCELLED:
                return -3;
            case G_IO_ERROR_CONNECTION_REFUSED:
                return -102;  // ERR_CONNECTION_REFUSED
            case G_IO_ERROR_TIMED_OUT:
                return -7;  // ERR_TIMED_OUT
            case G_IO_ERROR_CONNECTION_CLOSED:
                return -100;  // ERR_CONNECTION_CLOSED
            case G_IO_ERROR_HOST_UNREACHABLE:
            case G_IO_ERROR_NETWORK_UNREACHABLE:
                return -109;  // ERR_ADDRESS_UNREACHABLE
            default:
                return -2;
        }
    }
    if (error->domain == G_RESOLVER_ERROR) return -105;  // ERR_NAME_NOT_RESOLVED
    if (error->domain == G_TLS_ERROR) return -107;       // ERR_SSL_PROTOCOL_ERROR
    return -2;
}

// `region` with every rectangle scaled by `scale`.
cairo_region_t* scaled(const cairo_region_t* region, int scale) {
    cairo_region_t* out = cairo_region_create();
    for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(region, i, &r);
        r.x *= scale;
        r.y *= scale;
        r.width *= scale;
        r.height *= scale;
        cairo_region_union_rectangle(out, &r);
    }
    return out;
}

// Whether every pixel of the frame is fully transparent.
bool all_clear(const std::uint8_t* pixels, int stride, int width, int height) {
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* line = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (std::size_t i = 0; i < row; ++i)
            if (line[i] != 0) return false;
    }
    return true;
}

std::string text_or_empty(const char* text) {
    return text ? std::string(text) : std::string();
}

// The file chooser's accepted types as the engine's filter entries. WebKit hands over the MIME
// types of the element's accept list only; its file-name extensions do not reach the request.
std::vector<std::string> accept_filters(WebKitFileChooserRequest* request) {
    std::vector<std::string> out;
    const gchar* const* types = webkit_file_chooser_request_get_mime_types(request);
    for (; types && *types; ++types) {
        if (**types && std::find(out.begin(), out.end(), *types) == out.end())
            out.emplace_back(*types);
    }
    return out;
}

// A response its server asks to be saved instead of shown.
bool is_attachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    const char* disposition =
        headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    if (!disposition) return false;
    std::string_view value(disposition);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    return value.size() >= 10 && g_ascii_strncasecmp(value.data(), "attachment", 10) == 0;
}

}  // namespace

// A GLib source that fires once at a ready time of ours: paints follow the frame rate to the
// microsecond instead of a timeout's whole milliseconds.
struct View::Timer {
    GSource source;
    View* view;

    static gboolean dispatch(GSource* source, GSourceFunc, gpointer) noexcept {
        g_source_set_ready_time(source, -1);
        reinterpret_cast<Timer*>(source)->view->paint();
        return G_SOURCE_CONTINUE;
    }
    static Timer* make(View* view) {
        static GSourceFuncs funcs = {nullptr, nullptr, &Timer::dispatch, nullptr, nullptr, nullptr};
        auto* timer = reinterpret_cast<Timer*>(g_source_new(&funcs, sizeof(Timer)));
        timer->view = view;
        g_source_set_ready_time(&timer->source, -1);
        g_source_attach(&timer->source, g_main_context_default());
        return timer;
    }
};

// A <select> list shown as the popup layer.
struct View::Menu {
    WebKitOptionMenu* menu;  // our reference
    FramePool pool{kMenuFrames};
    std::vector<MenuItem> items;
    MenuLayout layout;
    int first_row = 0;
    int highlighted = -1;  // under the pointer or moved to by the keys
    int wheel_units = 0;   // wheel units not yet a whole row
    explicit Menu(WebKitOptionMenu* m) : menu(WEBKIT_OPTION_MENU(g_object_ref(m))) {}
    ~Menu() { g_object_unref(menu); }
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;
};

View::View(BrowserCore& core, WebKitWebContext* context, WebKitWebView* related,
           const Geometry& geometry)
    : core_(core),
      geometry_(geometry),
      pending_(cairo_region_create()),
      snapshot_damage_(cairo_region_create()),
      pool_(kFrames) {
    settings_ = webkit_settings_new();
    apply_features(core_.switches(), settings_);
    // Per view, so the program's other web views keep their own policy.
    cpu_paint_ = cpu_paint();
    webkit_settings_set_hardware_acceleration_policy(
        settings_, cpu_paint_ ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                              : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    content_ = webkit_user_content_manager_new();
    g_signal_connect(content_, "script-message-received::mirnEngineConsole",
                     G_CALLBACK(&View::on_console), this);
    webkit_user_content_manager_register_script_message_handler(content_, kConsoleChannel);
    WebKitUserScript* console =
        webkit_user_script_new(kConsoleScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, console);
    webkit_user_script_unref(console);
    WebKitUserScript* fullscreen =
        webkit_user_script_new(kFullscreenScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, fullscreen);
    webkit_user_script_unref(fullscreen);

    web_view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(
        related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings_,
                               "user-content-manager", content_, nullptr)
                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings_,
                               "user-content-manager", content_, nullptr)));
    // The ARGB background; alpha 0 (the default) leaves what the page does not paint clear.
    cef_color_t argb = core_.options().background;
    GdkRGBA background{((argb >> 16) & 0xff) / 255.0, ((argb >> 8) & 0xff) / 255.0,
                       (argb & 0xff) / 255.0, ((argb >> 24) & 0xff) / 255.0};
    if (background.alpha == 0.0) background = GdkRGBA{0, 0, 0, 0};
    webkit_web_view_set_background_color(web_view_, &background);

    g_signal_connect(web_view_, "load-changed", G_CALLBACK(&View::on_load_changed), this);
    g_signal_connect(web_view_, "load-failed", G_CALLBACK(&View::on_load_failed), this);
    g_signal_connect(web_view_, "notify::uri", G_CALLBACK(&View::on_uri), this);
    g_signal_connect(web_view_, "notify::title", G_CALLBACK(&View::on_title), this);
    g_signal_connect(web_view_, "notify::estimated-load-progress", G_CALLBACK(&View::on_progress),
                     this);
    g_signal_connect(web_view_, "script-dialog", G_CALLBACK(&View::on_script_dialog), this);
    g_signal_connect(web_view_, "run-file-chooser", G_CALLBACK(&View::on_file_chooser), this);
    g_signal_connect(web_view_, "run-color-chooser", G_CALLBACK(&View::on_color_chooser), this);
    g_signal_connect(web_view_, "context-menu", G_CALLBACK(&View::on_context_menu), this);
    g_signal_connect(web_view_, "show-option-menu", G_CALLBACK(&View::on_option_menu), this);
    g_signal_connect(web_view_, "create", G_CALLBACK(&View::on_create), this);
    g_signal_connect(web_view_, "web-process-terminated", G_CALLBACK(&View::on_terminated), this);
    g_signal_connect(web_view_, "decide-policy", G_CALLBACK(&View::on_decide_policy), this);
    g_object_set_data(G_OBJECT(web_view_), kBrowserKey, &core_);
    g_signal_connect(web_view_, "user-message-received", G_CALLBACK(&View::on_user_message), this);
    // Each would open a window of its own: printing and fullscreen are refused (an element's
    // request the page makes by other ways than kFullscreenScript's fills the view at most).
    g_signal_connect(web_view_, "print", G_CALLBACK(&View::on_print), this);
    g_signal_connect(web_view_, "enter-fullscreen", G_CALLBACK(&View::on_fullscreen), this);
    g_signal_connect(web_view_, "query-tooltip", G_CALLBACK(&View::on_query_tooltip), this);

    window_ = gtk_offscreen_window_new();
    // Nothing but the page draws: no theme background under it.
    gtk_widget_set_app_paintable(window_, TRUE);
    g_signal_connect(window_, "realize", G_CALLBACK(&View::on_realize), this);
    g_signal_connect(window_, "damage-event", G_CALLBACK(&View::on_damage), this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(&View::on_scale_factor), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
    make_input();
    timer_ = Timer::make(this);
    apply_geometry();
    gtk_widget_show_all(window_);
}

View::~View() {
    close_menu();
    inspector_.reset();
    input_.reset();
    forget_document_start(web_view_);
    g_signal_handlers_disconnect_by_data(web_view_, this);
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    if (gdk_window_) g_signal_handlers_disconnect_by_data(gdk_window_, this);
    gtk_widget_destroy(window_);
    g_object_unref(web_view_);
    g_object_unref(content_);
    g_object_unref(settings_);
    g_source_destroy(&timer_->source);
    g_source_unref(&timer_->source);
    if (surface_) cairo_surface_destroy(surface_);
    cairo_region_destroy(pending_);
    cairo_region_destroy(snapshot_damage_);
}

void View::load(const std::string& url) {
    core_.frames->expect_main(url);
    webkit_web_view_load_uri(web_view_, url.c_str());
}

void View::set_geometry(const Geometry& geometry) {
    if (geometry == geometry_) return;
    geometry_ = geometry;
    // The list was placed for the old geometry.
    if (menu_) webkit_option_menu_close(menu_->menu);
    apply_geometry();
}

void View::apply_geometry() {
    const int window_scale = std::max(1, gtk_widget_get_scale_factor(window_));
    const double zoom = geometry_.scale / window_scale;
    const int width = std::max(1, static_cast<int>(std::lround(geometry_.width * zoom)));
    const int height = std::max(1, static_cast<int>(std::lround(geometry_.height * zoom)));
    if (zoom != zoom_) {
        webkit_web_view_set_zoom_level(web_view_, zoom);
        zoom_ = zoom;
    }
    gtk_widget_set_size_request(GTK_WIDGET(web_view_), width, height);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
    // GDK keeps an offscreen window's surface when the screen's scale changes under it, and
    // draws the page at the new scale into the old surface: only a new size makes a new one.
    if (gdk_window_ && surface_ && gdk_window_get_scale_factor(gdk_window_) != window_scale_) {
        const int now_width = gdk_window_get_width(gdk_window_);
        const int now_height = gdk_window_get_height(gdk_window_);
        gdk_window_resize(gdk_window_, now_width + 1, now_height);
        gdk_window_resize(gdk_window_, now_width, now_height);
        // Nor does GTK tell the widgets of an offscreen window, WebKit's among them, which then
        // goes on rendering at the old scale: a toplevel learns of a new scale from its next
        // configure event. One that names no window changes nothing else.
        GdkEvent* configure = gdk_event_new(GDK_CONFIGURE);
        configure->configure.send_event = TRUE;
        configure->configure.width = now_width;
        configure->configure.height = now_height;
        gtk_widget_event(window_, configure);
        gdk_event_free(configure);
        // GDK filled the new surface with the old one scaled: the page draws it anew.
        gtk_widget_queue_draw(window_);
    }
}

double View::to_view() const {
    return window_scale_ / static_cast<double>(geometry_.scale);
}

bool View::paints() const {
    const auto& o = core_.options();
    return !(o.shared_texture && o.accelerated == AcceleratedPaint::Nothing);
}

void View::evaluate(const Script& script) {
    auto* owner = new std::weak_ptr<BrowserCore>(core_.weak_from_this());
    webkit_web_view_evaluate_javascript(
        web_view_, script.code.c_str(), static_cast<gssize>(script.code.size()), nullptr,
        script.url.empty() ? nullptr : script.url.c_str(), nullptr, &View::on_evaluated, owner);
}

void View::on_evaluated(GObject* object, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<std::weak_ptr<BrowserCore>> owner(
        static_cast<std::weak_ptr<BrowserCore>*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
    if (value) g_object_unref(value);
    if (!error) return;
    // An exception of the script, reported like the page's own.
    bool thrown =
        g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED);
    std::string message = error->message ? error->message : "";
    g_error_free(error);
    if (!thrown) return;
    if (auto core = owner->lock())
        core->report_console(LOGSEVERITY_ERROR, "Uncaught " + message, "", 0);
}

void View::frame_rate_changed() {
    if (g_source_get_ready_time(&timer_->source) == -1) return;
    g_source_set_ready_time(&timer_->source, -1);
    schedule();
}

void View::begin_frame() {
    // The web process may not have drawn since the last paint: the frame asked for is owed
    // until it has.
    begin_frame_owed_ = true;
    paint();
}

// ---- Input and developer tools ---------------------------------------------------------

void View::make_input() {
    InputReports reports;
    reports.editable = [this](bool editable) { core_.report_editable(editable); };
    reports.selection = [this](const std::string& text, uint32_t from, uint32_t to) {
        core_.report_selection(text, from, to);
    };
    reports.cursor = [this](cef_cursor_type_t type) { core_.report_cursor(type); };
    input_ = std::make_unique<Input>(
        web_view_, content_, [this] { return 1.0 / to_view(); }, std::move(reports));
    input_->set_interceptor([this](const InputEvent& event) { return menu_takes(event); });
}

void View::input(InputEvent event, InputTime time) {
    input_->push(std::move(event), time);
}

void View::show_dev_tools(std::string title, cef_rect_t bounds) {
    if (!inspector_) inspector_ = std::make_unique<Inspector>(web_view_, settings_);
    inspector_->show(std::move(title), bounds);
}

// ---- Surface, damage and paints --------------------------------------------------------

void View::on_realize(GtkWidget* widget, View* self) noexcept {
    self->gdk_window_ = gtk_widget_get_window(widget);
    g_signal_connect(self->gdk_window_, "create-surface", G_CALLBACK(&View::on_create_surface),
                     self);
}

cairo_surface_t* View::on_create_surface(GdkWindow* window, int width, int height,
                                         View* self) noexcept {
    // An image surface of ours, so nothing GDK draws goes through the display server and the
    // pixels can be read where they lie.
    const int scale = std::max(1, gdk_window_get_scale_factor(window));
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
    cairo_surface_set_device_scale(surface, scale, scale);
    if (self->surface_) cairo_surface_destroy(self->surface_);
    self->surface_ = cairo_surface_reference(surface);
    self->window_scale_ = scale;
    // A new surface: its first paint is the whole frame, whatever it shows.
    cairo_rectangle_int_t all{0, 0, width * scale, height * scale};
    cairo_region_union_rectangle(self->pending_, &all);
    self->delivered_.reset();
    return surface;  // GDK's reference
}

gboolean View::on_damage(GtkWidget*, GdkEventExpose* event, View* self) noexcept {
    if (event->region) self->damaged(event->region);
    return FALSE;
}

void View::damaged(const cairo_region_t* logical) {
    cairo_region_t* region = scaled(logical, window_scale_);
    cairo_region_union(pending_, region);
    cairo_region_destroy(region);
    schedule();
}

void View::on_scale_factor(GObject*, GParamSpec*, View* self) noexcept {
    self->apply_geometry();
}

void View::schedule() {
    if (g_source_get_ready_time(&timer_->source) != -1) return;
    if (core_.options().external_begin_frame) {
        if (begin_frame_owed_) g_source_set_ready_time(&timer_->source, 0);
        return;
    }
    const gint64 interval = G_USEC_PER_SEC / std::max(1, core_.frame_rate());
    g_source_set_ready_time(&timer_->source,
                            std::max(g_get_monotonic_time(), last_paint_us_ + interval));
}

void View::paint() {
    if (!paints()) {
        cairo_region_destroy(pending_);
        pending_ = cairo_region_create();
        // What changed meanwhile is not known to the frames: a later paint is the whole one.
        delivered_.reset();
        return;
    }
    if (!surface_ || cairo_region_is_empty(pending_)) return;
    if (cpu_paint_) {
        // One snapshot at a time: damage reported meanwhile waits for the next one.
        if (!snapshot_pending_) take_snapshot();
        return;
    }
    cairo_surface_flush(surface_);
    const int width = cairo_image_surface_get_width(surface_);
    const int height = cairo_image_surface_get_height(surface_);
    cairo_rectangle_int_t bounds{0, 0, width, height};
    cairo_region_intersect_rectangle(pending_, &bounds);
    if (cairo_region_is_empty(pending_)) return;
    if (deliver(cairo_image_surface_get_data(surface_), cairo_image_surface_get_stride(surface_),
                width, height, pending_) == Delivery::Busy) {
        // Every frame is still with the UI thread: the damage waits for the next paint.
        const gint64 interval = G_USEC_PER_SEC / std::max(1, core_.frame_rate());
        if (!core_.options().external_begin_frame || begin_frame_owed_)
            g_source_set_ready_time(&timer_->source, g_get_monotonic_time() + interval);
        return;
    }
    cairo_region_destroy(pending_);
    pending_ = cairo_region_create();
}

View::Delivery View::deliver(const std::uint8_t* pixels, int stride, int width, int height,
                             const cairo_region_t* damage) {
    // The damage says where WebKit drew, the comparison what it changed there.
    cairo_region_t* changed = delivered_.changes(pixels, stride, width, height, damage);
    // Nothing of the page yet: an empty frame would only be copied and composited for nothing.
    if (cairo_region_is_empty(changed) || (!drawn_ && all_clear(pixels, stride, width, height))) {
        cairo_region_destroy(changed);
        return Delivery::Done;
    }
    pool_.damage(changed);
    std::unique_ptr<FramePool::Lease> frame = pool_.take(pixels, stride, width, height);
    if (!frame) {
        cairo_region_destroy(changed);
        return Delivery::Busy;
    }
    delivered_.commit(pixels, stride, width, height, changed);
    std::vector<PixelRect> rects = rects_of(changed, kMaxRects);
    cairo_region_destroy(changed);
    drawn_ = true;
    begin_frame_owed_ = false;
    last_paint_us_ = g_get_monotonic_time();
    core_.report_paint(PET_VIEW, std::move(frame), std::move(rects));
    return Delivery::Done;
}

void View::take_snapshot() {
    snapshot_pending_ = true;
    // What is damaged now is what the snapshot is compared in.
    cairo_region_destroy(snapshot_damage_);
    snapshot_damage_ = pending_;
    pending_ = cairo_region_create();
    auto* owner = new std::weak_ptr<BrowserCore>(core_.weak_from_this());
    // A snapshot leaves out the selection's highlight unless asked, but the page as it shows
    // has it.
    const auto options =
        static_cast<WebKitSnapshotOptions>(WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND |
                                           WEBKIT_SNAPSHOT_OPTIONS_INCLUDE_SELECTION_HIGHLIGHTING);
    webkit_web_view_get_snapshot(web_view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, options, nullptr,
                                 &View::on_snapshot, owner);
}

void View::on_snapshot(GObject* object, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<std::weak_ptr<BrowserCore>> owner(
        static_cast<std::weak_ptr<BrowserCore>*>(data));
    GError* error = nullptr;
    cairo_surface_t* shot =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, &error);
    if (error) g_error_free(error);
    auto core = owner->lock();
    View* view = core ? core->view.get() : nullptr;
    if (view && view->web_view_ == WEBKIT_WEB_VIEW(object)) view->snapshot_taken(shot);
    if (shot) cairo_surface_destroy(shot);
}

void View::snapshot_taken(cairo_surface_t* shot) {
    snapshot_pending_ = false;
    if (!surface_) return;
    const int width = cairo_image_surface_get_width(surface_);
    const int height = cairo_image_surface_get_height(surface_);
    cairo_rectangle_int_t all{0, 0, width, height};
    cairo_region_t* whole = cairo_region_create_rectangle(&all);
    const bool usable = shot && cairo_surface_get_type(shot) == CAIRO_SURFACE_TYPE_IMAGE &&
                        cairo_image_surface_get_format(shot) == CAIRO_FORMAT_ARGB32 &&
                        cairo_image_surface_get_width(shot) == width &&
                        cairo_image_surface_get_height(shot) == height;
    // Without a snapshot of this size (none yet of a page that has not committed, or the size
    // just changed), what WebKit drew into the surface stands in, compared whole.
    cairo_surface_t* source = usable ? shot : surface_;
    // Damage reported while it was taken is likely in it already: compared now too, and again
    // in the next snapshot, which it asked for.
    cairo_region_t* damage = usable ? snapshot_damage_ : whole;
    if (usable) cairo_region_union(damage, pending_);
    cairo_region_intersect_rectangle(damage, &all);
    cairo_surface_flush(source);
    // Only the damaged tiles are compared and copied: the rest of the snapshot is as delivered.
    if (deliver(cairo_image_surface_get_data(source), cairo_image_surface_get_stride(source), width,
                height, damage) == Delivery::Busy)
        cairo_region_union(pending_, damage);
    cairo_region_destroy(whole);
    cairo_region_destroy(snapshot_damage_);
    snapshot_damage_ = cairo_region_create();
    if (!cairo_region_is_empty(pending_)) schedule();
}

// ---- Loads and document-start scripts ---------------------------------------------------

void View::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, View* self) noexcept {
    const bool back = webkit_web_view_can_go_back(view);
    const bool forward = webkit_web_view_can_go_forward(view);
    self->core_.frames->set_main_loading(event == WEBKIT_LOAD_STARTED ||
                                         event == WEBKIT_LOAD_REDIRECTED);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            self->load_failed_ = false;
            // The element the list belongs to goes with its document.
            if (self->menu_) webkit_option_menu_close(self->menu_->menu);
            self->core_.report_loading(true, back, forward);
            break;
        case WEBKIT_LOAD_COMMITTED:
            forget_document_start(view);
            break;
        case WEBKIT_LOAD_FINISHED: {
            // A page that draws nothing at all is delivered as it is from now on.
            if (!self->drawn_) {
                self->drawn_ = true;
                cairo_rectangle_int_t all{0, 0, 1 << 15, 1 << 15};
                cairo_region_union_rectangle(self->pending_, &all);
                self->schedule();
            }
            if (!self->load_failed_) {
                int status = 0;
                if (WebKitWebResource* main = webkit_web_view_get_main_resource(view)) {
                    if (WebKitURIResponse* response = webkit_web_resource_get_response(main))
                        status = static_cast<int>(webkit_uri_response_get_status_code(response));
                }
                self->core_.report_load_end(status);
                self->check_http_error(status);
            }
            self->core_.report_loading(false, back, forward);
            break;
        }
        default:
            break;
    }
}

// One held response decision of the main frame. Main thread only.
struct View::Commit {
    std::shared_ptr<BrowserCore> core;
    WebKitPolicyDecision* decision;  // our reference
    std::uint64_t number;
    std::string url;
    guint timeout = 0;
    bool answered = false;
    Commit(std::shared_ptr<BrowserCore> c, WebKitPolicyDecision* d, std::uint64_t n, std::string u)
        : core(std::move(c)),
          decision(WEBKIT_POLICY_DECISION(g_object_ref(d))),
          number(n),
          url(std::move(u)) {}
    Commit(const Commit&) = delete;
    Commit& operator=(const Commit&) = delete;
    ~Commit() { g_object_unref(decision); }
};

void View::commit_document(WebKitPolicyDecision* decision, std::string url) {
    auto commit = std::make_shared<Commit>(core_.shared_from_this(), decision, ++commits_, url);
    struct Held {
        std::shared_ptr<Commit> commit;
    };
    commit->timeout = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(LOAD_START_WAIT.count()),
        [](gpointer data) noexcept -> gboolean {
            auto* held = static_cast<Held*>(data);
            held->commit->timeout = 0;
            finish_commit(held->commit, std::nullopt);
            return G_SOURCE_REMOVE;
        },
        new Held{commit}, [](gpointer data) noexcept { delete static_cast<Held*>(data); });
    core_.report_load_start(std::move(url), [commit](std::vector<Script> scripts) {
        finish_commit(commit, std::move(scripts));
    });
}

void View::finish_commit(const std::shared_ptr<Commit>& commit,
                         std::optional<std::vector<Script>> scripts) {
    if (commit->answered) return;
    commit->answered = true;
    if (commit->timeout) g_source_remove(std::exchange(commit->timeout, 0));
    View* view = commit->core->view.get();
    if (!view || commit->number != view->commits_) {
        // A newer response of the main frame replaced this navigation.
        webkit_policy_decision_ignore(commit->decision);
        return;
    }
    if (!scripts)
        log("on_load_start did not return within ", std::to_string(LOAD_START_WAIT.count()),
            " ms; the new document commits without the scripts it runs");
    // Sent before the decision: the web process that commits reads them first.
    send_document_start(view->web_view_, commit->url, scripts.value_or(std::vector<Script>{}));
    webkit_policy_decision_use(commit->decision);
}

gboolean View::on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error,
                              View* self) noexcept {
    self->load_failed_ = true;
    const int code = net_error(error);
    const std::string message = error ? text_or_empty(error->message) : "";
    self->core_.report_load_error(code, message, text_or_empty(uri));
    // A stopped load shows nothing, as with WebKit's own page; a plug-in's load is its own.
    if (code == -3 || (error && error->domain == g_quark_try_string("WebKitPluginError")))
        return FALSE;
    // WebKit's own page has no background: over a program's layers under a transparent page it
    // would not be read.
    self->show_error_page(load_error_page(text_or_empty(uri), code, message), uri);
    return TRUE;
}

void View::show_error_page(const std::string& html, const char* uri) {
    webkit_web_view_load_alternate_html(web_view_, html.c_str(), uri, uri);
}

void View::reload() {
    webkit_web_view_reload(web_view_);
}

// A document that an HTTP error answered without a body gets the error page, as its server left
// nothing to read; one with a body is the server's page.
void View::check_http_error(int status) {
    WebKitWebResource* main = webkit_web_view_get_main_resource(web_view_);
    if (status < 400 || !main) return;
    struct Check {
        std::weak_ptr<BrowserCore> owner;
        WebKitWebResource* resource;  // our reference
        int status;
    };
    auto* check =
        new Check{core_.weak_from_this(), WEBKIT_WEB_RESOURCE(g_object_ref(main)), status};
    webkit_web_resource_get_data(
        main, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) noexcept {
            std::unique_ptr<Check> check(static_cast<Check*>(data));
            gsize length = 0;
            guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(object), result,
                                                                &length, nullptr);
            // WebKit ends the data of an empty body with one NUL byte.
            bool blank = true;
            for (gsize i = 0; bytes && i < length && blank; ++i)
                blank = bytes[i] == 0 || g_ascii_isspace(bytes[i]);
            g_free(bytes);
            auto core = check->owner.lock();
            View* view = core ? core->view.get() : nullptr;
            // Only while that document still shows.
            if (blank && view &&
                webkit_web_view_get_main_resource(view->web_view_) == check->resource) {
                const std::string uri = text_or_empty(webkit_web_resource_get_uri(check->resource));
                view->show_error_page(http_error_page(uri, check->status), uri.c_str());
            }
            g_object_unref(check->resource);
        },
        check);
}

void View::on_uri(GObject*, GParamSpec*, View* self) noexcept {
    self->core_.report_address(text_or_empty(webkit_web_view_get_uri(self->web_view_)));
}

void View::on_title(GObject*, GParamSpec*, View* self) noexcept {
    self->core_.report_title(text_or_empty(webkit_web_view_get_title(self->web_view_)));
}

void View::on_progress(GObject*, GParamSpec*, View* self) noexcept {
    self->core_.report_progress(webkit_web_view_get_estimated_load_progress(self->web_view_));
}

// ---- Page requests ---------------------------------------------------------------------

gboolean View::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, View* self) noexcept {
    cef_jsdialog_type_t type = JSDIALOGTYPE_ALERT;
    bool before_unload = false;
    std::string default_text;
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            type = JSDIALOGTYPE_CONFIRM;
            break;
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
            type = JSDIALOGTYPE_PROMPT;
            default_text = text_or_empty(webkit_script_dialog_prompt_get_default_text(dialog));
            break;
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            before_unload = true;
            break;
        default:
            break;
    }
    // Answered later, from the UI thread's verdict: the page waits, the main loop does not.
    self->core_.report_dialog(type, before_unload,
                              text_or_empty(webkit_script_dialog_get_message(dialog)),
                              std::move(default_text), make_jsdialog_callback(dialog));
    return TRUE;
}

gboolean View::on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request,
                               View* self) noexcept {
    self->core_.report_file_chooser(webkit_file_chooser_request_get_select_multiple(request),
                                    accept_filters(request), make_file_dialog_callback(request));
    return TRUE;
}

gboolean View::on_color_chooser(WebKitWebView*, WebKitColorChooserRequest* request,
                                View*) noexcept {
    webkit_color_chooser_request_cancel(request);
    return TRUE;
}

gboolean View::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                               View* self) noexcept {
    self->core_.report_context_menu();
    return TRUE;  // never shown: it would be a window of its own
}

GtkWidget* View::on_create(WebKitWebView*, WebKitNavigationAction* action, View* self) noexcept {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string url = request ? text_or_empty(webkit_uri_request_get_uri(request)) : "";
    // A followed link opens a tab, a script's window.open a popup (the engine's dispositions).
    int disposition =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED
            ? 3
            : 5;
    self->core_.report_popup_request(std::move(url), disposition,
                                     webkit_navigation_action_is_user_gesture(action));
    return nullptr;
}

void View::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                         View* self) noexcept {
    if (self->menu_) webkit_option_menu_close(self->menu_->menu);
    Termination why = Termination::Crashed;
    if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) why = Termination::OutOfMemory;
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) why = Termination::ByRequest;
    self->core_.report_terminated(why);
}

gboolean View::on_user_message(WebKitWebView*, WebKitUserMessage* message, View* self) noexcept {
    return on_extension_message(self->core_, message) ? TRUE : FALSE;
}

BrowserCore* browser_of(WebKitWebView* web_view) {
    return web_view ? static_cast<BrowserCore*>(g_object_get_data(G_OBJECT(web_view), kBrowserKey))
                    : nullptr;
}

gboolean View::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, View* self) noexcept {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return decide_navigation(self->core_, decision) ? TRUE : FALSE;
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* shown = webkit_response_policy_decision_get_response(response);
    if (webkit_response_policy_decision_is_mime_type_supported(response) && shown &&
        !is_attachment(shown)) {
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        // The main frame's next document, at the URL it will have: the program chooses its
        // document-start scripts now.
        self->commit_document(decision, text_or_empty(webkit_uri_response_get_uri(shown)));
        return TRUE;
    }
    // WebKit would download it (a type it does not show, or an attachment); the engine has no
    // downloads.
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
    log("not downloading ", text_or_empty(request ? webkit_uri_request_get_uri(request) : nullptr),
        ": this engine has no downloads");
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean View::on_print(WebKitWebView*, WebKitPrintOperation*, View*) noexcept {
    return TRUE;
}

gboolean View::on_fullscreen(WebKitWebView*, View*) noexcept {
    return TRUE;
}

gboolean View::on_query_tooltip(GtkWidget* widget, int, int, gboolean, GtkTooltip*,
                                View*) noexcept {
    // A tooltip would be a window of its own.
    g_signal_stop_emission_by_name(widget, "query-tooltip");
    return FALSE;
}

void View::on_console(WebKitUserContentManager*, WebKitJavascriptResult* result,
                      View* self) noexcept {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_array(value)) return;
    auto item = [&](guint index) { return jsc_value_object_get_property_at_index(value, index); };
    JSCValue* level = item(0);
    JSCValue* message = item(1);
    JSCValue* source = item(2);
    JSCValue* line = item(3);
    int severity = std::clamp(jsc_value_to_int32(level), 1, 4);
    char* text = jsc_value_to_string(message);
    char* where = jsc_value_to_string(source);
    self->core_.report_console(static_cast<cef_log_severity_t>(severity), text_or_empty(text),
                               text_or_empty(where), jsc_value_to_int32(line));
    g_free(text);
    g_free(where);
    for (JSCValue* v : {level, message, source, line}) g_object_unref(v);
}

// ---- The <select> list -----------------------------------------------------------------

gboolean View::on_option_menu(WebKitWebView*, WebKitOptionMenu* menu, GdkEvent*,
                              GdkRectangle* element, View* self) noexcept {
    if (element) self->open_menu(menu, *element);
    return TRUE;  // WebKit's own would be a menu window
}

void View::open_menu(WebKitOptionMenu* menu, const GdkRectangle& element) {
    close_menu();
    menu_ = std::make_unique<Menu>(menu);
    g_signal_connect(menu, "close", G_CALLBACK(&View::on_menu_close), this);
    for (guint i = 0, n = webkit_option_menu_get_n_items(menu); i < n; ++i) {
        WebKitOptionMenuItem* item = webkit_option_menu_get_item(menu, i);
        MenuItem entry;
        entry.label = text_or_empty(webkit_option_menu_item_get_label(item));
        entry.group_label = webkit_option_menu_item_is_group_label(item);
        entry.group_child = webkit_option_menu_item_is_group_child(item);
        entry.enabled = webkit_option_menu_item_is_enabled(item);
        entry.selected = webkit_option_menu_item_is_selected(item);
        if (entry.selected && menu_->highlighted < 0) menu_->highlighted = static_cast<int>(i);
        menu_->items.push_back(std::move(entry));
    }
    const double f = to_view();
    PixelRect anchor{static_cast<int>(std::floor(element.x * f)),
                     static_cast<int>(std::floor(element.y * f)),
                     static_cast<int>(std::ceil(element.width * f)),
                     static_cast<int>(std::ceil(element.height * f))};
    menu_->layout = layout_option_menu(menu_->items, anchor, geometry_.width, geometry_.height);
    menu_->first_row = option_menu_scroll_to(menu_->layout, static_cast<int>(menu_->items.size()),
                                             0, menu_->highlighted);
    core_.report_popup_show(true);
    core_.report_popup_size(menu_->layout.rect);
    draw_menu();
}

void View::draw_menu() {
    if (!menu_ || !paints()) return;
    cairo_surface_t* picture = draw_option_menu(menu_->items, menu_->layout, geometry_.scale,
                                                menu_->first_row, menu_->highlighted);
    const int width = cairo_image_surface_get_width(picture);
    const int height = cairo_image_surface_get_height(picture);
    cairo_rectangle_int_t all{0, 0, width, height};
    cairo_region_t* region = cairo_region_create_rectangle(&all);
    menu_->pool.damage(region);
    cairo_region_destroy(region);
    std::unique_ptr<FramePool::Lease> frame =
        menu_->pool.take(cairo_image_surface_get_data(picture),
                         cairo_image_surface_get_stride(picture), width, height);
    // Both frames still with the UI thread: the next change draws the list again.
    if (frame) core_.report_paint(PET_POPUP, std::move(frame), {{0, 0, width, height}});
    cairo_surface_destroy(picture);
}

void View::on_menu_close(WebKitOptionMenu*, View* self) noexcept {
    self->close_menu();
}

void View::close_menu() {
    if (!menu_) return;
    g_signal_handlers_disconnect_by_data(menu_->menu, this);
    menu_.reset();
    core_.report_popup_show(false);
}

bool View::menu_contains(int x, int y) const {
    const PixelRect& r = menu_->layout.rect;
    return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

void View::menu_choose(int index) {
    if (!menu_) return;
    // Closing without an activated item leaves the element's value as it was.
    if (option_menu_choosable(menu_->items, index))
        webkit_option_menu_activate_item(menu_->menu, static_cast<guint>(index));
    webkit_option_menu_close(menu_->menu);  // its "close" closes the list here
}

void View::menu_highlight(int index) {
    if (!menu_ || index == menu_->highlighted || !option_menu_choosable(menu_->items, index))
        return;
    menu_->highlighted = index;
    menu_->first_row = option_menu_scroll_to(menu_->layout, static_cast<int>(menu_->items.size()),
                                             menu_->first_row, index);
    draw_menu();
}

void View::menu_key(const KeyInput& key) {
    const int count = static_cast<int>(menu_->items.size());
    const int page = std::max(menu_->layout.rows - 1, 1);
    const int at = menu_->highlighted;
    switch (key.windows_key_code) {
        case 0x26:  // Up
            return menu_highlight(option_menu_step(menu_->items, at, -1));
        case 0x28:  // Down
            return menu_highlight(option_menu_step(menu_->items, at, 1));
        case 0x21:  // Page Up
            return menu_highlight(option_menu_step(menu_->items, at, -page));
        case 0x22:  // Page Down
            return menu_highlight(option_menu_step(menu_->items, at, page));
        case 0x24:  // Home
            return menu_highlight(option_menu_step(menu_->items, -1, 1));
        case 0x23:  // End
            return menu_highlight(option_menu_step(menu_->items, count, -1));
        case 0x0D:  // Return
            return menu_choose(at);
        case 0x1B:  // Escape
            return menu_choose(-1);
        default:
            return;  // the list has no other keys; the page gets none while it shows
    }
}

bool View::menu_takes(const InputEvent& event) {
    if (const auto* key = std::get_if<KeyInput>(&event)) {
        const std::pair<int, int> id{key->native_key_code, key->windows_key_code};
        switch (key->type) {
            case KEYEVENT_RAWKEYDOWN:
            case KEYEVENT_KEYDOWN:
                menu_press_.reset();
                if (!menu_) return false;
                menu_press_ = id;
                if (std::find(menu_keys_held_.begin(), menu_keys_held_.end(), id) ==
                    menu_keys_held_.end())
                    menu_keys_held_.push_back(id);
                menu_key(*key);
                return true;
            case KEYEVENT_CHAR:
                // The character of a press the list took; text of its own goes nowhere while
                // the list shows.
                if (menu_press_ == id) return menu_press_.reset(), true;
                menu_press_.reset();
                return menu_ != nullptr;
            case KEYEVENT_KEYUP: {
                auto held = std::find(menu_keys_held_.begin(), menu_keys_held_.end(), id);
                if (held == menu_keys_held_.end()) return false;
                menu_keys_held_.erase(held);
                return true;
            }
        }
        return false;
    }
    if (const auto* click = std::get_if<ClickInput>(&event)) {
        if (click->up) {
            if (menu_button_held_ != click->button) return false;
            menu_button_held_.reset();
            if (menu_ && click->button == MBT_LEFT) {
                const int index =
                    option_menu_item_at(menu_->layout, static_cast<int>(menu_->items.size()),
                                        menu_->first_row, click->x, click->y);
                if (option_menu_choosable(menu_->items, index)) menu_choose(index);
            }
            return true;
        }
        if (!menu_) return false;
        // A press on the list waits for its release to choose; one elsewhere only closes it.
        menu_button_held_ = click->button;
        if (!menu_contains(click->x, click->y)) {
            menu_choose(-1);
        } else if (click->button == MBT_LEFT) {
            menu_highlight(option_menu_item_at(menu_->layout, static_cast<int>(menu_->items.size()),
                                               menu_->first_row, click->x, click->y));
        }
        return true;
    }
    if (!menu_) return false;
    if (const auto* move = std::get_if<MoveInput>(&event)) {
        if (move->leave) return false;
        const int index = option_menu_item_at(menu_->layout, static_cast<int>(menu_->items.size()),
                                              menu_->first_row, move->x, move->y);
        if (index >= 0) menu_highlight(index);
        return menu_contains(move->x, move->y);  // the page below the list sees no pointer
    }
    if (const auto* wheel = std::get_if<WheelInput>(&event)) {
        if (!menu_contains(wheel->x, wheel->y)) {
            menu_choose(-1);  // the page scrolls away from where the list belongs
            return false;
        }
        // A notch (120 units) scrolls three rows; a touchpad's small steps add up to them.
        menu_->wheel_units += wheel->delta_y;
        const int rows = -menu_->wheel_units / 40;
        menu_->wheel_units %= 40;
        const int count = static_cast<int>(menu_->items.size());
        const int first =
            std::clamp(menu_->first_row + rows, 0, std::max(count - menu_->layout.rows, 0));
        if (first != menu_->first_row) {
            menu_->first_row = first;
            draw_menu();
        }
        return true;
    }
    if (const auto* focus = std::get_if<FocusInput>(&event)) {
        if (!focus->focus) menu_choose(-1);
        return false;
    }
    return false;
}

}  // namespace engine
