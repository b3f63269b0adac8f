/*
 * Gives the engine tests a page server, a client whose callbacks write down what the engine does,
 * and helpers that start the engine, drive a browser and look at GTK windows and processes. The
 * engine asks the client for its handlers, and their callbacks turn calls into text lines, paint
 * records and a stored browser in the current Recorder. Tests read or wait for these from another
 * thread, so the events, paints, layers and browser pointer share one mutex. A test resets the
 * recorder, starts the engine, makes a client and then creates a browser; with_host and execute
 * return false until on_after_created has stored that browser.
 */
#include "render_support.h"

#include <dirent.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

namespace engine_test {

std::string thread_name() {
    // Linux keeps thread names to 15 characters and a terminator, so 32 bytes hold a whole name;
    // if the call fails, the zeroed buffer gives an empty string.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// ---- The server ------------------------------------------------------------------------

Server::Server(std::map<std::string, Page> pages) {
    // The handler owns the page map, which was moved into it, so the caller's map need not outlive
    // the constructor.
    http_.fallback([pages = std::move(pages)](const support::RecordedRequest& request) {
        const std::string path = request.path();
        // Both conditions are needed: "/redirect" without a "to" query is looked up like an
        // ordinary page, and a "to" on another path is ignored.
        if (auto to = request.query("to"); to && path == "/redirect")
            return support::Answer{.status = 302, .headers = {{"Location", *to}}};
        auto it = pages.find(path);
        if (it == pages.end()) return support::Answer{.status = 404, .body = "none"};
        const Page& page = it->second;
        return support::Answer{.status = page.status,
                               .headers = page.headers,
                               .content_type = page.type,
                               .body = page.body};
    });
}

// ---- Layers ----------------------------------------------------------------------------

void Layer::apply(const void* buffer, int w, int h, const cef_rect_t* rects, std::size_t count) {
    // Keeps a copy of the frame built the way a program would build it, from the dirty rectangles
    // alone, and then checks it against the full buffer. Pixels take 4 bytes and rows have no
    // padding, so a 100 pixel wide frame has rows of 400 bytes.
    const auto* src = static_cast<const std::uint8_t*>(buffer);
    const std::size_t row = static_cast<std::size_t>(w) * 4;
    // Patching needs an earlier frame of the same size. The first frame, a resize or an empty
    // rectangle list takes the whole buffer instead.
    if (w == width && h == height && count > 0) {
        for (std::size_t i = 0; i < count; ++i) {
            int x = std::clamp(rects[i].x, 0, w);
            int y = std::clamp(rects[i].y, 0, h);
            // Keeps the copy inside the frame: with w = 100, a rectangle at x = 90 with width 30
            // gives rw = min(30, 10) = 10. One that starts at or past the right edge gives 0 or
            // less and is skipped below.
            int rw = std::min(rects[i].width, w - x);
            int rh = std::min(rects[i].height, h - y);
            if (rw <= 0 || rh <= 0) continue;
            for (int yy = y; yy < y + rh; ++yy)
                std::memcpy(pixels.data() + yy * row + x * 4, src + yy * row + x * 4,
                            static_cast<std::size_t>(rw) * 4);
        }
    } else {
        width = w;
        height = h;
        pixels.assign(src, src + row * h);
    }
    // After a patch, a difference means that pixels changed outside the reported rectangles. It
    // adds one per frame, however many pixels differ; after a full copy the two are equal and
    // nothing is counted.
    if (std::memcmp(pixels.data(), src, row * h) != 0) ++mismatches;
}

// Returns the four bytes in the order they have in the paint buffer. A point outside the layer
// gives -1 four times, which no real byte can equal, so a test can tell it from black or
// transparent. With width 100, the point (3, 2) starts at byte (2 * 100 + 3) * 4 = 812.
std::array<int, 4> Layer::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return {-1, -1, -1, -1};
    const std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// ---- The recorder ----------------------------------------------------------------------

void Recorder::event(std::string line) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(line));
    // Wakes wait_event, which then searches the list again; without this, a waiting test would
    // notice the line only at its deadline.
    changed_.notify_all();
}

std::vector<std::string> Recorder::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

bool Recorder::has_event(const std::string& line) {
    std::lock_guard lock(mutex_);
    return std::find(events_.begin(), events_.end(), line) != events_.end();
}

