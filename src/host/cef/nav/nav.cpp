/*
 * Decides whether the page may follow a navigation, whether the URL is handed to the opener
 * instead, or whether it is dropped, and supplies the CEF request handler that asks. A browse
 * callback takes the URL from the engine, judges it against the server URL stored at setup, and
 * returns nonzero to cancel. The handler also reacts when a render process ends: it reports the
 * document as gone and reloads the page while a budget allows. The server URL and the document
 * hook are each set once and read without locks afterwards.
 */
#include "host/cef/nav/nav.h"

#include <atomic>
#include <mutex>

#include "base/immortal.h"
#include "base/io.h"
#include "base/slot.h"
#include "base/text.h"
#include "host/cef/abi/abi.h"
#include "host/cef/schemes/schemes.h"
#include "opener/opener.h"
#include "server_url/server_url.h"

namespace host::cef::nav {
namespace {

// `value` may be set and still be empty, which means the embedded bundle; `set` marks that a
// choice was made at all.
struct Remote {
    std::once_flag once;
    std::optional<url::Url> value;
    std::atomic<bool> set{false};
};

Remote& cell() {
    static base::Immortal<Remote> remote;
    return remote.get();
}

}  // namespace

void set_remote(std::optional<url::Url> remote) {
    std::call_once(cell().once, [&] {
        cell().value = std::move(remote);
        cell().set.store(true, std::memory_order_release);
    });
}

// The acquire load pairs with the release store in `set_remote`, so a non-null result points at a
// finished value that does not change again.
const std::optional<url::Url>* remote() {
    return cell().set.load(std::memory_order_acquire) ? &cell().value : nullptr;
}

namespace {

// `first_began` is independent of the hook: it records that a main document has started, whether
// or not a hook is registered.
struct DocumentHook {
    std::once_flag once;
    std::atomic<bool> set{false};
    std::function<void()> hook;  // written once, before `set`
    std::atomic<bool> first_began{false};
};

DocumentHook& document_hook() {
    static base::Immortal<DocumentHook> HOOK;
    return HOOK.get();
}

// Does nothing before a hook is registered or when the registered function is empty. The hook runs
// on the caller's thread, before this returns.
void document_gone() {
    DocumentHook& h = document_hook();
    if (h.set.load(std::memory_order_acquire) && h.hook) h.hook();
}

}  // namespace

void on_document_gone(std::function<void()> hook) {
    DocumentHook& h = document_hook();
    std::call_once(h.once, [&] {
        h.hook = std::move(hook);
        h.set.store(true, std::memory_order_release);
    });
}

// The first document replaces nothing, so the first call only flips the flag; a later start means
// the previous document is gone. The exchange lets exactly one caller see false, even if calls
// overlap.
void main_document_starts() {
    if (!document_hook().first_began.exchange(true)) return;
    document_gone();
}

// Leaves `first_began` set, so a document that starts after this runs the hook once more. The hook
// therefore has to tolerate two calls for one lost document.
void main_document_ended() {
    document_gone();
}

const char* text_of(Decision decision) {
    switch (decision) {
        case Decision::Allow:
            return "Allow";
        case Decision::OpenExternally:
            return "OpenExternally";
        case Decision::Refuse:
            return "Refuse";
    }
    return "Refuse";
}

Decision decide(std::string_view url, const std::optional<url::Url>& server) {
    const std::string ipc_prefix = std::string(ipc::IPC_SCHEME) + ":";
    // Tested on the raw text before parsing, so a command URL is refused even if it would not
    // parse.
    if (url.substr(0, ipc_prefix.size()) == ipc_prefix) return Decision::Refuse;
    auto target = url::parse(url);
    if (!target) return Decision::Refuse;
    const bool web = target->scheme == "http" || target->scheme == "https";
    // With a server configured, only its own origin stays in the window. Other http and https URLs
    // go outside, and the remaining schemes are refused without reaching the bundle rules below.
    if (server) {
        if (same_origin(*target, *server)) return Decision::Allow;
        return web ? Decision::OpenExternally : Decision::Refuse;
    }
    switch (bundled_navigation(*target)) {
        case BundledNavigation::Asset:
            return Decision::Allow;
        case BundledNavigation::Web:
            return Decision::OpenExternally;
        case BundledNavigation::Other:
            break;
    }
    // What the classification leaves as Other gets one more test: the app scheme is allowed on
    // exactly "localhost". The host is optional, so it is checked before it is dereferenced.
    return target->scheme == ipc::APP_SCHEME && target->host && *target->host == "localhost"
               ? Decision::Allow
               : Decision::Refuse;
}

// Tightens one case only: a subframe may not send a URL outside without a user gesture, so
// embedded content cannot open external pages by itself. Allow and Refuse pass through unchanged.
Decision decide_in_frame(std::string_view url, const std::optional<url::Url>& server,
                         bool main_frame, bool user_gesture) {
    Decision decision = decide(url, server);
    if (decision == Decision::OpenExternally && !main_frame && !user_gesture)
        return Decision::Refuse;
    return decision;
}

namespace {

// True tells the engine to cancel. That includes OpenExternally, where the URL is handed on and
// the window keeps its page. The log line names the decision but leaves out the URL.
bool act(std::string_view url, Decision decision) {
    if (decision == Decision::Allow) return false;
    if (decision == Decision::OpenExternally) commands::open_detached(url);
    base::log_line("mirn: cef refused a navigation (", text_of(decision), ")");
    return true;
}

}  // namespace

bool apply(std::string_view url, const std::optional<url::Url>& server) {
    return act(url, nav::decide(url, server));
}

bool apply_in_frame(std::string_view url, const std::optional<url::Url>& server, bool main_frame,
                    bool user_gesture) {
    return act(url, decide_in_frame(url, server, main_frame, user_gesture));
}

namespace {

// `REMOTE` counts as none until the setup step set it.
const std::optional<url::Url>& remote_or_none() {
    // Static, because the function returns a reference that must outlive the call.
    static const std::optional<url::Url> none;
    const std::optional<url::Url>* server = remote();
    return server ? *server : none;
}

const char* termination_name(cef_termination_status_t status) {
    switch (status) {
        case TS_ABNORMAL_TERMINATION:
            return "TS_ABNORMAL_TERMINATION";
        case TS_PROCESS_WAS_KILLED:
            return "TS_PROCESS_WAS_KILLED";
        case TS_PROCESS_CRASHED:
            return "TS_PROCESS_CRASHED";
        case TS_PROCESS_OOM:
            return "TS_PROCESS_OOM";
        case TS_LAUNCH_FAILED:
            return "TS_LAUNCH_FAILED";
        case TS_INTEGRITY_FAILURE:
            return "TS_INTEGRITY_FAILURE";
    }
    // A status outside the listed ones is reported as an abnormal termination.
    return "TS_ABNORMAL_TERMINATION";
}

// CEF's C interface passes each counted object with a reference that the callee must give back.
// That is why the callbacks here adopt or release even the arguments they do not use; leaving one
// out would leak it.
int on_before_browse(cef_request_handler_t*, cef_browser_t* browser, cef_frame_t* frame,
                     cef_request_t* request, int user_gesture, int) noexcept {
    abi::release(browser);
    auto held_frame = abi::Ref<cef_frame_t>::adopt(frame);
    auto held = abi::Ref<cef_request_t>::adopt(request);
    // Without a request there is no URL to judge, so the navigation is cancelled.
    if (!held) return 1;
    // A navigation the engine names no frame for keeps the main frame's rule.
    const bool main_frame = !held_frame || held_frame->is_main(held_frame.get());
    return nav::apply_in_frame(abi::take_utf8(held->get_url(held.get())), remote_or_none(),
                               main_frame, user_gesture != 0)
               ? 1
               : 0;
}

// Applies the plain decision without the subframe rule. The URL is a borrowed string, not a
// counted object, so it is read and not released.
int on_open_urlfrom_tab(cef_request_handler_t*, cef_browser_t* browser, cef_frame_t* frame,
                        const cef_string_t* target_url, int, int) noexcept {
    abi::release(browser);
    abi::release(frame);
    return nav::apply(abi::utf8(target_url), remote_or_none()) ? 1 : 0;
}

cef_resource_request_handler_t* get_resource_request_handler(cef_request_handler_t*,
                                                             cef_browser_t* browser,
                                                             cef_frame_t* frame,
                                                             cef_request_t* request) noexcept {
    abi::release(browser);
    abi::release(frame);
    abi::release(request);
    // Null leaves the request to the engine's default handling.
    return nullptr;
}

int get_auth_credentials(cef_request_handler_t*, cef_browser_t* browser, const cef_string_t*, int,
                         const cef_string_t*, int, const cef_string_t*, const cef_string_t*,
                         cef_auth_callback_t* callback) noexcept {
    abi::release(browser);
    abi::release(callback);
    return 0;  // no authentication prompt: the request is cancelled
}

int on_certificate_error(cef_request_handler_t*, cef_browser_t* browser, int, const cef_string_t*,
                         cef_sslinfo_t* ssl_info, cef_callback_t* callback) noexcept {
    abi::release(browser);
    abi::release(ssl_info);
    abi::release(callback);
    return 0;  // the request with the bad certificate is cancelled
}

int on_select_client_certificate(cef_request_handler_t*, cef_browser_t* browser, int,
                                 const cef_string_t*, int,
                                 cef_select_client_certificate_callback_t* callback) noexcept {
    abi::release(browser);
    abi::release(callback);
    // Zero leaves the choice of certificate to the engine's default behaviour.
    return 0;
}

void on_render_view_ready(cef_request_handler_t*, cef_browser_t* browser) noexcept {
    abi::release(browser);
}

int on_render_process_unresponsive(cef_request_handler_t*, cef_browser_t* browser,
                                   cef_unresponsive_process_callback_t* callback) noexcept {
    abi::release(browser);
    abi::release(callback);
    // Zero asks for the engine's default handling of the hang.
    return 0;
}

void on_render_process_responsive(cef_request_handler_t*, cef_browser_t* browser) noexcept {
    abi::release(browser);
}

void on_render_process_terminated(cef_request_handler_t*, cef_browser_t* browser,
                                  cef_termination_status_t status, int error_code,
                                  const cef_string_t*) noexcept {
    auto held = abi::Ref<cef_browser_t>::adopt(browser);
    base::log_line("mirn: cef render process terminated: ", termination_name(status),
                   ", error code ", std::to_string(error_code));
    // Comes before the early returns, so the hook hears of the lost document even when no reload
    // follows.
    main_document_ended();
    if (!held) return;
    // The window would keep the last frame for ever, and the player its page: the page comes
    // back in a new process.
    static base::Immortal<base::Slot<ReloadBudget>> BUDGET;
    // Stays false if the lock yields nothing, so the page is not reloaded without a budget to
    // count it.
    bool reload = false;
    if (auto budget = BUDGET.get().lock()) reload = budget->take(std::chrono::steady_clock::now());
    if (!reload) {
        base::log_line("mirn: cef not reloading the page: its render process ended ",
                       std::to_string(ReloadBudget::LIMIT), " times within a minute");
        return;
    }
    base::log_line("mirn: cef reloading the page in a new render process");
    held->reload(held.get());
}

void on_document_available_in_main_frame(cef_request_handler_t*, cef_browser_t* browser) noexcept {
    abi::release(browser);
}

}  // namespace

// A sliding window over granted reloads. If LIMIT were 3 and WINDOW 60 seconds, requests at 0, 10
// and 20 would pass, one at 30 would be refused, and one at 60 would pass because the entry from 0
// has just expired. Only the front is checked for age, so times must not run backwards.
bool ReloadBudget::take(std::chrono::steady_clock::time_point now) {
    while (!taken_.empty() && now - taken_.front() >= WINDOW) taken_.pop_front();
    // A refused request is not recorded, so repeated failures do not push back the moment when the
    // next reload is allowed.
    if (taken_.size() >= LIMIT) return false;
    taken_.push_back(now);
    return true;
}

// The callbacks keep no state per handler: handlers made here share the server URL, the document
// hook and one reload budget.
cef_request_handler_t* new_request_handler() {
    cef_request_handler_t* h = abi::Counted<cef_request_handler_t>::create();
    h->on_before_browse = &on_before_browse;
    h->on_open_urlfrom_tab = &on_open_urlfrom_tab;
    h->get_resource_request_handler = &get_resource_request_handler;
    h->get_auth_credentials = &get_auth_credentials;
    h->on_certificate_error = &on_certificate_error;
    h->on_select_client_certificate = &on_select_client_certificate;
    h->on_render_view_ready = &on_render_view_ready;
    h->on_render_process_unresponsive = &on_render_process_unresponsive;
    h->on_render_process_responsive = &on_render_process_responsive;
    h->on_render_process_terminated = &on_render_process_terminated;
    h->on_document_available_in_main_frame = &on_document_available_in_main_frame;
    return h;
}

}  // namespace host::cef::nav
