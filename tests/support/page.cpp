/*
 * Runs a gtest suite against a real app window, with the app's loop on the main thread and the
 * tests on a thread of their own. run_tests builds the app; setup makes the window, installs the
 * message route and starts the test thread, whose result ends the loop. Calls from page scripts
 * and from the tests' `invoke` meet in `enter`, which hands them to the webview on a pool thread.
 * Helpers that load a page or run a script post work to the main thread and block on a shared
 * Waiter until a callback delivers, so they must not be called on the main thread, whose loop has
 * to keep turning.
 */
#include "support/page.h"

#include <fcntl.h>
#include <gdk/gdkwayland.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/immortal.h"
#include "base/io.h"
#include "base/main.h"
#include "base/thread.h"
#include "commands/commands.h"
#include "discovery/discovery.h"
#include "events/events.h"
#include "framework/main_thread.h"
#include "framework/names.h"
#include "lib/app_config.h"
#include "lib/bridge.h"
#include "lib/browser_ops/browser_ops.h"
#include "runtime/runtime.h"
#include "state/desktop_state.h"
#include "support/child.h"
#include "support/wait.h"
#include "update/update.h"
#include "url/url.h"

namespace support::page {
namespace {

constexpr char kHandler[] = "mirnInvoke";

// The app, its state and main window are set by setup on the main thread before the test thread
// starts. Never destroyed: the pump thread and pool jobs may still run while the process exits.
struct Harness {
    // Empty until setup fills it. app() and main_window() dereference these without a check, so
    // they may be called only after that.
    std::optional<framework::AppHandle> app;
    std::shared_ptr<DesktopState> state;
    std::optional<framework::Window> main;

    // on_invoke adds calls on the main thread while the tests read and clear them on theirs.
    std::mutex calls_mutex;
    std::vector<Call> calls;  // guarded by calls_mutex
};

Harness& harness() {
    static base::Immortal<Harness> instance;
    return *instance;
}

// Stays at -1 until start_weston has forked. stop_weston must not pass that on: kill with pid -1
// signals every process the user may signal.
pid_t g_weston = -1;

// The framework's internals global as the engine's bridge will define it, carried by the
// script message handler instead of a fetch.
std::string internals_script() {
    // The arguments are encoded twice, so that the body reaches on_invoke as text of its own:
    // invoke("x", {a: 1}) posts {"cmd":"x","body":"{\"a\":1}"}. The reply is an object with `ok`
    // and `value`; when `ok` is false the value is thrown, wrapped in an Error unless it is one
    // already.
    return std::string(R"JS((function () {
  "use strict";
  var handler = window.webkit.messageHandlers.)JS") +
           kHandler + R"JS(;
  function invoke(cmd, args) {
    var message = JSON.stringify({ cmd: cmd, body: JSON.stringify(args || {}) });
    return handler.postMessage(message).then(function (reply) {
      if (reply.ok) return reply.value;
      var value = reply.value;
      if (value instanceof Error) throw value;
      throw new Error(typeof value === "string" ? value : JSON.stringify(value));
    });
  }
  Object.defineProperty(window, ")JS" +
           framework::INTERNALS_GLOBAL + R"JS(", {
    value: Object.freeze({ invoke: invoke }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();)JS";
}

// A result one thread waits for and another delivers, at most a limit.
template <class T>
class Waiter {
  public:
    // The first delivery wins and later ones are dropped. Users hold the Waiter by shared_ptr, so
    // a delivery that comes after the wait gave up still lands in a live object.
    void deliver(T value) {
        {
            std::lock_guard lock(mutex_);
            if (value_) return;
            value_.emplace(std::move(value));
        }
        ready_.notify_all();
    }
    // The predicate also covers a value delivered before the wait began. The value is moved out
    // but `value_` stays engaged, so a Waiter serves one wait only.
    std::optional<T> wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, limit, [&] { return value_.has_value(); })) return std::nullopt;
        return std::move(value_);
    }

