#pragma once

// A browser's page on the GTK main thread: a WebKitWebView in a GtkOffscreenWindow, drawn into an
// image surface of ours. Where GL reaches a GPU, WebKit composites the page with GL in its web
// process (hardware acceleration ALWAYS, in this view's own settings). Where GL is Mesa's software
// rasteriser, whose shaders alone take a second or more to build, WebKit paints on the CPU
// (NEVER); its CPU backing store draws updates over its old pixels, so a part of the page turning
// transparent would keep what it showed (a bare WebKitGTK window does the same; clearing the
// window under the view, an RGBA visual or a transparent CSS background do not reach it), and
// each paint there is a snapshot of the page with a transparent background instead, taken when
// WebKit reports damage. Each paint compares the damaged part with what was delivered last, by
// tile, and copies only the tiles that changed into the paint frames. Until the page has drawn
// something (or its first load finished), a frame with nothing in it is not delivered.
//
// Main thread only, from construction to destruction. What the page does is reported through
// the browser's `report_*` calls, which post to the UI thread. A main-frame document waits for
// the program's on_load_start before it commits: its response decision is held (at most
// LOAD_START_WAIT) while the main loop goes on, and the scripts the program ran go to the web
// processes, for that document only, before the decision lets it commit.
//
// Geometry: the view is W × H logical pixels at scale S. GDK gives the offscreen window a whole
// scale of its own (s, the screen's); the web view is made W·S/s × H·S/s of GDK's logical pixels
// with page zoom S/s, so the page lays out W × H CSS pixels and draws W·S × H·S device pixels.
// window.devicePixelRatio is s: a scale the screen does not have is a page zoom.

#include <cairo.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/browser.h"
#include "engine/input.h"
#include "engine/paint/paint.h"

namespace engine {

class Inspector;

// The browser of one of the engine's web views; null for another view (main thread).
BrowserCore* browser_of(WebKitWebView* web_view);

class View {
  public:
    // `related`: a page whose web process this one shares, or none.
    View(BrowserCore& core, WebKitWebContext* context, WebKitWebView* related,
         const Geometry& geometry);
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View();

    void load(const std::string& url);
    void reload();
    void set_geometry(const Geometry& geometry);
    void evaluate(const Script& script);
    // With external begin-frames: one paint now, when anything changed.
    void begin_frame();
    void frame_rate_changed();
    void input(InputEvent event, InputTime time);
    void show_dev_tools(std::string title, cef_rect_t bounds);

  private:
    struct Timer;
    struct Menu;

    void apply_geometry();
    void make_input();
    bool paints() const;
    void damaged(const cairo_region_t* logical);
    void schedule();
    void paint();
    enum class Delivery { Done, Busy };
    // Delivers what changed of `pixels` (cairo ARGB32, `stride` bytes per row) within `damage`;
    // Busy while every paint frame is still with the UI thread.
    Delivery deliver(const std::uint8_t* pixels, int stride, int width, int height,
                     const cairo_region_t* damage);
    void take_snapshot();
    void snapshot_taken(cairo_surface_t* shot);
    static void on_snapshot(GObject* object, GAsyncResult* result, gpointer data) noexcept;
    struct Commit;
    // The main frame's response for `url` came: on_load_start, then the document commits.
    void commit_document(WebKitPolicyDecision* decision, std::string url);
    static void finish_commit(const std::shared_ptr<Commit>& commit,
                              std::optional<std::vector<Script>> scripts);
    // The engine's error page in place of the document of `uri`.
    void show_error_page(const std::string& html, const char* uri);
    void check_http_error(int status);
    void open_menu(WebKitOptionMenu* menu, const GdkRectangle& element);
    void close_menu();
    void draw_menu();
    // The open list's share of the input; true for what it took (see Input::set_interceptor).
    bool menu_takes(const InputEvent& event);
    void menu_key(const KeyInput& key);
    // Whether the open list covers point (x, y) of the view.
    bool menu_contains(int x, int y) const;
    void menu_highlight(int index);
    // Chooses item `index` (-1: none, the value stays) and closes the list.
    void menu_choose(int index);
    // GDK's logical pixels of the web view to logical pixels of the browser's view.
    double to_view() const;