// Returns the oldest match, or an empty string when there is none. rfind with position 0 can match
// only at the start of the line, so it works as a prefix test.
std::string Recorder::event_starting(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_)
        if (e.rfind(prefix, 0) == 0) return e;
    return {};
}

// Choose the prefix with care, since some event names begin with others: "load_start" also counts
// the "load_start_url" lines, two for one load start, and "console" also counts "console-at".
std::size_t Recorder::count_starting(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        events_.begin(), events_.end(), [&](const auto& e) { return e.rfind(prefix, 0) == 0; }));
}

// Searches the whole list and not just new lines, so an event that came before the call satisfies
// it at once. To wait for a repeat of the same line, compare counts instead. Returns false when
// the deadline passes.
bool Recorder::wait_event(const std::string& line, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return std::find(events_.begin(), events_.end(), line) != events_.end();
    });
}

std::vector<PaintRecord> Recorder::paints() {
    std::lock_guard lock(mutex_);
    return paints_;
}

std::size_t Recorder::paint_count() {
    std::lock_guard lock(mutex_);
    return paints_.size();
}

// Returns a copy, so the caller can examine the pixels while later paints go on changing the
// recorder's own layer.
Layer Recorder::layer(cef_paint_element_type_t type) {
    std::lock_guard lock(mutex_);
    return type == PET_VIEW ? view_ : popup_;
}

// The caller gets its own reference and must release it; null means there is no browser. The
// reference is added under the lock, because otherwise set_browser could release the last one
// between reading the pointer and adding to it.
cef_browser_t* Recorder::browser() {
    std::lock_guard lock(mutex_);
    if (browser_) browser_->base.add_ref(&browser_->base);
    return browser_;
}

bool Recorder::has_browser() {
    std::lock_guard lock(mutex_);
    return browser_ != nullptr;
}

// Takes over the caller's reference to the new browser and gives up the one held on the old. Null
// just clears it.
void Recorder::set_browser(cef_browser_t* browser) {
    cef_browser_t* old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(browser_, browser);
    }
    // Releasing after the lock is dropped lets whatever the release sets off use the recorder
    // without waiting on this mutex.
    if (old) release(old);
}

void Recorder::paint(cef_paint_element_type_t type, const cef_rect_t* rects, std::size_t count,
                     const void* buffer, int w, int h) {
    // Rectangles and pixels are copied before this returns, so nothing kept here points into the
    // engine's buffer. The thread name is stored with the record, which lets a test check where
    // painting happens.
    std::lock_guard lock(mutex_);
    paints_.push_back(
        {type, std::vector<cef_rect_t>(rects, rects + count), w, h, false, thread_name()});
    (type == PET_VIEW ? view_ : popup_).apply(buffer, w, h, rects, count);
    changed_.notify_all();
}

void Recorder::accelerated(cef_paint_element_type_t type, const cef_rect_t* rects,
                           std::size_t count, const cef_accelerated_paint_info_t* info) {
    // The hook runs before the lock is taken, so it may call the recorder's own locking methods.
    // It gets the first plane's descriptor, and is skipped when the frame has no planes.
    if (on_accelerated && info->plane_count > 0) on_accelerated(info->planes[0].fd, *info);
    std::lock_guard lock(mutex_);
    // An accelerated frame leaves only a record, marked true: its pixels are not read here, so
    // layer() does not change.
    paints_.push_back({type, std::vector<cef_rect_t>(rects, rects + count), info->coded_size.width,
                       info->coded_size.height, true, thread_name()});
    changed_.notify_all();
}

Recorder* g_recorder = new Recorder;

Recorder& recorder() {
    return *g_recorder;
}

void reset_recorder() {
    // A late callback may still reach the old one: it stays.
    static std::vector<Recorder*>* old = new std::vector<Recorder*>;
    // Drops the old recorder's browser reference first; the retired object is kept, and would
    // otherwise hold on to the browser for good.
    recorder().set_browser(nullptr);
    old->push_back(g_recorder);
    g_recorder = new Recorder;
}

// ---- The client ------------------------------------------------------------------------