    // The id of the "load-changed" connection, which on_load_changed needs to disconnect itself.
    gulong handler = 0;  // main thread only
    std::string url;     // immutable once posted

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> value_;
};

// Main thread. Takes over the references on_invoke took on `reply` and `message` and drops them at
// the end, so it must run once per call.
void answer(WebKitScriptMessageReply* reply, JSCValue* message,
            const framework::InvokeResponse& response) {
    json::Value out = json::Value::object();
    // A failed command is still sent as an ordinary reply, so that its value can be any JSON: an
    // error "no" becomes {"ok":false,"value":"no"}, and the page's script turns it into a throw.
    out["ok"] = response.kind != framework::InvokeResponse::Kind::Error;
    out["value"] = response.kind == framework::InvokeResponse::Kind::Raw ? json::Value(response.raw)
                                                                         : response.value;
    auto text = json::to_compact(out);
    JSCValue* value =
        text ? jsc_value_new_from_json(jsc_value_get_context(message), text->c_str()) : nullptr;
    if (value) {
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    } else {
        // Without this the page's promise would never settle when the answer has no JSON form.
        webkit_script_message_reply_return_error_message(reply, "the answer cannot be written");
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(message);
}

// The one way page calls take into the main window's message entry: with the run's invoke key,
// JSON's Content-Type and the calling origin, on a blocking-pool thread as the engine's bridge
// hands them over.
void enter(std::string command, framework::InvokeBody body, url::Url origin,
           framework::Responder responder) {
    framework::InvokeRequest request;
    request.cmd = std::move(command);
    request.body = std::move(body);
    request.url = std::move(origin);
    request.headers = {{"Content-Type", "application/json"}};
    request.invoke_key = harness().app->context().invoke_key();
    // The window's handle is copied here, on the calling thread. The lambda is mutable because it
    // moves the request and the responder out, which also means it can run only once.
    runtime::spawn_blocking([webview = harness().main->webview(), request = std::move(request),
                             responder = std::move(responder)]() mutable {
        webview.on_message(std::move(request), std::move(responder));
    });
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer data) noexcept {
    auto* view = static_cast<WebKitWebView*>(data);
    char* text = jsc_value_to_string(message);
    auto parsed = json::parse_object(text ? text : "");
    g_free(text);
    const char* uri = webkit_web_view_get_uri(view);
    auto origin = url::parse(uri ? uri : "");
    // Refused calls are answered here, before anything is recorded, so calls() holds only calls
    // that went on to `enter`. Returning TRUE tells WebKit that the reply has been dealt with.
    if (!parsed || !origin || !(*parsed)["cmd"].is_string() || !(*parsed)["body"].is_string()) {
        webkit_script_message_reply_return_error_message(reply, "the test route got a bad call");
        return TRUE;
    }

    std::string command = (*parsed)["cmd"].get<std::string>();
    std::string raw = (*parsed)["body"].get<std::string>();
    // The body stays raw text unless it parses as strict JSON: {"a":1} is passed on as a JSON
    // value, while text that does not parse is passed on as it came.
    framework::InvokeBody body = raw;
    if (auto json_body = json::parse_strict(raw)) body = std::move(json_body).value();
    {
        // Recorded before the command is started, so a test that sees a command's effect also
        // finds its call in calls().
        std::lock_guard lock(harness().calls_mutex);
        const auto* args = std::get_if<json::Value>(&body);
        harness().calls.push_back({command, args ? *args : json::Value(raw)});
    }

    // The reply and its context live until the command answers, on whatever thread it does.
    webkit_script_message_reply_ref(reply);
    g_object_ref(message);
    // The command may answer on any thread, but WebKit's reply and the script context belong to
    // the main thread, so the answer is posted there. Sharing the response keeps copies of the
    // posted lambda cheap.
    framework::Responder responder([reply, message](framework::InvokeResponse response) {
        auto shared = std::make_shared<framework::InvokeResponse>(std::move(response));
        framework::post_main([reply, message, shared] { answer(reply, message, *shared); });
    });
    enter(std::move(command), std::move(body), std::move(origin).value(), std::move(responder));
    return TRUE;
}

// Puts the invoke global into pages of the test origin and connects its messages to on_invoke.
// Injection at document start lets the page's own scripts use the global from their first line.
// The allow list limits it to the top frame's documents under PAGE_ORIGIN, so about:blank does not
// get it.
void install_route(WebKitWebView* view) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    std::string allowed_origin = std::string(PAGE_ORIGIN) + "/*";
    const char* allow[] = {allowed_origin.c_str(), nullptr};
    std::string script = internals_script();
    WebKitUserScript* internals =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, internals);
    webkit_user_script_unref(internals);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler,
                                                                                nullptr)) {
        base::panic("the test route's message handler cannot be registered");
    }
    // The signal's detail is the handler's name, so on_invoke hears only messages posted to that
    // handler. The view goes along as data because on_invoke reads the caller's address from it.
    std::string signal = std::string("script-message-with-reply-received::") + kHandler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_invoke), view);
}

