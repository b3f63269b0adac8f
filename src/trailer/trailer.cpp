/*
 * Shows one video embed in a labelled window and holds that window to it. An open request turns
 * the id into a URL first, then waits for a lock, finds or builds the window, titles it, loads the
 * URL on the main thread, shows and focuses it; the first step to fail ends the run with its
 * error. Navigation callbacks put the same id check on what the page tries to visit, and pass
 * user-requested http(s) links to the system opener. Signal handlers mirror the window's open and
 * fullscreen status into the crash state bits.
 */
#include "trailer/trailer.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <utility>

#include "base/immortal.h"
#include "base/io.h"
#include "config/build_config.h"
#include "crash/state/state.h"
#include "framework/main_thread.h"
#include "opener/opener.h"
#include "runtime/async_mutex.h"
#include "url/url.h"

namespace trailer {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kIdLength = 11;
constexpr std::string_view kEmbedPath = "/embed/";
constexpr auto kLoadTimeout = 10s;

bool is_id_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Used both to build the embed URL and to judge navigations, so the two cannot disagree on what an
// id is. The length must match exactly: an empty id, or a valid one with a slash after it, fails.
bool is_video_id(std::string_view id) {
    if (id.size() != kIdLength) return false;
    for (unsigned char c : id) {
        if (!is_id_byte(c)) return false;
    }
    return true;
}

// Text that does not parse counts as not http, so the opener is not started for it, nor for any
// other scheme.
bool is_http_scheme(std::string_view url) {
    auto parsed = url::parse(url);
    return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

void open_outside(const std::string& url) {
    // Whatever the opener answers, the trailer window keeps its page.
    if (is_http_scheme(url)) (void)commands::spawn_system_opener(url);
}

// Two opens at once would both try to build the window; the second waits and reuses it.
runtime::AsyncMutex& open_lock() {
    // One lock for the whole process, built on first use.
    static base::Immortal<runtime::AsyncMutex> lock;
    return *lock;
}

void log_fullscreen(bool entering) {
    base::log_line("mirn: trailer window ", entering ? "entering" : "leaving",
                   " fullscreen (page request, WebKitGTK)");
}

// The crash bit doubles as the handlers' memory of the last fullscreen state.
bool trailer_fullscreen() {
    return (crash::STATE_BITS.load() & crash::STATE_TRAILER_FULLSCREEN) != 0;
}

gboolean on_enter_fullscreen(WebKitWebView*, gpointer) noexcept {
    framework::guard_main([] {
        // A repeated signal is dropped here, which keeps the log at one line for each real change.
        if (trailer_fullscreen()) return;
        log_fullscreen(true);
        crash::note_state(crash::STATE_TRAILER_FULLSCREEN, true);
    });
    return FALSE;  // WebKit goes fullscreen as usual
}

gboolean on_leave_fullscreen(WebKitWebView*, gpointer) noexcept {
    framework::guard_main([] {
        if (!trailer_fullscreen()) return;
        log_fullscreen(false);
        crash::note_state(crash::STATE_TRAILER_FULLSCREEN, false);
    });
    // FALSE lets WebKit's own handling of the signal go on.
    return FALSE;
}

std::string termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "exceeded memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "terminated by the API";
    }
    // Reached only for a value the switch does not name, such as one a newer WebKitGTK adds.
    return "unlisted reason " + std::to_string(static_cast<int>(reason));
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer) noexcept {
    framework::guard_main([reason] {
        base::log_line("mirn: trailer web process terminated: ", termination_text(reason));
    });
}

void on_window_event(const framework::WindowEvent& event) {
    if (event.kind() != framework::WindowEvent::Kind::Destroyed) return;
    base::log_line("mirn: trailer window closed");
    // Cleared here too because a window can be destroyed while fullscreen. A bit left set would
    // make the next window's enter signal look like a repeat and go unlogged.
    crash::note_state(crash::STATE_TRAILER_FULLSCREEN, false);
    crash::note_state(crash::STATE_TRAILER_OPEN, false);
}

// The existing window, or a new one; one caller at a time (the open lock).
asio::awaitable<base::Result<framework::Window>> window_for(const framework::AppHandle& app) {
    // A reused window already has its handlers from when it was built. It returns before
    // `observe`, since connecting them again would log each event twice.
    if (auto window = app.get_window(LABEL)) {
        base::log_line("mirn: trailer window reused for a new trailer");
        co_return *window;
    }
    // The window starts on a blank page, which the navigation filter accepts; the embed comes
    // later through `load`, because that request needs its own Referer header.
    auto builder = framework::WindowBuilder(app, LABEL, "about:blank");
    builder.title("Trailer")
        .inner_size(960, 540)
        .min_inner_size(480, 270)
        .center()
        .on_navigation(on_navigation)
        .on_new_window(on_new_window);
    auto built = co_await builder.build_async();
    if (!built) co_return std::move(built).take_error();
    // On the main thread, where the window's destruction is seen too: a window closed before
    // this runs is never marked open.
    framework::post_main([window = *built] {
        if (!window.gtk_window()) return;
        observe(window);
        base::log_line("mirn: trailer window opened");
        crash::note_state(crash::STATE_TRAILER_OPEN, true);
    });
    co_return std::move(*built);
}

}  // namespace

std::string app_origin(const framework::AppHandle& app) {
    return "https://" + app.context().config().identifier;
}

base::Result<std::string> embed_url(std::string_view video_id, std::string_view origin) {
    if (!is_video_id(video_id)) return base::err(INVALID_ID);
    return "https://" + std::string(build_config::TRAILER_EMBED_HOST) + std::string(kEmbedPath) +
           std::string(video_id) + "?" +
           url::form_urlencode({{"autoplay", "1"}, {"rel", "0"}, {"origin", std::string(origin)}});
}

