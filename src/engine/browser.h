#pragma once

// The engine's browsers: the renderer that makes them, and per browser the state its counted
// objects (browser, host, main frame) share across threads.
//
// Threads. Host, browser and frame methods run on any thread and only post: the client's
// handlers run on the UI thread, WebKit work on the GTK main thread (`View`), and neither thread
// waits for the other. A main-frame document waits for the program's on_load_start, bounded,
// with its response decision held (see View), not with the main thread.
//
// Lock order: `Renderer::mutex_` and `BrowserCore::mutex_` are never held together; `LoadStart`'s
// mutex is taken alone. No program code runs under any of them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/frames.h"
#include "engine/input_event.h"
#include "engine/object.h"
#include "engine/paint/paint.h"
#include "engine/resource.h"
#include "engine/switches.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace engine {

class Loop;
class View;
class BrowserCore;
class Schemes;

// How long a main-frame document waits for the program's on_load_start before it commits.
inline constexpr std::chrono::milliseconds LOAD_START_WAIT{1000};

// What a browser paints when the program asked for shared textures (see test_control.h).
enum class AcceleratedPaint { Nothing, Memfd, Cpu };

// The view in logical pixels and the device pixels per logical pixel.
struct Geometry {
    int width = 1;
    int height = 1;
    float scale = 1.0f;
    bool operator==(const Geometry&) const = default;
};

struct Script {
    std::string code;
    std::string url;  // empty: none
    int line = 0;
};

// What a web process's end looked like to WebKit.
enum class Termination { Crashed, OutOfMemory, ByRequest };

// The program's on_load_start for one main-frame document: scripts the program runs in the main
// frame during the callback are collected here instead of being run, and become that document's
// document-start scripts.
class LoadStart {
  public:
    // UI thread, during the callback.
    void add(Script script);
    // The scripts collected, once.
    std::vector<Script> take();

  private:
    std::mutex mutex_;  // guards scripts_
    std::vector<Script> scripts_;
};

struct RendererSettings {
    bool sandbox = false;
    std::string sandbox_helper_path;
    std::string profile_dir;  // empty: nothing on disk
    cef_color_t background_color = 0;
    bool windowless_rendering = false;
    cef_log_severity_t log_severity = LOGSEVERITY_DEFAULT;  // console messages nobody took
    std::shared_ptr<Schemes> schemes;                       // the custom schemes and their requests
    Switches switches;  // what the browser process's command line turns off
};

// Every browser of one engine run. Made by cef_initialize, stopped and released by cef_shutdown.
class Renderer : public std::enable_shared_from_this<Renderer> {
  public:
    // `ui` stays valid until `stop`; `init_thread` is the thread that ran cef_initialize.
    Renderer(RendererSettings settings, Loop* ui, std::thread::id init_thread);
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;
    ~Renderer();

    // cef_browser_host_create_browser (any thread): 1, or 0 with the reason logged.
    int create_browser(const cef_window_info_t* window_info, cef_client_t* client,
                       const cef_string_t* url, const cef_browser_settings_t* settings);
    // cef_shutdown, before the engine threads stop: no callback is delivered from here on.
    void stop();
    // After they stopped: every browser is dropped with the program's objects it held, on this
    // thread; WebKit's objects go on the main thread, now when this thread may run it.
    void release();

    // Runs `task` on the UI thread; dropped once stopped.
    void post_ui(std::function<void()> task);
    bool on_ui_thread() const;
    const RendererSettings& settings() const { return settings_; }

    // Main thread: the web context, made on first use.
    WebKitWebContext* web_context();
    // Main thread, from cef_initialize: the web context, and a web process for the first page
    // started at once (a hidden page loading about:blank), while the program builds its window.
    void warm_up();
    // Main thread: the hidden page whose web process the first browser's page shares; none for
    // the others, or when none was started.
    WebKitWebView* take_warm_page();
    // A closed browser leaves the registry (any thread).
    void forget(const BrowserCore* core);

  private:
    const RendererSettings settings_;
    const std::thread::id init_thread_;

    mutable std::mutex mutex_;  // guards the fields below
    Loop* ui_;                  // none once stopped
    std::vector<std::shared_ptr<BrowserCore>> browsers_;
    int next_id_ = 1;

    WebKitWebContext* context_ = nullptr;  // main thread only
    WebKitWebView* warm_ = nullptr;        // main thread only; our reference
    bool warm_taken_ = false;              // main thread only
};

// One browser. Lives as long as any of its counted objects, or a task that holds it.
class BrowserCore : public std::enable_shared_from_this<BrowserCore> {
  public:
    struct Options {
        int id = 0;
        std::string url;
        cef_rect_t bounds{};
        bool shared_texture = false;
        bool external_begin_frame = false;
        AcceleratedPaint accelerated = AcceleratedPaint::Nothing;
        cef_color_t background = 0;
    };

    BrowserCore(std::shared_ptr<Renderer> renderer, Ref<cef_client_t> client, Options options,
                int frame_rate);
    BrowserCore(const BrowserCore&) = delete;
    BrowserCore& operator=(const BrowserCore&) = delete;
    ~BrowserCore();