base::Result<void> setup(const framework::AppHandle& app) {
    harness().app = app;
    // As start-up does: the surface stack a player builds reaches the browser host through it.
    render::linux::set_browser_ops(shell::browser_ops());
    auto bridge = shell::bridge_script();
    if (!bridge) return std::move(bridge).take_error();
    auto main = framework::WindowBuilder(app, "main", "about:blank")
                    .title("mirn")
                    .inner_size(800, 600)
                    .decorations(false)
                    .initialization_script(*bridge)
                    .on_navigation([](const framework::Navigation&) {
                        return framework::NavigationDecision::Allow;
                    })
                    .build();
    if (!main) return std::move(main).take_error();
    // Stored before the test thread is started below, since the tests reach the window through it.
    harness().main = *main;
    // The test thread starts only after the route is installed, so no test can load a page without
    // it. The tests cannot run on this thread: their helpers block while the main loop does the
    // work they wait for.
    return main->with_webview([app](WebKitWebView* view) {
        install_route(view);
        base::spawn_detached({.name = "page-tests"}, [app] {
            int status = RUN_ALL_TESTS();
            // The suite's result becomes the exit code the app is asked to end with.
            app.exit(status);
        });
    });
}

void stop_weston() {
    if (g_weston <= 0) return;
    kill(g_weston, SIGTERM);
    // waitpid with WNOHANG returns 0 while the child runs, its pid once it has been reaped here,
    // and -1 when there is no such child left to wait for. Both nonzero results count as ended.
    auto ended = support::wait_until(
        "weston to end after SIGTERM", [] { return waitpid(g_weston, nullptr, WNOHANG) != 0; },
        std::chrono::seconds(2), std::chrono::milliseconds(20));
    if (ended) return;
    base::log_line(ended.error(), "; killing it");
    kill(g_weston, SIGKILL);
    // Blocks until the killed child is gone, so that no zombie is left behind.
    waitpid(g_weston, nullptr, 0);
}

// Before GTK and before any thread: the display variables are set here, once.
void start_weston() {
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime_dir || !*runtime_dir) base::panic("weston needs XDG_RUNTIME_DIR");
    // The process id keeps test programs that run side by side apart: process 4321 gets the socket
    // mirn-test-4321 and the log mirn-test-4321.log.
    std::string socket = "mirn-test-" + std::to_string(getpid());
    std::filesystem::path socket_path = std::filesystem::path(runtime_dir) / socket;
    std::filesystem::path log = std::filesystem::path(runtime_dir) / (socket + ".log");
    // Both arguments are built before the fork, so the child has no strings to put together before
    // it execs.
    std::string socket_arg = "--socket=" + socket;
    std::string log_arg = "--log=" + log.string();
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) base::panic("fork failed");
    if (pid == 0) {
        // Has the kernel end weston when this program dies without running its exit handlers.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before the prctl call took effect, in which case no signal
        // would ever come. The changed parent pid shows it.
        if (getppid() != parent) _exit(127);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // An ignored signal stays ignored across exec, so the default is put back for weston.
        signal(SIGPIPE, SIG_DFL);
        execlp("weston", "weston", "--backend=headless-backend.so", socket_arg.c_str(),
               "--idle-time=0", log_arg.c_str(), static_cast<char*>(nullptr));
        // Reached only when the exec failed. _exit skips the exit handlers and stdio buffers
        // inherited from the parent.
        _exit(127);
    }
    g_weston = pid;
    std::atexit(stop_weston);
    // Also stops waiting when weston has ended, so a failed start is reported at once and not
    // after ten seconds.
    auto settled = support::wait_until(
        "weston to open its socket " + socket,
        [&] { return std::filesystem::exists(socket_path) || waitpid(pid, nullptr, WNOHANG) != 0; },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    // `settled` is a success in both cases, socket or early end, so the socket itself decides
    // whether weston came up.
    if (!std::filesystem::exists(socket_path)) {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        base::log_line("weston did not start (",
                       settled ? std::string("it ended") : settled.error(), "): ", text);
        std::exit(1);
    }
    // GTK reads these when it opens the display. Forcing the backend keeps GDK from picking an X11
    // display that may also be there.
    setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
    setenv("GDK_BACKEND", "wayland", 1);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept {
    if (event != WEBKIT_LOAD_FINISHED) return;
    // A copy, not a reference: disconnecting below frees `data`, and the waiter is still needed
    // afterwards.
    auto waiter = *static_cast<std::shared_ptr<Waiter<std::string>>*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    // The load of the page before may still finish first.
    if (!uri || waiter->url != uri) return;
    g_signal_handler_disconnect(view, waiter->handler);  // frees `data`
    waiter->deliver(uri);
}

// GLib calls this when the connection's closure goes, whether on_load_changed disconnected it or
// the view was destroyed first.
void free_waiter(gpointer data, GClosure*) noexcept {
    delete static_cast<std::shared_ptr<Waiter<std::string>>*>(data);
}

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    // Takes back the heap-held share that `run` passed as data, so every return below frees it.
    std::unique_ptr<std::shared_ptr<Waiter<base::Result<json::Value>>>> waiter(
        static_cast<std::shared_ptr<Waiter<base::Result<json::Value>>>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (!value) {
        (*waiter)->deliver(base::err(error ? error->message : "the script failed"));
        if (error) g_error_free(error);
        return;
    }
    // A script without a `return` yields undefined, which has no JSON form. It is delivered as
    // null, as is any other value that cannot be written as JSON.
    char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    g_object_unref(value);
    if (!text) {
        (*waiter)->deliver(json::Value(nullptr));
        return;
    }
    (*waiter)->deliver(json::parse_strict(text));
    g_free(text);
}

// Main thread: the frame callback of `window_presented`.
void on_frame_done(void* data, wl_callback* callback, uint32_t) noexcept {
    std::unique_ptr<std::shared_ptr<Waiter<bool>>> waiter(
        static_cast<std::shared_ptr<Waiter<bool>>*>(data));
    // A frame callback fires once, and its proxy is then left to the client to destroy.
    wl_callback_destroy(callback);
    (*waiter)->deliver(true);
}

// libwayland keeps the pointer to the listener and not a copy, so it has to outlive every
// callback.
const wl_callback_listener kFrameListener = {on_frame_done};

}  // namespace