namespace {

std::string text(const cef_string_t* s) {
    return s ? utf8(s) : "<null>";
}

// Every callback notes a thread other than the engine's UI thread.
void check_thread(const char* what) {
    std::string name = thread_name();
    if (name != "mirn-engine-ui")
        recorder().event(std::string("WRONG THREAD ") + what + " " + name);
}

// Makes a table that starts with one reference, which passes to whoever receives the pointer. The
// table frees itself on the last release and then adds one to `freed`, if that is set.
template <class T>
T* handler(std::atomic<int>* freed) {
    return &(new Counted<T>(freed))->table;
}

// Render handler.
void get_view_rect(cef_render_handler_t*, cef_browser_t* b, cef_rect_t* rect) {
    // The size is read afresh on every call, so a test can change view_width and view_height while
    // a browser is open and the next query sees the new values.
    check_thread("get_view_rect");
    *rect = {0, 0, recorder().view_width.load(), recorder().view_height.load()};
    // A callback owns a reference to the browser, frame or callback object it is given, so it must
    // release it or pass it on. A missing release keeps the object alive after the test is done
    // with it.
    release(b);
}
int get_screen_info(cef_render_handler_t*, cef_browser_t* b, cef_screen_info_t* info) {
    info->device_scale_factor = recorder().scale.load();
    info->depth = 32;
    info->depth_per_component = 8;
    info->rect = {0, 0, recorder().view_width.load(), recorder().view_height.load()};
    info->available_rect = info->rect;
    release(b);
    return 1;
}
void on_popup_show(cef_render_handler_t*, cef_browser_t* b, int show) {
    recorder().event("popup_show " + std::to_string(show));
    release(b);
}
void on_popup_size(cef_render_handler_t*, cef_browser_t* b, const cef_rect_t* r) {
    recorder().event("popup_size " + std::to_string(r->x) + "," + std::to_string(r->y) + " " +
                     std::to_string(r->width) + "x" + std::to_string(r->height));
    release(b);
}
void on_paint(cef_render_handler_t*, cef_browser_t* b, cef_paint_element_type_t type, size_t count,
              const cef_rect_t* rects, const void* buffer, int w, int h) {
    recorder().paint(type, rects, count, buffer, w, h);
    release(b);
}
void on_accelerated_paint(cef_render_handler_t*, cef_browser_t* b, cef_paint_element_type_t type,
                          size_t count, const cef_rect_t* rects,
                          const cef_accelerated_paint_info_t* info) {
    recorder().accelerated(type, rects, count, info);
    release(b);
}

void on_text_selection_changed(cef_render_handler_t*, cef_browser_t* b,
                               const cef_string_t* selected, const cef_range_t* range) {
    check_thread("on_text_selection_changed");
    // A missing range is written as "0-0" and a missing string as "<null>", so neither is mistaken
    // for an empty selection string.
    recorder().event("selection " + text(selected) + " " + std::to_string(range ? range->from : 0) +
                     "-" + std::to_string(range ? range->to : 0));
    release(b);
}
void on_virtual_keyboard_requested(cef_render_handler_t*, cef_browser_t* b,
                                   cef_text_input_mode_t mode) {
    check_thread("on_virtual_keyboard_requested");
    recorder().event("keyboard " + std::to_string(mode));
    release(b);
}

// Life span.
void on_before_dev_tools_popup(cef_life_span_handler_t*, cef_browser_t* b,
                               cef_window_info_t* window, cef_client_t**, cef_browser_settings_t*,
                               cef_dictionary_value_t**) {
    recorder().event("before_dev_tools " + text(&window->window_name) + " " +
                     std::to_string(window->bounds.width) + "x" +
                     std::to_string(window->bounds.height));
    release(b);
}
void on_after_created(cef_life_span_handler_t*, cef_browser_t* b) {
    check_thread("on_after_created");
    // The reference in `b` passes to the recorder here, which is why there is no release. The
    // browser is stored before the event is recorded, so a test that waited for "after_created"
    // can use with_host at once.
    recorder().set_browser(b);
    recorder().event("after_created");
}
int do_close(cef_life_span_handler_t*, cef_browser_t* b) {
    recorder().event("do_close");
    release(b);
    // Each count in keep_open turns down one close: with 2, the first two calls return 1 and the
    // third returns 0 and lets the close go on.
    if (recorder().keep_open.load() > 0) {
        recorder().keep_open--;
        return 1;
    }
    return 0;
}
void on_before_close(cef_life_span_handler_t*, cef_browser_t* b) {
    check_thread("on_before_close");
    // Both references are given up before the event is recorded, so a test that sees
    // "before_close" also finds has_browser() false.
    recorder().set_browser(nullptr);
    release(b);
    recorder().event("before_close");
}
int on_before_popup(cef_life_span_handler_t*, cef_browser_t* b, cef_frame_t* f,
                    const cef_string_t* url, int, int gesture, const cef_popup_features_t*,
                    cef_window_info_t*, cef_client_t**, cef_browser_settings_t*,
                    cef_dictionary_value_t**) {
    recorder().event("before_popup " + text(url) + " gesture=" + std::to_string(gesture));
    release(b);
    release(f);
    // Returning 1 stops the popup from opening, so a page's attempt shows up only as the recorded
    // line.
    return 1;
}

// Load.
void on_loading_state_change(cef_load_handler_t*, cef_browser_t* b, int loading, int, int) {
    recorder().event("loading " + std::to_string(loading));
    release(b);
}
void on_load_start(cef_load_handler_t*, cef_browser_t* b, cef_frame_t* f, int) {
    check_thread("on_load_start");
    // The whole callback keeps to this one recorder. If the test resets the recorder during the
    // delay below, the events still go to the old one, which stays allocated.
    Recorder& r = recorder();
    cef_string_userfree_t address = f->get_url(f);
    const std::string document = text(address);
    // get_url hands over a string that the caller must free; `document` already holds a copy.
    cef_string_userfree_utf16_free(address);
    if (!r.load_start_script.empty()) {
        // "{url}": the URL of the document the scripts are for, as a string literal.
        std::string script = r.load_start_script;
        // Fills in the first marker only; 5 is the length of "{url}". For the document
        // about:blank, "log({url})" becomes "log('about:blank')".
        if (auto at = script.find("{url}"); at != std::string::npos)
            script.replace(at, 5, "'" + document + "'");
        Text code(script), url("");
        f->execute_java_script(f, code.get(), url.get(), 0);
    }
    // A slow handler on purpose, when the test asks for one.
    if (r.load_start_delay.count() > 0) std::this_thread::sleep_for(r.load_start_delay);
    // These come after the script and the delay, so a test that waits for them knows the script
    // was handed over and the delay is over.
    r.event("load_start main=" + std::to_string(f->is_main(f)));
    r.event("load_start_url " + document);
    release(b);
    release(f);
}
void on_load_end(cef_load_handler_t*, cef_browser_t* b, cef_frame_t* f, int status) {
    recorder().event("load_end " + std::to_string(status));
    release(b);
    release(f);
}
void on_load_error(cef_load_handler_t*, cef_browser_t* b, cef_frame_t* f, int code,
                   const cef_string_t*, const cef_string_t* url) {
    recorder().event("load_error " + std::to_string(code) + " " + text(url));
    release(b);
    release(f);
}

// Display.
void on_address_change(cef_display_handler_t*, cef_browser_t* b, cef_frame_t* f,
                       const cef_string_t* url) {
    recorder().event("address " + text(url));
    release(b);
    release(f);
}
void on_title_change(cef_display_handler_t*, cef_browser_t* b, const cef_string_t* title) {
    recorder().event("title " + text(title));
    release(b);
}
int on_cursor_change(cef_display_handler_t*, cef_browser_t* b, cef_cursor_handle_t,
                     cef_cursor_type_t type, const cef_cursor_info_t*) {
    check_thread("on_cursor_change");
    recorder().event("cursor " + std::to_string(type));
    release(b);
    return 1;
}
int on_console_message(cef_display_handler_t*, cef_browser_t* b, cef_log_severity_t level,
                       const cef_string_t* message, const cef_string_t* source, int line) {
    check_thread("on_console_message");
    recorder().event("console " + std::to_string(level) + " " + text(message));
    // The message is recorded twice so that a test can match the plain "console" line exactly
    // without knowing the source and line number, which only this second form carries.
    recorder().event("console-at " + text(message) + " @" + text(source) + ":" +
                     std::to_string(line));
    release(b);
    return 1;
}

// JavaScript dialogs: suppressed.
int on_jsdialog(cef_jsdialog_handler_t*, cef_browser_t* b, const cef_string_t* origin,
                cef_jsdialog_type_t type, const cef_string_t* message, const cef_string_t*,
                cef_jsdialog_callback_t* callback, int* suppress) {
    recorder().event("jsdialog " + std::to_string(type) + " " + text(message) + " from " +
                     text(origin));
    *suppress = 1;
    // Suppressing the dialog and returning 0 means the callback is not needed, so it is released
    // without being continued.
    release(callback);
    release(b);
    return 0;
}
int on_before_unload_dialog(cef_jsdialog_handler_t*, cef_browser_t* b, const cef_string_t*, int,
                            cef_jsdialog_callback_t* callback) {
    recorder().event("before_unload");
    // Answers yes for the user, so the page may be left; returning 1 tells the engine that the
    // dialog was dealt with here.
    callback->cont(callback, 1, nullptr);
    release(callback);
    release(b);
    return 1;
}

// Context menus: none.
void on_before_context_menu(cef_context_menu_handler_t*, cef_browser_t* b, cef_frame_t* f,
                            cef_context_menu_params_t* params, cef_menu_model_t* model) {
    // Empties the menu and records what clear() returned, so the result of the call itself can be
    // tested.
    recorder().event("context_menu cleared=" + std::to_string(model->clear(model)));
    release(params);
    release(model);
    release(b);
    release(f);
}
int run_context_menu(cef_context_menu_handler_t*, cef_browser_t* b, cef_frame_t* f,
                     cef_context_menu_params_t* params, cef_menu_model_t* model,
                     cef_run_context_menu_callback_t* callback) {
    recorder().event("run_context_menu");
    // Returning 1 says that this client shows the menu itself, so it must finish the callback;
    // cancelling ends it with no command chosen.
    callback->cancel(callback);
    release(callback);
    release(params);
    release(model);
    release(b);
    release(f);
    return 1;
}

// File dialogs: answered with `chosen_files`.
int on_file_dialog(cef_dialog_handler_t*, cef_browser_t* b, cef_file_dialog_mode_t mode,
                   const cef_string_t*, const cef_string_t*, cef_string_list_t filters,
                   cef_string_list_t, cef_string_list_t, cef_file_dialog_callback_t* callback) {
    std::string line = "file_dialog " + std::to_string(mode);
    cef_string_t value{};
    for (std::size_t i = 0; i < cef_string_list_size(filters); ++i) {
        cef_string_list_value(filters, i, &value);
        // A space goes before the first filter and commas between the rest: mode 0 with ".png" and
        // ".jpg" gives "file_dialog 0 .png,.jpg". Without filters the line ends after the mode.
        line += (i ? "," : " ") + utf8(&value);
    }
    cef_string_utf16_clear(&value);
    recorder().event(line);
    cef_string_list_t paths = cef_string_list_alloc();
    for (const auto& p : recorder().chosen_files) {
        Text path(p);
        cef_string_list_append(paths, path.get());
    }
    // The dialog is answered inside the callback, so no window appears. When chosen_files is empty
    // the engine gets an empty list. The list made here is freed after the call, while `filters`
    // stays the caller's.
    callback->cont(callback, paths);
    cef_string_list_free(paths);
    release(callback);
    release(b);
    return 1;
}

// Requests.
void on_render_process_terminated(cef_request_handler_t*, cef_browser_t* b,
                                  cef_termination_status_t status, int, const cef_string_t*) {
    recorder().event("terminated " + std::to_string(status));
    release(b);
}

// Shared by all the handler getters below, because they have no other way to reach the counter
// given to new_client. Null means that freed tables are not counted.
std::atomic<int>* g_freed = nullptr;

cef_render_handler_t* get_render_handler(cef_client_t*) {
    // Every call builds a new table instead of sharing one, so the number of tables freed depends
    // on how often the engine asks for handlers.
    auto* h = handler<cef_render_handler_t>(g_freed);
    h->get_view_rect = &get_view_rect;
    h->get_screen_info = &get_screen_info;
    h->on_popup_show = &on_popup_show;
    h->on_popup_size = &on_popup_size;
    h->on_paint = &on_paint;
    h->on_accelerated_paint = &on_accelerated_paint;
    h->on_text_selection_changed = &on_text_selection_changed;
    h->on_virtual_keyboard_requested = &on_virtual_keyboard_requested;
    return h;
}
cef_life_span_handler_t* get_life_span_handler(cef_client_t*) {
    auto* h = handler<cef_life_span_handler_t>(g_freed);
    h->on_after_created = &on_after_created;
    h->do_close = &do_close;
    h->on_before_close = &on_before_close;
    h->on_before_popup = &on_before_popup;
    h->on_before_dev_tools_popup = &on_before_dev_tools_popup;
    return h;
}
cef_load_handler_t* get_load_handler(cef_client_t*) {
    auto* h = handler<cef_load_handler_t>(g_freed);
    h->on_loading_state_change = &on_loading_state_change;
    h->on_load_start = &on_load_start;
    h->on_load_end = &on_load_end;
    h->on_load_error = &on_load_error;
    return h;
}
cef_display_handler_t* get_display_handler(cef_client_t*) {
    auto* h = handler<cef_display_handler_t>(g_freed);
    h->on_address_change = &on_address_change;
    h->on_title_change = &on_title_change;
    h->on_console_message = &on_console_message;
    h->on_cursor_change = &on_cursor_change;
    return h;
}
cef_jsdialog_handler_t* get_jsdialog_handler(cef_client_t*) {
    auto* h = handler<cef_jsdialog_handler_t>(g_freed);
    h->on_jsdialog = &on_jsdialog;
    h->on_before_unload_dialog = &on_before_unload_dialog;
    return h;
}
cef_context_menu_handler_t* get_context_menu_handler(cef_client_t*) {
    auto* h = handler<cef_context_menu_handler_t>(g_freed);
    h->on_before_context_menu = &on_before_context_menu;
    h->run_context_menu = &run_context_menu;
    return h;
}
cef_dialog_handler_t* get_dialog_handler(cef_client_t*) {
    auto* h = handler<cef_dialog_handler_t>(g_freed);
    h->on_file_dialog = &on_file_dialog;
    return h;
}
cef_request_handler_t* get_request_handler(cef_client_t*) {
    auto* h = handler<cef_request_handler_t>(g_freed);
    h->on_render_process_terminated = &on_render_process_terminated;
    return h;
}

}  // namespace