bool allowed_navigation(std::string_view text) {
    // Only this exact text passes; "about:blank#x" goes on to the scheme test and is refused.
    if (text == "about:blank") return true;
    auto parsed = url::parse(text);
    if (!parsed) return false;
    const url::Url& u = *parsed;
    if (u.scheme != "https" || u.host != build_config::TRAILER_EMBED_HOST) return false;
    // A URL without a port and one with 443 pass; 8443 is refused.
    if (u.port && *u.port != 443) return false;
    if (!u.username.empty() || !u.password.empty()) return false;
    std::string_view path = u.path;
    // All that follows the prefix must be the id: "/embed/abcdefghijk" leaves 11 bytes and passes,
    // while "/embed/abcdefghijk/" leaves 12 and is refused.
    return path.starts_with(kEmbedPath) && is_video_id(path.substr(kEmbedPath.size()));
}

std::string window_title(std::string_view title) {
    // Cut before the first byte of character TITLE_LIMIT + 1 (continuation bytes start none).
    std::size_t characters = 0;
    std::size_t end = 0;
    // Only lead bytes are counted, so the cut never splits a UTF-8 character. For 200 times "é",
    // 400 bytes, the loop stops at `end` 320, the lead byte of character 161, and keeps 160 whole
    // characters. A shorter title runs to its end and is kept entire.
    for (; end < title.size(); ++end) {
        auto byte = static_cast<unsigned char>(title[end]);
        if ((byte & 0xC0) == 0x80) continue;
        if (characters == TITLE_LIMIT) break;
        ++characters;
    }
    return std::string(title.substr(0, end)) + " \u00b7 Trailer";
}

framework::NavigationDecision on_navigation(const framework::Navigation& navigation) {
    if (allowed_navigation(navigation.url)) return framework::NavigationDecision::Allow;
    // A page, or one of its frames, acting on its own opens nothing.
    if (navigation.user_gesture) open_outside(navigation.url);
    // Refused even when the opener was started, so the link opens outside and the window stays on
    // its page.
    return framework::NavigationDecision::Refuse;
}

// The allowed list is not consulted: even an embed URL opens in the system browser when the page
// asks for a new window for it.
void on_new_window(const framework::Navigation& navigation) {
    if (navigation.user_gesture) open_outside(navigation.url);
}

asio::awaitable<base::Result<void>> trailer_open(framework::AppHandle app, std::string video_id,
                                                 std::string title) {
    const std::string origin = app_origin(app);
    // Built before the lock is taken, so a bad id neither waits behind another open nor creates a
    // window.
    auto url = embed_url(video_id, origin);
    if (!url) co_return std::move(url).take_error();

    // Held until this coroutine ends, so the title, load and focus of two requests cannot
    // interleave.
    auto guard = co_await open_lock().lock();
    auto window = co_await window_for(app);
    if (!window) co_return std::move(window).take_error();
    // A window built here stays open when a later step fails.
    if (auto titled = window->set_title(window_title(title)); !titled) co_return titled;
    // The same origin is in the URL's query, so the Referer and the parameter agree.
    auto loaded = co_await load(*window, std::move(*url), origin);
    if (!loaded) co_return loaded;
    if (auto shown = window->show(); !shown) co_return shown;
    co_return window->set_focus();
}

asio::awaitable<base::Result<void>> load(framework::Window window, std::string url,
                                         std::string referer) {
    // The job owns its window handle and strings, so it refers to nothing in this coroutine's
    // frame when the main thread runs it.
    auto job = [window = std::move(window), url = std::move(url),
                referer = std::move(referer)]() -> base::Result<void> {
        WebKitWebView* webview = window.webkit_webview();
        // The user may have closed the window between the request and this turn of the main
        // thread.
        if (!webview) return base::err("the window is gone");
        return load_native(webview, url, referer);
    };
    co_return co_await framework::call_main_async("trailer load", std::move(job), kLoadTimeout);
}

base::Result<void> load_native(WebKitWebView* webview, const std::string& url,
                               const std::string& referer) {
    WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    // The headers belong to the request and are not freed here; WebKit returns null when the URL
    // is not an HTTP one. The request itself must be released on both paths.
    if (!headers) {
        g_object_unref(request);
        return base::err("Trailer request has no HTTP headers");
    }
    soup_message_headers_append(headers, "Referer", referer.c_str());
    webkit_web_view_load_request(webview, request);
    g_object_unref(request);
    // Success means that the load was started, not that the page arrived.
    return {};
}

void observe(const framework::Window& window) {
    // Registered before the webview is looked up, so the window's destruction is still recorded if
    // there is no webview.
    window.on_window_event(on_window_event);
    WebKitWebView* webview = window.webkit_webview();
    if (!webview) return;
    g_signal_connect(webview, "enter-fullscreen", G_CALLBACK(on_enter_fullscreen), nullptr);
    g_signal_connect(webview, "leave-fullscreen", G_CALLBACK(on_leave_fullscreen), nullptr);
    g_signal_connect(webview, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     nullptr);
}

asio::awaitable<commands::Answer> trailer_open_row(framework::InvokeMessage call) {
    auto app = call.app();
    auto args = commands::args_of(call);
    // The id is read before the title, so a call lacking both gets the error about the id.
    auto video_id = args.required<std::string>("videoId", json::as_string);
    if (!video_id) co_return std::move(video_id).take_error();
    auto title = args.required<std::string>("title", json::as_string);
    if (!title) co_return std::move(title).take_error();
    auto opened = co_await trailer_open(std::move(app), std::move(*video_id), std::move(*title));
    co_return commands::null_of(std::move(opened));
}

}  // namespace trailer