int run_tests(int argc, char** argv, Options options) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing is answered before weston or the app is started, so it needs no display.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    return base::guarded_main(argc, argv, [&]() -> int {
        // Comes first because it forks and changes the environment, both of which have to happen
        // before other threads exist.
        if (options.weston) start_weston();
        // The video path the program tests' children take too (support/child.h).
        setenv("MIRN_DESKTOP_VIDEO_PATH", support::video_path().c_str(), 1);
        auto updates =
            options.updates ? options.updates : std::make_shared<update::UpdateManager>();
        // The harness and the app's managed state share this one object, so what a test changes
        // through state() is what the commands see.
        harness().state = std::make_shared<DesktopState>(
            std::make_shared<events::EventPump>(), std::move(updates),
            std::make_shared<discovery::DiscoveryRegistry>());
        auto context = shell::app_context();
        auto app = framework::Builder()
                       .plugin_updater(context.config().updater)
                       .manage(harness().state)
                       .invoke_handler(commands::dispatch_command)
                       .setup(setup)
                       .build(std::move(context));
        if (!app) {
            base::log_line("the page tests' app cannot start: ", app.error());
            return 1;
        }
        // Only a request without an exit code is held back. The one setup's test thread makes
        // carries the suite's result and goes through.
        app->run([](const framework::AppHandle&, const framework::RunEvent& event) {
            // The last window closed: the tests decide when the run ends.
            if (event.kind() == framework::RunEvent::Kind::ExitRequested && !event.exit_code()) {
                event.prevent_exit();
            }
        });
    });
}

const framework::AppHandle& app() {
    return *harness().app;
}

DesktopState& state() {
    return *harness().state;
}

framework::Window main_window() {
    return *harness().main;
}

// Each script is evaluated in the main window, and the result of starting it is dropped: a script
// that fails does not show up here.
std::shared_ptr<RecordingHost> page_host() {
    return std::make_shared<RecordingHost>(
        [](const std::string& script) { (void)main_window().eval(script); });
}

// Loads `html` as if it came from `url` and blocks until WebKit reports that address as finished.
// The comparison is by exact text, so `url` has to be written the way WebKit gives it back.
base::Result<void> load(const std::string& html, const std::string& url) {
    auto waiter = std::make_shared<Waiter<std::string>>();
    // Set before the lambda is posted, because the main thread reads it without a lock.
    waiter->url = url;
    auto posted = main_window().with_webview([waiter, html, url](WebKitWebView* view) {
        // The signal handler gets a share of its own, so a load that finishes after the wait gave
        // up still finds its waiter. It is connected before the load begins, so the end cannot be
        // missed.
        auto* data = new std::shared_ptr<Waiter<std::string>>(waiter);
        waiter->handler = g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed),
                                                data, free_waiter, GConnectFlags(0));
        webkit_web_view_load_html(view, html.c_str(), url.c_str());
    });
    if (!posted) return posted;
    auto loaded = waiter->wait(std::chrono::seconds(20));
    if (!loaded) return base::err("the page " + url + " did not load within 20 s");
    return {};
}