Counted<cef_client_t>* new_client(std::atomic<int>* freed) {
    // The newest client's counter replaces the previous one, also for handlers that an older
    // client is asked for later. The counter must outlive every table made with it, since each
    // adds to it when freed.
    g_freed = freed;
    auto* client = new Counted<cef_client_t>(freed);
    client->table.get_render_handler = &get_render_handler;
    client->table.get_life_span_handler = &get_life_span_handler;
    client->table.get_load_handler = &get_load_handler;
    client->table.get_display_handler = &get_display_handler;
    client->table.get_jsdialog_handler = &get_jsdialog_handler;
    client->table.get_context_menu_handler = &get_context_menu_handler;
    client->table.get_dialog_handler = &get_dialog_handler;
    client->table.get_request_handler = &get_request_handler;
    return client;
}

// ---- The engine ------------------------------------------------------------------------

bool start_engine(bool no_sandbox, cef_app_t* app) {
    // The API version has to be settled before any other engine call, so this comes first; a null
    // hash means the version is not supported.
    if (!cef_api_hash(CEF_API_VERSION, 0)) return false;
    cef_settings_t settings{};
    settings.size = sizeof settings;
    settings.no_sandbox = no_sandbox ? 1 : 0;
    settings.multi_threaded_message_loop = 1;
    settings.windowless_rendering_enabled = 1;
    settings.command_line_args_disabled = 1;
    // Static, so the argument strings and array outlast this call.
    static char name[] = "mirn-engine-test";
    static char* argv[] = {name, nullptr};
    cef_main_args_t args{1, argv};
    return cef_initialize(&args, &settings, app, nullptr) == 1;
}

