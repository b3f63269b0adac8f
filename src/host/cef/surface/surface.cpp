/*
 * Builds the client object that the engine calls back into, requests the windowless browser and
 * takes it down again. create records the view and asks for the browser, which arrives later in
 * on_after_created and is published through hold_browser. on_before_close withdraws it and sets
 * the Closed state that shutdown waits for. In between, load callbacks run scripts in the main
 * document, web popups go to the system browser, and script dialogs, context menus and tooltips
 * are suppressed. The client holds one reference to each handler and its getters share them out.
 */
#include "host/cef/surface/surface.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/env.h"
#include "base/immortal.h"
#include "base/io.h"
#include "base/text.h"
#include "host/cef/abi/abi.h"
#include "host/cef/dialog/dialog.h"
#include "host/cef/gdk_input/gdk_input.h"
#include "host/cef/ipc/ipc.h"
#include "host/cef/nav/nav.h"
#include "host/cef/surface/render_handler.h"
#include "opener/opener.h"
#include "render/page_frames/frame_store.h"

// Every handler runs on the engine's UI thread and none waits for the main thread: the page is
// drawn there, and it waits (bounded) for on_load_start.

namespace host::cef::surface {
namespace {

constexpr base::Switch TRACE_CONSOLE{"MIRN_DESKTOP_TRACE_CONSOLE"};

// The engine reported the browser closed; never reset.
struct Closed {
    std::mutex mutex;
    std::condition_variable cv;
    bool closed = false;  // guarded by mutex
};

// Built on first use and shared by two threads: on_before_close sets the flag, shutdown waits for
// it.
Closed& closed_state() {
    static base::Immortal<Closed> CLOSED;
    return CLOSED.get();
}

// ---- Life span ------------------------------------------------------------------------

int on_before_popup(cef_life_span_handler_t*, cef_browser_t* browser, cef_frame_t* frame,
                    const cef_string_t* target_url, int, int, const cef_popup_features_t*,
                    cef_window_info_t*, cef_client_t**, cef_browser_settings_t*,
                    cef_dictionary_value_t**) noexcept {
    abi::release(browser);
    abi::release(frame);
    // The target's text alone decides. A refused target is logged without its address, a web
    // address leaves for the system browser, and a blank one is dropped without a log line.
    PopupTarget target = popup_target(abi::utf8(target_url));
    if (target.kind == PopupTarget::Refused) {
        base::log_line("mirn: refused a popup to a non-web target");
    } else if (target.kind == PopupTarget::OpenExternally) {
        commands::open_detached(target.url);
    }
    return 1;  // the engine never opens the window
}

void on_before_popup_aborted(cef_life_span_handler_t*, cef_browser_t* browser) noexcept {
    abi::release(browser);
}

void on_before_dev_tools_popup(cef_life_span_handler_t*, cef_browser_t* browser, cef_window_info_t*,
                               cef_client_t**, cef_browser_settings_t*,
                               cef_dictionary_value_t**) noexcept {
    abi::release(browser);
}

void on_after_created(cef_life_span_handler_t*, cef_browser_t* browser) noexcept {
    // Takes over the reference that came with the call and gives it back when the function ends,
    // on the early return too.
    auto held = abi::Ref<cef_browser_t>::adopt(browser);
    if (!held) return;
    hold_browser(held.get());
    // Outside BROWSER: what the browser may have missed while it was being made.
    if (auto host = abi::Ref<cef_browser_host_t>::adopt(held->get_host(held.get()))) {
        // create copied the rate into the browser's settings; a monitor report may have changed it
        // since, so it is read again here.
        host->set_windowless_frame_rate(host.get(), FRAME_RATE.load());
        // These two calls make the engine ask the render handler for the screen and the view
        // again, so a size recorded after create takes effect without waiting for the next resize.
        host->notify_screen_info_changed(host.get());
        host->was_resized(host.get());
    }
    base::log_line("mirn: cef browser created");
}

// Answering 0 lets the engine carry on with the close, which ends in on_before_close; 1 would
// leave the rest of the close to the program.
int do_close(cef_life_span_handler_t*, cef_browser_t* browser) noexcept {
    abi::release(browser);
    return 0;
}

void on_before_close(cef_life_span_handler_t*, cef_browser_t* browser) noexcept {
    abi::release(browser);
    // The browser is dropped before the signal, so shutdown cannot wake up and return while it is
    // still held.
    drop_browser();
    Closed& c = closed_state();
    {
        // The flag changes under the mutex so that a waiter between its test and its sleep cannot
        // miss the change.
        std::lock_guard lock(c.mutex);
        c.closed = true;
    }
    // Notified after the lock is released, so the woken thread can take the mutex at once.
    c.cv.notify_all();
    base::log_line("mirn: cef browser closed");
}

// ---- Load -----------------------------------------------------------------------------

void on_loading_state_change(cef_load_handler_t*, cef_browser_t* browser, int, int, int) noexcept {
    abi::release(browser);
}

// Prepares the main frame for a new document: first the old document's leftovers go, then the new
// one gets its start script. The order matters, because the script lets the new document call, and
// a cleanup after that could remove what the new document had just set up.
void on_load_start(cef_load_handler_t*, cef_browser_t* browser, cef_frame_t* frame, int) noexcept {
    abi::release(browser);
    auto held = abi::Ref<cef_frame_t>::adopt(frame);
    // Sub-frames stop here: their loads do not replace the page's document, so they must not
    // trigger the cleanup and they get no script.
    if (!held || !held->is_main(held.get())) return;
    // Before the new document can call: what belonged to the old one goes.
    nav::main_document_starts();
    // The invoke key goes only into documents of the page's own origin.
    const std::string* script = ipc::document_start_for(abi::take_utf8(held->get_url(held.get())));
    // Null means that this address gets no script, which is a normal outcome and is not logged.
    if (!script) return;
    // Run from inside this callback, the script precedes the new document's own.
    abi::Text code(*script);
    abi::Text url("");
    held->execute_java_script(held.get(), code.get(), url.get(), 0);
}

// A server's own error page is mostly bare text with no background: over the video layer it
// would be black on black. Without a background of its own it gets what a browser shows under a
// page, a white canvas.
constexpr char kErrorCanvas[] =
    "(function(){try{var d=document,e=d.documentElement;if(!e)return;"
    "var bare=function(n){if(!n)return true;var s=getComputedStyle(n);"
    "return s.backgroundImage==='none'&&"
    "/^(transparent|rgba\\(.*,\\s*0\\))$/.test(s.backgroundColor);};"
    "if(bare(e)&&bare(d.body))e.style.setProperty('background-color','#fff','important');"
    "}catch(_){}})()";

void on_load_end(cef_load_handler_t*, cef_browser_t* browser, cef_frame_t* frame,
                 int http_status_code) noexcept {
    abi::release(browser);
    auto held = abi::Ref<cef_frame_t>::adopt(frame);
    // Logged before the frame is examined, so the loads of sub-frames show up too.
    base::log_line("mirn: cef load end, http ", std::to_string(http_status_code));
    // Only an HTTP error in the main frame goes on: 404 and 500 do, 200 and 304 do not.
    if (http_status_code < 400 || !held || !held->is_main(held.get())) return;
    // The script calls an element bare when it has no background image and its computed colour is
    // transparent or has an alpha of 0: "rgba(0, 0, 0, 0)" is bare, "rgb(255, 255, 255)" is not. A
    // missing body counts as bare. Only when both root and body are bare does the root turn white,
    // marked important so that an ordinary rule of the page cannot override it.
    abi::Text code(kErrorCanvas);
    abi::Text url("");
    held->execute_java_script(held.get(), code.get(), url.get(), 0);
}

// Keeps a missing text apart from an empty one in the log: null reads "(none)", while an empty
// text still goes through base::quoted.
std::string quoted_or_none(const cef_string_t* text) {
    return text ? base::quoted(abi::utf8(text)) : std::string("(none)");
}

// Only records the failure. The frame is not examined, so a failed sub-frame is logged in the same
// way as the page itself.
void on_load_error(cef_load_handler_t*, cef_browser_t* browser, cef_frame_t* frame, int error_code,
                   const cef_string_t* error_text, const cef_string_t* failed_url) noexcept {
    abi::release(browser);
    abi::release(frame);
    base::log_line("mirn: cef LOAD ERROR ", std::to_string(error_code), " ",
                   quoted_or_none(error_text), " for ", quoted_or_none(failed_url));
}

// ---- Display --------------------------------------------------------------------------

void on_address_change(cef_display_handler_t*, cef_browser_t* browser, cef_frame_t* frame,
                       const cef_string_t*) noexcept {
    // This callback and the three after it ignore their news and just return the references they
    // were given. A reference left unreturned would keep the browser object alive past its close.
    abi::release(browser);
    abi::release(frame);
}

void on_title_change(cef_display_handler_t*, cef_browser_t* browser, const cef_string_t*) noexcept {
    abi::release(browser);
}

void on_favicon_urlchange(cef_display_handler_t*, cef_browser_t* browser,
                          cef_string_list_t) noexcept {
    abi::release(browser);
}

void on_fullscreen_mode_change(cef_display_handler_t*, cef_browser_t* browser, int) noexcept {
    abi::release(browser);
}

int on_tooltip(cef_display_handler_t*, cef_browser_t* browser, cef_string_t*) noexcept {
    abi::release(browser);
    return 1;  // no tooltip
}

void on_status_message(cef_display_handler_t*, cef_browser_t* browser,
                       const cef_string_t*) noexcept {
    abi::release(browser);
}

int on_console_message(cef_display_handler_t*, cef_browser_t* browser, cef_log_severity_t level,
                       const cef_string_t* message, const cef_string_t* source, int line) noexcept {
    abi::release(browser);
    // The answer below is the same with or without the switch, so when it is unset the page's
    // console output goes nowhere.
    if (TRACE_CONSOLE.present()) {
        base::log_line("[console:", std::to_string(static_cast<unsigned>(level)), "] ",
                       abi::utf8(message), " (", abi::utf8(source), ":", std::to_string(line), ")");
    }
    return 1;  // the engine does not log it again
}

int on_auto_resize(cef_display_handler_t*, cef_browser_t* browser, const cef_size_t*) noexcept {
    abi::release(browser);
    return 0;
}

void on_loading_progress_change(cef_display_handler_t*, cef_browser_t* browser, double) noexcept {
    abi::release(browser);
}

int on_cursor_change(cef_display_handler_t*, cef_browser_t* browser, cef_cursor_handle_t,
                     cef_cursor_type_t type, const cef_cursor_info_t*) noexcept {
    abi::release(browser);
    // Only the type number is passed on; the native handle and the description of a custom cursor
    // image are ignored. Answering 1 tells the engine that the cursor has been dealt with.
    gdk_input::set_cursor(static_cast<std::uint32_t>(type));
    return 1;
}

void on_media_access_change(cef_display_handler_t*, cef_browser_t* browser, int, int) noexcept {
    abi::release(browser);
}

int on_contents_bounds_change(cef_display_handler_t*, cef_browser_t* browser,
                              const cef_rect_t*) noexcept {
    abi::release(browser);
    return 0;
}

int get_root_window_screen_rect(cef_display_handler_t*, cef_browser_t* browser,
                                cef_rect_t*) noexcept {
    abi::release(browser);
    // The rectangle is left unfilled, and 0 tells the engine so.
    return 0;
}

// ---- JavaScript dialogs ---------------------------------------------------------------

int on_jsdialog(cef_jsdialog_handler_t*, cef_browser_t* browser, const cef_string_t*,
                cef_jsdialog_type_t, const cef_string_t*, const cef_string_t*,
                cef_jsdialog_callback_t* callback, int* suppress_message) noexcept {
    abi::release(browser);
    abi::release(callback);
    // Suppressing the message while answering 0 makes the engine finish the dialog itself, as if
    // it had been dismissed: alert returns and confirm yields false. The callback is therefore not
    // run, only released. Answering 1 instead would leave the script waiting for a callback that
    // nobody calls.
    if (suppress_message) *suppress_message = 1;
    return 0;
}

int on_before_unload_dialog(cef_jsdialog_handler_t*, cef_browser_t* browser, const cef_string_t*,
                            int, cef_jsdialog_callback_t* callback) noexcept {
    abi::release(browser);
    // The page is left without asking.
    if (auto held = abi::Ref<cef_jsdialog_callback_t>::adopt(callback))
        held->cont(held.get(), 1, nullptr);
    // Goes with the call to cont: 1 says that the answer comes through the callback, so the engine
    // shows no dialog of its own.
    return 1;
}

void on_reset_dialog_state(cef_jsdialog_handler_t*, cef_browser_t* browser) noexcept {
    abi::release(browser);
}

void on_dialog_closed(cef_jsdialog_handler_t*, cef_browser_t* browser) noexcept {
    abi::release(browser);
}

// ---- Context menus --------------------------------------------------------------------

void on_before_context_menu(cef_context_menu_handler_t*, cef_browser_t* browser, cef_frame_t* frame,
                            cef_context_menu_params_t* params, cef_menu_model_t* model) noexcept {
    abi::release(browser);
    abi::release(frame);
    abi::release(params);
    // A menu without entries is not shown. run_context_menu is the second barrier, for a menu that
    // is to be displayed all the same.
    if (auto held = abi::Ref<cef_menu_model_t>::adopt(model)) held->clear(held.get());
}

int run_context_menu(cef_context_menu_handler_t*, cef_browser_t* browser, cef_frame_t* frame,
                     cef_context_menu_params_t* params, cef_menu_model_t* model,
                     cef_run_context_menu_callback_t* callback) noexcept {
    abi::release(browser);
    abi::release(frame);
    abi::release(params);
    abi::release(model);
    // Answering 1 takes over the menu, and with it the duty to finish the callback; without the
    // cancel the engine would go on waiting for a choice.
    if (auto held = abi::Ref<cef_run_context_menu_callback_t>::adopt(callback))
        held->cancel(held.get());
    return 1;  // nothing is shown
}

int on_context_menu_command(cef_context_menu_handler_t*, cef_browser_t* browser, cef_frame_t* frame,
                            cef_context_menu_params_t* params, int, cef_event_flags_t) noexcept {
    abi::release(browser);
    abi::release(frame);
    abi::release(params);
    // Answers that the command was not handled here; with the menu cleared there is no entry of
    // this program's to handle.
    return 0;
}

void on_context_menu_dismissed(cef_context_menu_handler_t*, cef_browser_t* browser,
                               cef_frame_t* frame) noexcept {
    abi::release(browser);
    abi::release(frame);
}

int run_quick_menu(cef_context_menu_handler_t*, cef_browser_t* browser, cef_frame_t* frame,
                   const cef_point_t*, const cef_size_t*, int,
                   cef_run_quick_menu_callback_t* callback) noexcept {
    abi::release(browser);
    abi::release(frame);
    // The answer is 0, so the callback is not needed and only its reference goes back.
    abi::release(callback);
    return 0;
}

int on_quick_menu_command(cef_context_menu_handler_t*, cef_browser_t* browser, cef_frame_t* frame,
                          int, cef_event_flags_t) noexcept {
    abi::release(browser);
    abi::release(frame);
    return 0;
}

void on_quick_menu_dismissed(cef_context_menu_handler_t*, cef_browser_t* browser,
                             cef_frame_t* frame) noexcept {
    abi::release(browser);
    abi::release(frame);
}

// ---- The handler objects --------------------------------------------------------------

cef_life_span_handler_t* new_life_span_handler() {
    // The reference that create gives passes to the caller, and new_client adopts it. The
    // callbacks ignore their first argument, so what they share lives outside the handler: the
    // held browser, FRAME_RATE and the Closed state.
    cef_life_span_handler_t* h = abi::Counted<cef_life_span_handler_t>::create();
    h->on_before_popup = &on_before_popup;
    h->on_before_popup_aborted = &on_before_popup_aborted;
    h->on_before_dev_tools_popup = &on_before_dev_tools_popup;
    h->on_after_created = &on_after_created;
    h->do_close = &do_close;
    h->on_before_close = &on_before_close;
    return h;
}

cef_load_handler_t* new_load_handler() {
    // The start and end callbacks both run scripts, so the handler must be in place before the
    // first document loads; new_client sees to that by building it before the browser is
    // requested.
    cef_load_handler_t* h = abi::Counted<cef_load_handler_t>::create();
    h->on_loading_state_change = &on_loading_state_change;
    h->on_load_start = &on_load_start;
    h->on_load_end = &on_load_end;
    h->on_load_error = &on_load_error;
    return h;
}

cef_display_handler_t* new_display_handler() {
    // Of these callbacks, only those for the console, the cursor and tooltips do more than return
    // references and decline.
    cef_display_handler_t* h = abi::Counted<cef_display_handler_t>::create();
    h->on_address_change = &on_address_change;
    h->on_title_change = &on_title_change;
    h->on_favicon_urlchange = &on_favicon_urlchange;
    h->on_fullscreen_mode_change = &on_fullscreen_mode_change;
    h->on_tooltip = &on_tooltip;
    h->on_status_message = &on_status_message;
    h->on_console_message = &on_console_message;
    h->on_auto_resize = &on_auto_resize;
    h->on_loading_progress_change = &on_loading_progress_change;
    h->on_cursor_change = &on_cursor_change;
    h->on_media_access_change = &on_media_access_change;
    h->on_contents_bounds_change = &on_contents_bounds_change;
    h->get_root_window_screen_rect = &get_root_window_screen_rect;
    return h;
}

cef_jsdialog_handler_t* new_jsdialog_handler() {
    // Both questions a page can raise are answered without the user: on_jsdialog suppresses the
    // dialog, and on_before_unload_dialog agrees to leave.
    cef_jsdialog_handler_t* h = abi::Counted<cef_jsdialog_handler_t>::create();
    h->on_jsdialog = &on_jsdialog;
    h->on_before_unload_dialog = &on_before_unload_dialog;
    h->on_reset_dialog_state = &on_reset_dialog_state;
    h->on_dialog_closed = &on_dialog_closed;
    return h;
}

cef_context_menu_handler_t* new_context_menu_handler() {
    // The callbacks for the ordinary menu and for the touch quick menu sit in the same handler;
    // the ordinary one is cancelled, the quick one declined.
    cef_context_menu_handler_t* h = abi::Counted<cef_context_menu_handler_t>::create();
    h->on_before_context_menu = &on_before_context_menu;
    h->run_context_menu = &run_context_menu;
    h->on_context_menu_command = &on_context_menu_command;
    h->on_context_menu_dismissed = &on_context_menu_dismissed;
    h->run_quick_menu = &run_quick_menu;
    h->on_quick_menu_command = &on_quick_menu_command;
    h->on_quick_menu_dismissed = &on_quick_menu_dismissed;
    return h;
}

// The client's one instance of each handler; each getter hands out a new reference.
struct Handlers {
    // The references live as long as the client object, so a handler outlives the client only
    // while the engine still holds a reference that a getter gave out.
    abi::Ref<cef_render_handler_t> render;
    abi::Ref<cef_life_span_handler_t> life_span;
    abi::Ref<cef_load_handler_t> load;
    abi::Ref<cef_display_handler_t> display;
    abi::Ref<cef_jsdialog_handler_t> jsdialog;
    abi::Ref<cef_context_menu_handler_t> context_menu;
    abi::Ref<cef_dialog_handler_t> dialog;
    abi::Ref<cef_request_handler_t> request;
};
using ClientObject = abi::Counted<cef_client_t, Handlers>;

// The pointer must come from ClientObject::create, because value_of reaches the Handlers stored
// together with that object; a plain cef_client_t has none.
Handlers& handlers(cef_client_t* self) {
    return ClientObject::value_of(self);
}

// Serves as the getter for each kind of handler the client goes without. Null leaves that area to
// the engine's default behaviour, and the template parameter only supplies the return type that
// the slot expects.
template <class T>
T* none(cef_client_t*) noexcept {
    return nullptr;
}

// The engine releases what a getter returns. Without the added reference, the first call would use
// up the client's own and a later one would hand out a freed handler. The getters below follow the
// same rule.
cef_context_menu_handler_t* get_context_menu_handler(cef_client_t* self) noexcept {
    return handlers(self).context_menu.share();
}
cef_dialog_handler_t* get_dialog_handler(cef_client_t* self) noexcept {
    return handlers(self).dialog.share();
}
cef_display_handler_t* get_display_handler(cef_client_t* self) noexcept {
    return handlers(self).display.share();
}
cef_jsdialog_handler_t* get_jsdialog_handler(cef_client_t* self) noexcept {
    return handlers(self).jsdialog.share();
}
cef_life_span_handler_t* get_life_span_handler(cef_client_t* self) noexcept {
    return handlers(self).life_span.share();
}
cef_load_handler_t* get_load_handler(cef_client_t* self) noexcept {
    return handlers(self).load.share();
}
cef_render_handler_t* get_render_handler(cef_client_t* self) noexcept {
    return handlers(self).render.share();
}
cef_request_handler_t* get_request_handler(cef_client_t* self) noexcept {
    return handlers(self).request.share();
}

// Messages from the render process are not consumed here: the answer is 0, and the message is
// released along with the browser and the frame.
int on_process_message_received(cef_client_t*, cef_browser_t* browser, cef_frame_t* frame, int,
                                cef_process_message_t* message) noexcept {
    abi::release(browser);
    abi::release(frame);
    abi::release(message);
    return 0;
}

}  // namespace

PopupTarget popup_target(std::string_view target_url) {
    const std::string_view url = base::trim_unicode(target_url);
    // Blank text gives the default target, which on_before_popup neither logs as refused nor
    // opens.
    if (url.empty()) return {};
    const bool web = url.starts_with("http://") || url.starts_with("https://");
    if (url.starts_with("-") || url.size() < 7 || !web) return {PopupTarget::Refused, {}};
    // The view points into the caller's text, so the trimmed address is copied into the result.
    return {PopupTarget::OpenExternally, std::string(url)};
}

cef_client_t* new_client() {
    Handlers h;
    // adopt takes over the one reference that a maker returns without adding another; counting it
    // twice would keep the handler alive for good.
    h.render = abi::Ref<cef_render_handler_t>::adopt(new_render_handler());
    h.life_span = abi::Ref<cef_life_span_handler_t>::adopt(new_life_span_handler());
    h.load = abi::Ref<cef_load_handler_t>::adopt(new_load_handler());
    h.display = abi::Ref<cef_display_handler_t>::adopt(new_display_handler());
    h.jsdialog = abi::Ref<cef_jsdialog_handler_t>::adopt(new_jsdialog_handler());
    h.context_menu = abi::Ref<cef_context_menu_handler_t>::adopt(new_context_menu_handler());
    h.dialog = abi::Ref<cef_dialog_handler_t>::adopt(dialog::new_dialog_handler());
    h.request = abi::Ref<cef_request_handler_t>::adopt(nav::new_request_handler());
    // Moving transfers the references into the client, so the local struct has nothing left to
    // release. The slots are filled in afterwards, before the engine has seen the object.
    cef_client_t* client = ClientObject::create(std::move(h));
    // The null getters mark what this browser does without, among them downloads, drag and drop,
    // page search, printing and permission prompts.
    client->get_audio_handler = &none<cef_audio_handler_t>;
    client->get_command_handler = &none<cef_command_handler_t>;
    client->get_context_menu_handler = &get_context_menu_handler;
    client->get_dialog_handler = &get_dialog_handler;
    client->get_display_handler = &get_display_handler;
    client->get_download_handler = &none<cef_download_handler_t>;
    client->get_drag_handler = &none<cef_drag_handler_t>;
    client->get_find_handler = &none<cef_find_handler_t>;
    client->get_focus_handler = &none<cef_focus_handler_t>;
    client->get_frame_handler = &none<cef_frame_handler_t>;
    client->get_permission_handler = &none<cef_permission_handler_t>;
    client->get_jsdialog_handler = &get_jsdialog_handler;
    client->get_keyboard_handler = &none<cef_keyboard_handler_t>;
    client->get_life_span_handler = &get_life_span_handler;
    client->get_load_handler = &get_load_handler;
    client->get_print_handler = &none<cef_print_handler_t>;
    client->get_render_handler = &get_render_handler;
    client->get_request_handler = &get_request_handler;
    client->on_process_message_received = &on_process_message_received;
    return client;
}

// Requests the browser and returns without waiting for it. Success means that the request was
// accepted; the browser itself is first available in on_after_created.
base::Result<void> create(const std::string& url, const ViewState& view) {
    render::page_frames::Store& store = render::page_frames::store();
    // Recorded before the request because the engine asks for the view rectangle while it makes
    // the browser; a view not yet stored would be answered with older or default values.
    if (auto stored = store.view.lock()) *stored = view;
    const bool accelerated = accelerated_paint();
    // The page layers take the kind of frame the browser is told to deliver.
    store.accelerated.store(accelerated, std::memory_order_release);
    // Read once, so the window settings below rest on a single answer.
    const bool begin_frames = external_begin_frame();

    cef_window_info_t window{};
    // The engine checks size to learn which layout of the struct it was given, so it must be set
    // even though the rest starts at zero.
    window.size = sizeof window;
    window.windowless_rendering_enabled = 1;
    window.shared_texture_enabled = accelerated ? 1 : 0;
    window.external_begin_frame_enabled = begin_frames ? 1 : 0;
    // Windowless rendering works only with the Alloy style.
    window.runtime_style = CEF_RUNTIME_STYLE_ALLOY;
    window.parent_window = 0;
    // Kept at 1 by 1 or more, matching what get_view_rect answers for the same view.
    window.bounds = {0, 0, std::max(view.width, 1), std::max(view.height, 1)};

    cef_browser_settings_t settings{};
    settings.size = sizeof settings;
    // The rate known now; on_after_created sends it again in case it changes while the browser is
    // being made.
    settings.windowless_frame_rate = FRAME_RATE.load();
    // Everything else at the engine's default: a background of 0 leaves what the page does not
    // paint transparent, so the video shows through.

    auto client = abi::Ref<cef_client_t>::adopt(new_client());
    abi::Text address(url);
    const int requested = cef_browser_host_create_browser(&window, client.get(), address.get(),
                                                          &settings, nullptr, nullptr);
    // After a failed request no on_after_created follows, so the caller learns of it from this
    // error alone.
    if (requested != 1) return base::err("cef_browser_host_create_browser failed");
    base::log_line("mirn: cef browser requested for ", url);
    return {};
}

// Closes the browser and waits up to CLOSE_WAIT for the engine to confirm. It must not run on the
// engine's UI thread: on_before_close runs there, and the wait would block the very call it is
// waiting for.
void shutdown() {
    // The 1 forces the close, so a page cannot hold it up with an unload handler.
    const bool closing = with_host([](cef_browser_host_t* host) { host->close_browser(host, 1); });
    // With no browser to close, no confirmation would come, and the wait would only run out its
    // time.
    if (!closing) return;
    Closed& c = closed_state();
    bool closed = false;
    {
        std::unique_lock lock(c.mutex);
        // The predicate is tested before the first sleep, so a close reported between the request
        // and this wait is seen at once. A wake-up without the flag goes back to waiting for the
        // time that is left.
        closed = c.cv.wait_for(lock, CLOSE_WAIT, [&] { return c.closed; });
    }
    // on_before_close has already dropped the browser in this case, so nothing is left to do.
    if (closed) return;
    base::log_line(
        "mirn: cef browser did not report on_before_close within 2s; shutting down "
        "anyway");
    // Nothing may call into a browser the engine is about to drop.
    drop_browser();
}

}  // namespace host::cef::surface
