#pragma once

// What the rendering tests of the engine layer share: a program side that records every
// callback of a browser (and keeps its paints as the frame store would), a loopback HTTP server
// with a table of pages, the engine's start and stop, and the GTK main loop run with a deadline.

#include <gtk/gtk.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "program_objects.h"
#include "support/http_server.h"
#include "support/main_loop.h"

namespace engine_test {

using namespace std::chrono_literals;

using support::pump_for;
using support::pump_until;

// A page of the server.
struct Page {
    int status = 200;
    std::string type = "text/html";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {};
};

// Serves its pages on 127.0.0.1 by path, whatever the query; "/redirect?to=URL" redirects to
// URL, and any other path is 404.
class Server {
  public:
    explicit Server(std::map<std::string, Page> pages);
    std::string url(const std::string& path) const { return http_.url(path); }

  private:
    support::HttpServer http_;
};

// Whole frames of one layer, built the way the frame store builds them: a paint of the same size
// with dirty rectangles copies only those, anything else copies the whole buffer.
struct Layer {
    std::vector<std::uint8_t> pixels;
    int width = 0;
    int height = 0;
    // Paints whose dirty rectangles left the layer unlike the whole buffer they came with.
    int mismatches = 0;

    void apply(const void* buffer, int w, int h, const cef_rect_t* rects, std::size_t count);
    // B, G, R, A at a pixel.
    std::array<int, 4> at(int x, int y) const;
};

struct PaintRecord {
    cef_paint_element_type_t type;
    std::vector<cef_rect_t> rects;
    int width = 0;
    int height = 0;
    bool accelerated = false;
    std::string thread;
};

// Everything the program side saw, guarded by one mutex.
class Recorder {
  public:
    // ---- What the program answers (set before the browser is made).
    std::atomic<int> view_width{400};
    std::atomic<int> view_height{300};
    std::atomic<float> scale{1.0f};
    // do_close answers this many times 1 (keep the browser) before answering 0.
    std::atomic<int> keep_open{0};
    // Run in the main frame from on_load_start, then the callback sleeps this long.
    std::string load_start_script;
    std::chrono::milliseconds load_start_delay{0};
    // on_file_dialog answers with these paths.
    std::vector<std::string> chosen_files;
    // on_accelerated_paint: called with each paint's first plane descriptor (valid during it).
    std::function<void(int fd, const cef_accelerated_paint_info_t&)> on_accelerated;

    // ---- What happened.
    void event(std::string line);
    std::vector<std::string> events();
    bool has_event(const std::string& line);
    // The first event that starts with `prefix`; empty when none.
    std::string event_starting(const std::string& prefix);
    std::size_t count_starting(const std::string& prefix);
    // Waits without running the main loop.
    bool wait_event(const std::string& line, std::chrono::milliseconds timeout);

    std::vector<PaintRecord> paints();
    std::size_t paint_count();
    Layer layer(cef_paint_element_type_t type);

    cef_browser_t* browser();  // a new reference, or null
    bool has_browser();
    void set_browser(cef_browser_t* browser);
    void paint(cef_paint_element_type_t type, const cef_rect_t* rects, std::size_t count,
               const void* buffer, int w, int h);
    void accelerated(cef_paint_element_type_t type, const cef_rect_t* rects, std::size_t count,
                     const cef_accelerated_paint_info_t* info);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::vector<PaintRecord> paints_;
    Layer view_;
    Layer popup_;
    cef_browser_t* browser_ = nullptr;
};

// The recorder the callbacks report to; one per process.
Recorder& recorder();
// Forgets everything of the last browser.
void reset_recorder();

// A client whose every handler reports to `recorder()`; the caller owns the reference.
Counted<cef_client_t>* new_client(std::atomic<int>* freed = nullptr);

// Starts the engine with windowless rendering, no cache, `no_sandbox` and `app` (may be null; the
// engine takes its own reference); true on success.
bool start_engine(bool no_sandbox = true, cef_app_t* app = nullptr);

struct BrowserOptions {
    int frame_rate = 60;
    bool external_begin_frame = false;
    bool shared_texture = false;
};

// Requests a browser for `url` with `client`; 1 when requested.
int create_browser(cef_client_t* client, const std::string& url, const BrowserOptions& options);

// Host calls on the recorded browser; false when there is none.
bool with_host(const std::function<void(cef_browser_host_t*)>& call);
// Runs `script` in the recorded browser's main frame.
bool execute(const std::string& script);

// The web view of the engine's offscreen window, found through GTK; null when none.
GtkWidget* engine_web_view();
// A press and release of `button` at a point of the web view (GDK's logical pixels).
void click(GtkWidget* view, int x, int y, int button);
// Toplevel windows shown on the display (the engine's offscreen windows are not).
int shown_windows();

std::string thread_name();

// pid → (parent pid, name) of every process.
std::map<pid_t, std::pair<pid_t, std::string>> processes();

}  // namespace engine_test