    // Makes the counted objects; once, right after construction.
    void make_objects();
    // The first steps, on the UI thread: the client's handlers and the geometry, then the view.
    void start();
    // No callback is delivered from now on (any thread).
    void halt();
    // Closed: gives up the program's objects (the client and its handlers) and the engine's own
    // references. On the UI thread, or once it has ended.
    void drop();

    // ---- Any thread.
    const Options& options() const { return options_; }
    bool closed() const { return closed_.load(std::memory_order_acquire); }
    int frame_rate() const { return frame_rate_.load(std::memory_order_relaxed); }
    std::string url() const;
    // New references for the program; none once closed.
    cef_browser_t* new_browser_ref() const;
    cef_browser_host_t* new_host_ref() const;
    cef_frame_t* new_frame_ref() const;
    // The main frame as the document at `document_url` sees it: its URL is that document's, not
    // the view's, which already shows a navigation's target while the document still runs (a
    // redirect the program is about to refuse). None once closed.
    cef_frame_t* new_document_frame_ref(std::string document_url);

    // Host and frame methods.
    void close(bool force);
    void reload();
    void requery_geometry();
    void external_begin_frame();
    void set_frame_rate(int rate);
    void execute(Script script);
    // Input and the developer tools: delivered on the main thread in the order of the calls.
    void send_input(InputEvent event);
    void show_dev_tools(const cef_window_info_t* window_info,
                        const cef_browser_settings_t* settings);

    // ---- The view's reports (main thread): each posts its callbacks to the UI thread.
    void report_paint(cef_paint_element_type_t type, std::shared_ptr<FramePool::Lease> frame,
                      std::vector<PixelRect> rects);
    void report_popup_show(bool show);
    void report_popup_size(PixelRect rect);
    void report_loading(bool loading, bool can_go_back, bool can_go_forward);
    // Posts on_load_start for the main frame's document at `url`; `done` runs on the main
    // thread with the scripts the program ran, once (with none when the browser closed first).
    void report_load_start(std::string url, std::function<void(std::vector<Script>)> done);
    void report_load_end(int status);
    void report_load_error(int code, std::string text, std::string url);
    void report_address(std::string url);
    void report_title(std::string title);
    void report_progress(double progress);
    void report_console(cef_log_severity_t level, std::string message, std::string source,
                        int line);
    // `callback` answers the dialog once (dismissed when dropped unanswered).
    void report_dialog(cef_jsdialog_type_t type, bool before_unload, std::string message,
                       std::string default_text, Ref<cef_jsdialog_callback_t> callback);
    void report_file_chooser(bool multiple, std::vector<std::string> filters,
                             Ref<cef_file_dialog_callback_t> callback);
    void report_context_menu();
    void report_popup_request(std::string url, int disposition, bool user_gesture);
    void report_terminated(Termination why);
    void report_editable(bool editable);
    void report_selection(std::string text, uint32_t from, uint32_t to);
    void report_cursor(cef_cursor_type_t type);

    // Main thread only: the page, once built.
    std::unique_ptr<View> view;
    // The frames the web-process extension reported.
    const std::shared_ptr<FrameTable> frames;
    std::shared_ptr<Schemes> schemes() const { return renderer_->settings().schemes; }
    const Switches& switches() const { return renderer_->settings().switches; }
    // A navigation of some frame: on_before_browse on the UI thread, then `answer` (true: go
    // on) on the main thread. Answered true at once without a request handler.
    void report_navigation(FrameTable::Origin origin, HttpRequest request, bool user_gesture,
                           bool redirect, std::function<void(bool)> answer);

  private:
    struct Handlers;

    // Runs `body` on the UI thread unless the browser is closed by then.
    void on_ui(std::function<void(BrowserCore&)> body);
    void build_view(const Geometry& geometry);  // main thread
    void close_on_ui(bool force);
    Geometry query_geometry();  // UI thread
    void deliver_paint(cef_paint_element_type_t type, const Frame& frame,
                       const std::vector<PixelRect>& rects);              // UI thread
    void deliver_load_start(LoadStart& capture, const std::string& url);  // UI thread
    // A new reference to the browser for a callback (UI thread).
    cef_browser_t* browser_arg();
    cef_frame_t* frame_arg();

    const std::shared_ptr<Renderer> renderer_;
    const Options options_;
    std::atomic<int> frame_rate_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> begin_frame_posted_{false};

    mutable std::mutex mutex_;  // guards the fields below
    std::string url_;
    // The engine's own references to its objects; given up at close.
    Ref<cef_browser_t> browser_;
    Ref<cef_browser_host_t> host_;
    Ref<cef_frame_t> frame_;

    // UI thread only (and the releasing thread once the engine threads ended).
    Ref<cef_client_t> client_;
    std::unique_ptr<Handlers> handlers_;
    LoadStart* capture_ = nullptr;  // set while on_load_start runs
    bool closing_ = false;
};

}  // namespace engine