int create_browser(cef_client_t* client, const std::string& url, const BrowserOptions& options) {
    cef_window_info_t window{};
    window.size = sizeof window;
    window.windowless_rendering_enabled = 1;
    window.shared_texture_enabled = options.shared_texture ? 1 : 0;
    window.external_begin_frame_enabled = options.external_begin_frame ? 1 : 0;
    window.runtime_style = CEF_RUNTIME_STYLE_ALLOY;
    // Uses the same numbers that get_view_rect reports, so set the recorder's size before creating
    // the browser.
    window.bounds = {0, 0, recorder().view_width.load(), recorder().view_height.load()};
    cef_browser_settings_t settings{};
    settings.size = sizeof settings;
    settings.windowless_frame_rate = options.frame_rate;
    Text address(url);
    // A result of 1 means that the request was accepted; the browser itself arrives later, through
    // on_after_created.
    return cef_browser_host_create_browser(&window, client, address.get(), &settings, nullptr,
                                           nullptr);
}

// Returns false without running `call` when there is no browser or no host. The recorder's lock is
// not held during `call`, so callbacks it causes can record events.
bool with_host(const std::function<void(cef_browser_host_t*)>& call) {
    cef_browser_t* browser = recorder().browser();
    if (!browser) return false;
    cef_browser_host_t* host = browser->get_host(browser);
    // The host came with its own reference, so the browser's can go before the host is used.
    release(browser);
    if (!host) return false;
    call(host);
    release(host);
    return true;
}