base::Result<void> load_page(const std::string& body) {
    return load("<!doctype html><html><body>" + body + "</body></html>",
                std::string(PAGE_ORIGIN) + "/");
}

// `body` is the body of an async function: it may use await, and its result is what it returns, so
// "return 1 + 1" gives 2. A thrown exception comes back as an error. When the limit passes only
// the waiting ends; the script itself is not stopped.
base::Result<json::Value> run(const std::string& body, std::chrono::milliseconds limit) {
    using ResultWaiter = Waiter<base::Result<json::Value>>;
    auto waiter = std::make_shared<ResultWaiter>();
    auto posted = main_window().with_webview([waiter, body](WebKitWebView* view) {
        webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr,
                                                       nullptr, nullptr, on_script_done,
                                                       new std::shared_ptr<ResultWaiter>(waiter));
    });
    if (!posted) return std::move(posted).take_error();
    auto done = waiter->wait(limit);
    if (!done) {
        return base::err("the script did not finish within " + std::to_string(limit.count()) +
                         " ms: " + body.substr(0, 200));
    }
    return std::move(*done);
}

// Enters where page calls do but skips the page's script and on_invoke, so these calls do not
// appear in calls(). The origin given is that of the test page.
base::Result<json::Value> invoke(const std::string& command, json::Value args,
                                 std::chrono::milliseconds limit) {
    auto origin = url::parse(std::string(PAGE_ORIGIN) + "/");
    if (!origin) return base::err("the page origin does not parse");
    auto waiter = std::make_shared<Waiter<base::Result<json::Value>>>();
    framework::Responder responder([waiter](framework::InvokeResponse response) {
        if (response.kind == framework::InvokeResponse::Kind::Error) {
            // An error that is a string is passed on as it is; any other value becomes its JSON
            // text.
            waiter->deliver(base::err(response.value.is_string() ? response.value.get<std::string>()
                                                                 : response.value.dump()));
        } else if (response.kind == framework::InvokeResponse::Kind::Raw) {
            waiter->deliver(json::Value(response.raw));
        } else {
            waiter->deliver(std::move(response.value));
        }
    });
    enter(command, std::move(args), std::move(origin).value(), std::move(responder));
    auto answer = waiter->wait(limit);
    if (!answer) {
        return base::err(command + " did not answer within " + std::to_string(limit.count()) +
                         " ms");
    }
    return std::move(*answer);
}

std::vector<Call> calls() {
    // The caller gets a copy, which later calls do not change.
    std::lock_guard lock(harness().calls_mutex);
    return harness().calls;
}

void clear_calls() {
    std::lock_guard lock(harness().calls_mutex);
    harness().calls.clear();
}

// `limit` covers both waits together, the one for the main thread and the one for the compositor:
// of 5000 ms, a main thread that takes 1200 ms leaves 3800 ms for the frame.
base::Result<void> window_presented(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    auto waiter = std::make_shared<Waiter<bool>>();
    auto asked = framework::call_main(
        framework::Late::Drop, "window_presented",
        [waiter]() -> base::Result<void> {
            GtkWindow* window = main_window().gtk_window();
            GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
            if (!gdk) return base::err("the main window is gone");
            // Other display servers have no frame callbacks. There a round trip, after which the
            // server has handled all earlier requests, counts as presented.
            if (!GDK_IS_WAYLAND_WINDOW(gdk)) {
                gdk_display_sync(gdk_window_get_display(gdk));
                waiter->deliver(true);
                return {};
            }
            // Frame callbacks are state of the surface's next commit: this one fires once the
            // compositor has shown a commit made after the window's last acknowledgement.
            wl_callback* callback = wl_surface_frame(gdk_wayland_window_get_wl_surface(gdk));
            wl_callback_add_listener(callback, &kFrameListener,
                                     new std::shared_ptr<Waiter<bool>>(waiter));
            // The callback is tied to the next commit, and an idle window makes none. The redraw
            // brings one about.
            gtk_widget_queue_draw(GTK_WIDGET(window));
            return {};
        },
        limit);
    if (!asked) return asked;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // Clamped to zero when the time is used up, which still picks up a frame that has already been
    // delivered.
    if (!waiter->wait(std::max(left, std::chrono::milliseconds(0)))) {
        return base::err("the display server showed no new frame of the main window within " +
                         std::to_string(limit.count() / 1000) + " s");
    }
    return {};
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::source_location where) {
    // Passes the caller's `where` on, so that a report names the line in the test and not this
    // one.
    return support::eventually(done, limit, std::chrono::milliseconds(20), where);
}

}  // namespace support::page