    static void on_realize(GtkWidget* widget, View* self) noexcept;
    static cairo_surface_t* on_create_surface(GdkWindow* window, int width, int height,
                                              View* self) noexcept;
    static gboolean on_damage(GtkWidget* widget, GdkEventExpose* event, View* self) noexcept;
    static void on_scale_factor(GObject* object, GParamSpec* spec, View* self) noexcept;
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, View* self) noexcept;
    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, const char* uri,
                                   GError* error, View* self) noexcept;
    static void on_uri(GObject* object, GParamSpec* spec, View* self) noexcept;
    static void on_title(GObject* object, GParamSpec* spec, View* self) noexcept;
    static void on_progress(GObject* object, GParamSpec* spec, View* self) noexcept;
    static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog,
                                     View* self) noexcept;
    static gboolean on_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request,
                                    View* self) noexcept;
    static gboolean on_color_chooser(WebKitWebView* view, WebKitColorChooserRequest* request,
                                     View* self) noexcept;
    static gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                    WebKitHitTestResult* hit, View* self) noexcept;
    static gboolean on_option_menu(WebKitWebView* view, WebKitOptionMenu* menu, GdkEvent* event,
                                   GdkRectangle* element, View* self) noexcept;
    static void on_menu_close(WebKitOptionMenu* menu, View* self) noexcept;
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action,
                                View* self) noexcept;
    static void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                              View* self) noexcept;
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, View* self) noexcept;
    static gboolean on_print(WebKitWebView* view, WebKitPrintOperation* operation,
                             View* self) noexcept;
    static gboolean on_fullscreen(WebKitWebView* view, View* self) noexcept;
    static gboolean on_query_tooltip(GtkWidget* widget, int x, int y, gboolean keyboard,
                                     GtkTooltip* tooltip, View* self) noexcept;
    static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message,
                                    View* self) noexcept;
    static void on_console(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                           View* self) noexcept;
    static void on_evaluated(GObject* object, GAsyncResult* result, gpointer data) noexcept;

    BrowserCore& core_;
    Geometry geometry_;
    double zoom_ = 1.0;
    WebKitSettings* settings_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* web_view_ = nullptr;   // our own reference
    GtkWidget* window_ = nullptr;         // the offscreen toplevel; destroyed with us
    GdkWindow* gdk_window_ = nullptr;     // its GdkWindow, once realized
    cairo_surface_t* surface_ = nullptr;  // what GDK draws the window into; our reference
    int window_scale_ = 1;
    cairo_region_t* pending_;          // device pixels drawn since the last paint
    cairo_region_t* snapshot_damage_;  // what was damaged when the snapshot in flight was asked for
    Delivered delivered_;              // the surface's pixels as the last paints left them
    FramePool pool_;
    Timer* timer_ = nullptr;
    gint64 last_paint_us_ = 0;
    bool begin_frame_owed_ = false;  // an external begin-frame came and nothing new was painted
    bool cpu_paint_ = false;         // WebKit paints on the CPU; paints are snapshots
    bool snapshot_pending_ = false;
    bool drawn_ = false;  // a frame with something in it was delivered, or the first load ended
    bool load_failed_ = false;
    std::uint64_t commits_ = 0;  // main-frame responses so far; a newer one makes older ones stale
    std::unique_ptr<Menu> menu_;
    // Input the list took whose rest (a char event, a release) must not reach the page either,
    // even once the list has closed.
    std::optional<std::pair<int, int>> menu_press_;  // native and Windows key code
    std::vector<std::pair<int, int>> menu_keys_held_;
    std::optional<cef_mouse_button_type_t> menu_button_held_;
    std::unique_ptr<Input> input_;
    std::unique_ptr<Inspector> inspector_;
};

}  // namespace engine