// True means only that the script was handed to the main frame. Its result is not returned, so a
// test has to watch for an effect, such as a console line or a request.
bool execute(const std::string& script) {
    cef_browser_t* browser = recorder().browser();
    if (!browser) return false;
    cef_frame_t* frame = browser->get_main_frame(browser);
    release(browser);
    if (!frame) return false;
    Text code(script), url("");
    frame->execute_java_script(frame, code.get(), url.get(), 0);
    release(frame);
    return true;
}

// ---- GTK -------------------------------------------------------------------------------

GtkWidget* engine_web_view() {
    // Finds the view as the child of the first offscreen window that has one, or returns null. The
    // widget is borrowed: freeing the list frees just its nodes, and the caller must not unref the
    // result.
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* w = windows; w; w = w->next) {
        if (!GTK_IS_OFFSCREEN_WINDOW(w->data)) continue;
        found = gtk_bin_get_child(GTK_BIN(w->data));
        if (found) break;
    }
    g_list_free(windows);
    return found;
}

// Sends a press and then a release straight to the widget, without moving the real pointer. The
// view must be realized, since the events need its window; x and y are relative to that window.
void click(GtkWidget* view, int x, int y, int button) {
    GdkWindow* window = gtk_widget_get_window(view);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // gdk_event_free drops a reference to the window, so the event must own one; without it,
        // each click would take away a reference that belongs to the widget.
        event->button.window = GDK_WINDOW(g_object_ref(window));
        event->button.send_event = TRUE;
        event->button.time = GDK_CURRENT_TIME;
        event->button.x = x;
        event->button.y = y;
        event->button.button = static_cast<guint>(button);
        gdk_event_set_device(event, gdk_seat_get_pointer(seat));
        gtk_widget_event(view, event);
        gdk_event_free(event);
    }
}

// Counts the mapped toplevel windows other than offscreen ones, so the window that holds the page
// does not add to it, while a dialog or menu window on screen does.
int shown_windows() {
    GList* windows = gtk_window_list_toplevels();
    int shown = 0;
    for (GList* w = windows; w; w = w->next) {
        if (!GTK_IS_OFFSCREEN_WINDOW(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
            ++shown;
    }
    g_list_free(windows);
    return shown;
}

// ---- Processes ----------------------------------------------------------------------

std::map<pid_t, std::pair<pid_t, std::string>> processes() {
    std::map<pid_t, std::pair<pid_t, std::string>> out;
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        // Entries that are not processes, such as "self" or "meminfo", turn into 0 and are
        // skipped.
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The name stands in parentheses and may itself contain spaces or parentheses, so it runs
        // from the first "(" to the last ")". For "42 (a) b) S 7" the name is "a) b" and the
        // parent is 7.
        auto open = line.find('('), close = line.rfind(')');
        // A process that ended after its entry was read leaves an empty line, which has no
        // parentheses and is left out.
        if (open == std::string::npos || close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid);
        out[pid] = {ppid, line.substr(open + 1, close - open - 1)};
    }
    closedir(proc);
    return out;
}

}  // namespace engine_test
