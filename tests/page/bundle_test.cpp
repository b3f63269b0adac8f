// The embedded page bundle in a real WebKitGTK view under X: served from the program's resource
// bundle at "mirn-app://localhost/" with the app's Content-Security-Policy, under the real bridge
// script, whose internals `invoke` is a fake that records every command and answers as the
// shell's stand-ins do, or as a test says. What the page calls, what it shows, what it leaves
// transparent for the video; screenshots of it land in MIRN_SCREENSHOT_DIR.
#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "crash/records/crash_record.h"
#include "framework/context.h"
#include "framework/names.h"
#include "json/json.h"
#include "lib/app_config.h"
#include "lib/bridge.h"
#include "support/main_loop.h"

namespace {

using json::Value;
using namespace std::chrono_literals;

constexpr char kBundleUrl[] = "mirn-app://localhost/";
// A page of the test's own, served like the bundle's HTML: proves the policy is in force.
constexpr char kProbePath[] = "/csp-probe.html";
constexpr char kProbe[] =
    "<!doctype html><html><body><script>window.inlineRan = true;</script></body></html>";

// Collects what would be console errors: console.error and console.warn, uncaught errors and
// rejections, resources that failed to load, and policy violations. Runs before every other
// script of the page.
constexpr char kProblemsScript[] = R"JS((function () {
  var problems = [];
  Object.defineProperty(window, "__problems", { value: problems });
  ["error", "warn"].forEach(function (level) {
    var original = console[level];
    console[level] = function () {
      problems.push(level + ": " + Array.prototype.map.call(arguments, String).join(" "));
      return original.apply(console, arguments);
    };
  });
  window.addEventListener("error", function (e) {
    var t = e.target;
    if (t && t !== window) problems.push("not loaded: " + (t.src || t.href || t.tagName));
    else problems.push("uncaught: " + e.message);
  }, true);
  window.addEventListener("unhandledrejection", function (e) {
    problems.push("unhandled rejection: " + (e.reason && e.reason.message || e.reason));
  });
  document.addEventListener("securitypolicyviolation", function (e) {
    problems.push("policy: " + e.violatedDirective + " " + e.blockedURI);
  });
})();)JS";

// The fake internals global. ANSWERS maps a command to {"value"}, {"error"} or {"pending": true};
// a pending call waits for window.__fake.settle(command, {"value"} or {"error"}).
constexpr char kFakeScript[] = R"JS((function () {
  var answers = __ANSWERS__;
  var fake = { calls: [], pending: {} };
  fake.settle = function (command, outcome) {
    var waiting = fake.pending[command] || [];
    var call = waiting.shift();
    if (!call) return false;
    if ("error" in outcome) call.reject(new Error(outcome.error));
    else call.resolve(outcome.value);
    return true;
  };
  function invoke(command, args) {
    fake.calls.push({ command: command, args: JSON.parse(JSON.stringify(args)) });
    var answer = answers[command] || { error: "unknown command " + command };
    if (answer.pending) {
      return new Promise(function (resolve, reject) {
        (fake.pending[command] = fake.pending[command] || []).push({ resolve: resolve, reject: reject });
      });
    }
    return new Promise(function (resolve, reject) {
      setTimeout(function () {
        if ("error" in answer) reject(new Error(answer.error));
        else resolve(answer.value);
      }, 0);
    });
  }
  Object.defineProperty(window, "__fake", { value: fake });
  Object.defineProperty(window, __INTERNALS__, { value: Object.freeze({ invoke: invoke }) });
})();)JS";

Value answer(Value value) {
    return Value{{"value", std::move(value)}};
}

Value refusal(const std::string& error) {
    return Value{{"error", error}};
}

const Value kPending = Value{{"pending", true}};

// What the shell answers today, command by command.
Value standins() {
    return Value{
        {"window_minimize", answer(nullptr)},
        {"window_toggle_maximize", answer(true)},
        {"window_is_maximized", answer(false)},
        {"window_is_fullscreen", answer(false)},
        {"window_set_fullscreen", answer(nullptr)},
        {"window_close", answer(nullptr)},
        {"window_start_drag", answer(nullptr)},
        {"window_open_external", answer(nullptr)},
        // Nothing stored; a test build's cloud is a closed loopback port.
        {"auth_get_state", answer(nullptr)},
        {"auth_stored_identity", answer(nullptr)},
        {"auth_session_ended", answer(nullptr)},
        {"auth_sign_in", refusal("could not reach the mirn cloud: error sending request for url "
                                 "(https://127.0.0.1:9/device/code)")},
        {"auth_sign_out", answer(nullptr)},
        {"updates_get_state", answer(Value{{"state", "idle"}, {"last_checked_ms", nullptr}})},
        // A test build's update host is a closed loopback port.
        {"updates_check",
         answer({{"state", "error"},
                 {"message",
                  "could not read the update manifest: error sending request for url "
                  "(https://127.0.0.1:9/desktop-beta/latest.json): Couldn't connect to "
                  "server"},
                 {"user_initiated", true},
                 {"unreachable", true}})},
        {"updates_install", refusal("update: nothing to install")},
        {"discovery_list", answer(Value::array())},
        {"crash_records_pending", answer(Value::array())},
        {"crash_records_mark_sent", answer(0)},
        {"mpv_init", refusal("playback is not available in this build")},
        {"mpv_load", refusal("mpv is not initialised")},
        {"mpv_command", refusal("mpv is not initialised")},
        {"mpv_set_property", refusal("mpv is not initialised")},
        {"mpv_set_geometry", refusal("mpv is not initialised")},
        {"mpv_destroy", answer(nullptr)},
    };
}

// What crash_records_pending answered after real crashed runs: the crash probe's caught panic,
// then mirn-desktop ended by SIGABRT and by SIGKILL (tests/data/crash/pending_records.json).
Value pending_records() {
    std::ifstream in(std::string(MIRN_TEST_DATA_DIR) + "/crash/pending_records.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto records = json::parse_strict(text);
    EXPECT_TRUE(records && records->is_array()) << "no pending_records.json";
    if (!records || !records->is_array()) return Value::array();
    for (const auto& record : *records) {
        auto read = crash::record::read_record(record);
        EXPECT_TRUE(read) << "not a crash record as the store writes them: " << read.error();
    }
    return *records;
}

// Page values come back through WebKit's serialisation: compare them without key order.
nlohmann::json canon(const Value& value) {
    return nlohmann::json::parse(value.dump());
}

std::string literal(const std::string& text) {
    return Value(text).dump();
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    text.replace(text.find(what), what.size(), with);
    return text;
}

// ---- The view ----

// Runs the main loop until `done` holds or the limit passes; false at the limit.
bool spin(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s,
          std::source_location where = std::source_location::current()) {
    return support::pump_until(done, limit, where);
}

void serve(WebKitURISchemeRequest* request, gpointer) noexcept {
    static const framework::Context context = shell::app_context();
    const std::string path = webkit_uri_scheme_request_get_path(request);
    std::string body;
    std::string mime = "text/html";
    std::optional<std::string> csp = shell::app_csp();
    if (path == kProbePath) {
        body = kProbe;
    } else if (auto asset = context.assets().get(path)) {
        body = std::string(asset->bytes());
        mime = asset->mime_type();
        csp = asset->csp();
    } else {
        GError* error =
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* data = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
}

struct View {
    GtkWidget* window = nullptr;
    WebKitWebView* web = nullptr;
    WebKitUserContentManager* content = nullptr;
    int scale = 1;
};

View& view() {
    static View v;
    return v;
}

struct Loading {
    std::string url;
    bool finished = false;
    std::string failure;
};

void on_load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer data) noexcept {
    auto* loading = static_cast<Loading*>(data);
    const char* uri = webkit_web_view_get_uri(web);
    if (event == WEBKIT_LOAD_FINISHED && uri && loading->url == uri) loading->finished = true;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                        gpointer data) noexcept {
    auto* loading = static_cast<Loading*>(data);
    loading->failure = std::string(uri) + ": " + error->message;
    return FALSE;
}

struct Outcome {
    bool done = false;
    std::optional<Value> value;
    std::string error;
};

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    auto* outcome = static_cast<Outcome*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    outcome->done = true;
    if (!value) {
        outcome->error = error ? error->message : "the script failed";
        if (error) g_error_free(error);
        return;
    }
    char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    g_object_unref(value);
    auto parsed = json::parse_strict(text ? text : "null");
    g_free(text);
    if (parsed) {
        outcome->value = std::move(parsed).value();
    } else {
        outcome->error = parsed.error();
    }
}

struct Snapshot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    auto* shot = static_cast<Snapshot*>(data);
    shot->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    shot->done = true;
}

// ---- The tests ----

class Bundle : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        View& v = view();
        if (v.window) return;
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        WebKitWebContext* context = webkit_web_context_new_ephemeral();
        webkit_web_context_register_uri_scheme(context, "mirn-app", serve, nullptr, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, "mirn-app");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "mirn-app");
        v.content = webkit_user_content_manager_new();
        v.web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", v.content, nullptr));
        g_object_unref(context);
        // As the window's page layer: what the page leaves unpainted stays clear.
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(v.web, &clear);
        v.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(v.window), 1440, 900);
        gtk_container_add(GTK_CONTAINER(v.window), GTK_WIDGET(v.web));
        gtk_widget_show_all(v.window);
        v.scale = gtk_widget_get_scale_factor(v.window);
    }

    static void TearDownTestSuite() {
        View& v = view();
        if (!v.window) return;
        gtk_widget_destroy(v.window);
        g_object_unref(v.content);
        v = View{};
        support::pump_for(200ms);
    }

    void SetUp() override { resize(1440, 900); }

    static void resize(int width, int height) {
        gtk_window_resize(GTK_WINDOW(view().window), width, height);
        spin([&] {
            return gtk_widget_get_allocated_width(GTK_WIDGET(view().web)) == width &&
                   gtk_widget_get_allocated_height(GTK_WIDGET(view().web)) == height;
        });
    }

    // Loads `url` with the problem collector and, unless `bridge` is false, the fake internals
    // with the stand-ins' answers updated by `answers`, and the real bridge script.
    void load(const Value& answers = Value::object(), bool bridge = true,
              const std::string& url = kBundleUrl) {
        WebKitUserContentManager* content = view().content;
        webkit_user_content_manager_remove_all_scripts(content);
        std::vector<std::string> scripts = {kProblemsScript};
        if (bridge) {
            Value all = standins();
            for (const auto& [command, outcome] : answers.items()) all[command] = outcome;
            std::string fake = replaced(kFakeScript, "__ANSWERS__", all.dump());
            scripts.push_back(
                replaced(fake, "__INTERNALS__", literal(framework::INTERNALS_GLOBAL)));
            auto script = shell::bridge_script();
            ASSERT_TRUE(script) << script.error();
            scripts.push_back(*script);
        }
        for (const auto& text : scripts) {
            WebKitUserScript* script = webkit_user_script_new(
                text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
        Loading loading;
        loading.url = url;
        gulong changed =
            g_signal_connect(view().web, "load-changed", G_CALLBACK(on_load_changed), &loading);
        gulong failed =
            g_signal_connect(view().web, "load-failed", G_CALLBACK(on_load_failed), &loading);
        webkit_web_view_load_uri(view().web, url.c_str());
        bool loaded = spin([&] { return loading.finished || !loading.failure.empty(); }, 20s);
        g_signal_handler_disconnect(view().web, changed);
        g_signal_handler_disconnect(view().web, failed);
        ASSERT_TRUE(loaded) << url << " did not load within 20 s";
        ASSERT_EQ(loading.failure, "");
    }

    // Runs `body` as the body of an async function in the page: its JSON value.
    Value js(const std::string& body) {
        Outcome outcome;
        webkit_web_view_call_async_javascript_function(view().web, body.c_str(), -1, nullptr,
                                                       nullptr, nullptr, nullptr, on_script_done,
                                                       &outcome);
        bool done = spin([&] { return outcome.done; });
        // The callback holds `outcome`: without an answer there is no way on, but say why.
        if (!done) {
            std::fprintf(stderr, "the page did not answer this script in time, stopping:\n%s\n",
                         body.c_str());
            std::abort();
        }
        EXPECT_EQ(outcome.error, "") << "in: " << body;
        return outcome.value.value_or(Value());
    }

    // Polls the page expression `condition` until it is true, at most 5 s.
    bool until(const std::string& condition) {
        return spin([&] { return js("return !!(" + condition + ");") == Value(true); }, 5s);
    }

    std::string text(const std::string& selector) {
        Value t = js("const e = document.querySelector(" + literal(selector) +
                     "); return e ? e.innerText : null;");
        return t.is_string() ? t.get<std::string>() : "(no " + selector + ")";
    }

    // The page shows `needle` inside `selector`, within 5 s.
    ::testing::AssertionResult shows(const std::string& selector, const std::string& needle) {
        if (until("(document.querySelector(" + literal(selector) + ") || {}).innerText && " +
                  "document.querySelector(" + literal(selector) + ").innerText.includes(" +
                  literal(needle) + ")")) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << selector << " shows \"" << text(selector) << "\", not \"" << needle << "\"";
    }

    // Clicks `selector` once the page has it (panels fill in as their answers arrive).
    void click(const std::string& selector) {
        EXPECT_TRUE(until("document.querySelector(" + literal(selector) + ")"))
            << "no " << selector;
        js("const e = document.querySelector(" + literal(selector) + "); if (e) e.click();");
    }

    // The calls so far, each {"command", "args"}; with `clear`, forgets them.
    Value calls(bool clear = false) {
        return js(clear ? "return window.__fake.calls.splice(0);" : "return window.__fake.calls;");
    }

    Value calls_of(const std::string& command) {
        Value out = Value::array();
        for (const auto& call : calls()) {
            if (call["command"] == command) out.push_back(call["args"]);
        }
        return out;
    }

    // Waits for a call of `command` whose arguments are `args`.
    ::testing::AssertionResult called(const std::string& command, const Value& args) {
        bool seen = spin(
            [&] {
                for (const auto& a : calls_of(command)) {
                    if (canon(a) == canon(args)) return true;
                }
                return false;
            },
            5s);
        if (seen) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "no " << command << " " << args.dump() << "; calls: " << calls().dump();
    }

    void emit_shell(const std::string& kind, const Value& value) {
        js("window.__MIRN_DESKTOP__.__emitShell(" + Value{{"kind", kind}, {"value", value}}.dump() +
           ");");
    }

    void emit(const Value& events) { js("window.__MIRN_DESKTOP__.__emit(" + events.dump() + ");"); }

    void settle(const std::string& command, const Value& outcome) {
        EXPECT_EQ(
            js("return window.__fake.settle(" + literal(command) + ", " + outcome.dump() + ");"),
            Value(true))
            << command << " had no pending call";
    }

    void expect_no_problems() { EXPECT_EQ(js("return window.__problems;"), Value::array()); }

    // The visible page with a clear background, saved as "<name>@<scale>x.png"; the caller
    // destroys the surface.
    cairo_surface_t* screenshot(const std::string& name) {
        // Two frames, so that what the last script changed is laid out and painted.
        js("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));");
        Snapshot shot;
        webkit_web_view_get_snapshot(view().web, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                     WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
                                     on_snapshot, &shot);
        if (!spin([&] { return shot.done; })) {  // the callback holds `shot`
            std::fprintf(stderr, "the page's snapshot \"%s\" did not come in time, stopping\n",
                         name.c_str());
            std::abort();
        }
        EXPECT_NE(shot.surface, nullptr) << "no snapshot";
        if (!shot.surface) return nullptr;
        std::filesystem::create_directories(MIRN_SCREENSHOT_DIR);
        std::string path = std::string(MIRN_SCREENSHOT_DIR) + "/" + name + "@" +
                           std::to_string(view().scale) + "x.png";
        EXPECT_EQ(cairo_surface_write_to_png(shot.surface, path.c_str()), CAIRO_STATUS_SUCCESS)
            << path;
        return shot.surface;
    }
};

// The alpha of the snapshot at a point given in CSS pixels.
int alpha_at(cairo_surface_t* surface, double x, double y) {
    if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) {
        ADD_FAILURE() << "the snapshot is no image surface";
        return -1;
    }
    cairo_surface_flush(surface);
    int width = cairo_image_surface_get_width(surface);
    int height = cairo_image_surface_get_height(surface);
    // Device pixels per CSS pixel, whether or not the surface carries a device scale.
    double per_css =
        static_cast<double>(width) / gtk_widget_get_allocated_width(GTK_WIDGET(view().web));
    int px = static_cast<int>(x * per_css);
    int py = static_cast<int>(y * per_css);
    if (px < 0 || py < 0 || px >= width || py >= height) {
        ADD_FAILURE() << "(" << x << ", " << y << ") lies outside the snapshot";
        return -1;
    }
    const unsigned char* row =
        cairo_image_surface_get_data(surface) + py * cairo_image_surface_get_stride(surface);
    std::uint32_t pixel = 0;
    std::memcpy(&pixel, row + px * 4, sizeof pixel);
    return static_cast<int>(pixel >> 24);
}

TEST_F(Bundle, TheHarnessEnforcesTheAppPolicy) {
    // The probe's inline script must be refused, or "no problems" below would prove nothing.
    load(Value::object(), false, std::string("mirn-app://localhost") + kProbePath);
    EXPECT_EQ(js("return window.inlineRan === true;"), Value(false));
    EXPECT_TRUE(until("window.__problems.some(p => p.startsWith('policy: script-src'))"))
        << js("return window.__problems;").dump();
}

TEST_F(Bundle, StartsCleanlyOnTheStandIns) {
    load();
    EXPECT_TRUE(shows("#account .status", "Not signed in."));
    EXPECT_TRUE(shows("#servers .status", "No media servers found yet."));
    EXPECT_TRUE(shows("#updates .status", "Not checked yet."));
    EXPECT_TRUE(shows("#crashes .status", "No pending crash reports."));
    EXPECT_TRUE(shows("#about", "mirn desktop "));
    std::vector<std::string> commands;
    for (const auto& call : calls()) {
        commands.push_back(call["command"].get<std::string>());
        EXPECT_EQ(canon(call["args"]), canon(Value::object())) << call.dump();
    }
    std::sort(commands.begin(), commands.end());
    // Nothing stored: no refresh is asked for.
    EXPECT_EQ(commands, (std::vector<std::string>{"auth_session_ended", "auth_stored_identity",
                                                  "crash_records_pending", "discovery_list",
                                                  "updates_get_state", "window_is_fullscreen",
                                                  "window_is_maximized"}));
    // The title bar is the framework's drag region.
    EXPECT_EQ(js(std::string("return !!document.querySelector('header[") +
                 framework::DRAG_REGION_ATTRIBUTE + "]');"),
              Value(true));
    cairo_surface_t* shot = screenshot("start");
    if (shot) {
        EXPECT_EQ(alpha_at(shot, 300, 400), 255) << "the page paints itself when nothing plays";
        cairo_surface_destroy(shot);
    }
    expect_no_problems();
}

TEST_F(Bundle, WithoutTheBridgeShowsANotice) {
    load(Value::object(), false);
    EXPECT_TRUE(until("!document.getElementById('notice').hidden"));
    EXPECT_TRUE(shows("#notice", "Open it in the player"));
    EXPECT_EQ(js("return document.getElementById('start').hidden && "
                 "document.getElementById('window-controls').hidden;"),
              Value(true));
    expect_no_problems();
}

TEST_F(Bundle, WindowControlsGoThroughTheBridge) {
    load();
    ASSERT_TRUE(until("window.__fake.calls.length >= 6"));
    calls(true);
    click("#window-minimize");
    EXPECT_TRUE(called("window_minimize", Value::object()));
    click("#window-maximize");
    EXPECT_TRUE(called("window_toggle_maximize", Value::object()));
    EXPECT_TRUE(until("document.getElementById('window-maximize').title === 'Restore'"));
    click("#window-fullscreen");
    EXPECT_TRUE(called("window_set_fullscreen", Value{{"on", true}}));
    EXPECT_TRUE(until("document.documentElement.classList.contains('fullscreen')"));
    js("document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: "
       "true}));");
    EXPECT_TRUE(called("window_set_fullscreen", Value{{"on", false}}));
    click("#window-close");
    EXPECT_TRUE(called("window_close", Value::object()));

    // A press on the title starts a window drag; one on a window button does not.
    calls(true);
    const std::string press =
        ".dispatchEvent(new PointerEvent('pointerdown', {bubbles: true, button: 0}));";
    js("document.getElementById('window-minimize')" + press);
    EXPECT_EQ(calls_of("window_start_drag"), Value::array());
    js("document.querySelector('.app-name')" + press);
    EXPECT_TRUE(called("window_start_drag", Value::object()));

    // A double click on the title bar maximises or restores, on its second press (the move each
    // press starts may keep the releases from the page); not on a window button, nor while the
    // title bar floats over a fullscreen video.
    auto down = [&](const char* selector, int detail) {
        js(std::string("document.querySelector('") + selector +
           "').dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0, detail: " +
           std::to_string(detail) + "}));");
    };
    calls(true);
    down(".titlebar", 1);
    down(".app-name", 1);
    down("#window-minimize", 2);
    EXPECT_EQ(calls_of("window_toggle_maximize"), Value::array());
    down(".titlebar", 2);
    EXPECT_TRUE(called("window_toggle_maximize", Value::object()));
    down(".titlebar", 3);  // a triple click is no second double click
    down(".app-name", 2);
    EXPECT_EQ(calls_of("window_toggle_maximize").size(), 2u);
    click("#window-fullscreen");
    ASSERT_TRUE(until("document.documentElement.classList.contains('fullscreen')"));
    calls(true);
    down(".titlebar", 2);
    EXPECT_EQ(calls_of("window_toggle_maximize"), Value::array());
    expect_no_problems();
}

TEST_F(Bundle, ARefusedWindowCommandIsShown) {
    load(Value{{"window_minimize", refusal("the window is gone")}});
    click("#window-minimize");
    EXPECT_TRUE(shows("#window-note", "Could not minimise the window: The window is gone."));
    expect_no_problems();
}

// Every panel whose command refuses says "Not available" with the shell's reason.
TEST_F(Bundle, RefusedPanelsSayNotAvailable) {
    load(Value{{"discovery_list", refusal("no discovery here")},
               {"auth_stored_identity", refusal("no app data directory: no data here")},
               {"updates_get_state", refusal("no updates here")},
               {"crash_records_pending", refusal("no records here")},
               {"mpv_init", refusal("playback is not available in this build")}});
    EXPECT_TRUE(shows("#servers .status", "Not available. No discovery here."));
    EXPECT_TRUE(shows("#updates .status", "Not available. No updates here."));
    EXPECT_TRUE(shows("#crashes .status", "Not available. No records here."));
    EXPECT_TRUE(shows("#account .status", "Not available. No app data directory: no data here."));
    for (const char* actions :
         {"#servers .actions", "#updates .actions", "#crashes .actions", "#account .actions"}) {
        EXPECT_EQ(
            js(std::string("return document.querySelectorAll('") + actions + " button').length;"),
            Value(0))
            << actions;
    }
    js("document.getElementById('play-url').value = '/tmp/clip.mkv';");
    click("#play-submit");
    EXPECT_TRUE(called("mpv_init", Value{{"config", Value::object()}}));
    EXPECT_TRUE(shows("#player-status", "Not available. Playback is not available in this build."));
    EXPECT_EQ(calls_of("mpv_load"), Value::array());
    EXPECT_EQ(js("return document.documentElement.classList.contains('playing') || "
                 "!document.getElementById('play-pause').disabled;"),
              Value(false));
    // A check that fails says why, and the panel stays usable.
    load();
    click("#updates .actions button");
    EXPECT_TRUE(called("updates_check", Value::object()));
    EXPECT_TRUE(shows("#updates .status", "No connection to the update server."));
    EXPECT_TRUE(until("document.querySelector('#updates .status').classList.contains('error')"));
    EXPECT_TRUE(until("!document.querySelector('#updates .actions button').disabled"));
    expect_no_problems();
}

TEST_F(Bundle, PanelsShowTheFeaturesData) {
    const Value server = {{"serverId", "abc"},
                          {"name", "Living room"},
                          {"version", "2.4.0"},
                          {"port", 8096},
                          {"tls", false},
                          {"advertisedLanUrl", nullptr},
                          {"addresses", {"192.168.1.20", "192.168.1.21"}},
                          {"lastSeenMs", 1200}};
    const Value records = pending_records();
    load(Value{
        {"auth_stored_identity",
         answer({{"id", "u1"}, {"email", "ada@example.org"}, {"name", "Ada"}})},
        {"auth_get_state",
         answer({{"access_token", "secret-token"},
                 {"expires_in", 3600},
                 {"identity", {{"id", "u1"}, {"email", "ada@example.org"}, {"name", "Ada"}}}})},
        {"auth_sign_out", answer(nullptr)},
        {"auth_session_ended", answer(nullptr)},
        {"updates_get_state", answer({{"state", "available"},
                                      {"version", "0.2.0"},
                                      {"notes", "Faster start-up."},
                                      {"needs_authorization", false}})},
        {"discovery_list", answer(Value::array({server}))},
        {"crash_records_pending", answer(records)},
        {"crash_records_mark_sent", answer(3)},
    });
    EXPECT_TRUE(shows("#servers", "Living room"));
    EXPECT_TRUE(shows("#servers .detail", "http://192.168.1.20:8096/"));
    EXPECT_TRUE(shows("#servers .detail + .detail", "version 2.4.0"));
    EXPECT_TRUE(shows("#account .status", "Signed in as Ada."));
    EXPECT_TRUE(shows("#account", "ada@example.org"));
    EXPECT_TRUE(shows("#updates .status", "Version 0.2.0 is available."));
    EXPECT_TRUE(shows("#updates", "Faster start-up."));
    EXPECT_TRUE(shows("#crashes .status", "3 crash reports are pending."));
    for (const char* line : {"Internal error · ", "Crash · ", "Unexpected exit · ",
                             "panicked at ../../tests/crash/crash_probe.cpp:210:46: boom on main",
                             "SIGABRT (si_code 0, sent by process 8494) on thread mirn-desktop",
                             "The app stopped without quitting", "version 0.1.19"}) {
        EXPECT_TRUE(shows("#crashes .list", line));
    }
    // A long reason is cut on screen and whole in the item's title.
    EXPECT_EQ(js("return document.querySelectorAll('#crashes .item')[2]"
                 ".querySelector('.detail').title;"),
              records[2]["crash_reason"]);
    EXPECT_EQ(js("return document.documentElement.outerHTML.includes('secret-token');"),
              Value(false))
        << "the access token is shown";
    cairo_surface_t* shot = screenshot("panels");
    if (shot) cairo_surface_destroy(shot);

    calls(true);
    click("#servers .item button");
    EXPECT_TRUE(called("window_open_external", Value{{"url", "http://192.168.1.20:8096/"}}));
    click("#updates .actions button.primary");
    EXPECT_TRUE(called("updates_install", Value::object()));
    // Nothing is sent anywhere from here: the button says what it does.
    EXPECT_EQ(text("#crashes .actions button"), "Dismiss");
    click("#crashes .actions button");
    EXPECT_TRUE(called(
        "crash_records_mark_sent",
        Value{{"ids",
               {"20261217T040332Z-10281", "20261217T040257Z-8498", "20261217T040137Z-5767"}}}));
    EXPECT_TRUE(called("crash_records_pending", Value::object()));  // listed again
    click("#account .actions button");
    EXPECT_TRUE(called("auth_sign_out", Value::object()));
    EXPECT_TRUE(shows("#account .status", "Not signed in."));
    expect_no_problems();
}

TEST_F(Bundle, ShellEventsUpdateThePanels) {
    load();
    ASSERT_TRUE(shows("#updates .status", "Not checked yet."));
    emit_shell("update-state", {{"state", "downloading"},
                                {"version", "0.2.0"},
                                {"received", 1048576},
                                {"total", 4194304}});
    EXPECT_TRUE(shows("#updates .status", "Downloading version 0.2.0…"));
    EXPECT_TRUE(shows("#updates", "1.0 MB of 4.0 MB"));
    EXPECT_EQ(js("const p = document.querySelector('#updates progress'); return [p.value, p.max];"),
              Value({1048576, 4194304}));

    calls(true);
    emit_shell("discovery-changed", {{"count", 1}, {"revision", 7}});
    EXPECT_TRUE(called("discovery_list", Value::object()));
    expect_no_problems();
}

TEST_F(Bundle, SignInShowsTheDeviceCode) {
    load(Value{{"auth_get_state", answer(nullptr)},
               {"auth_session_ended", answer({{"id", "u1"}, {"email", "ada@example.org"}})},
               {"auth_sign_in", kPending}});
    EXPECT_TRUE(shows("#account .status", "The session of ada@example.org has ended."));
    click("#account .actions button");
    EXPECT_TRUE(called("auth_sign_in", Value{{"showCode", true}}));
    EXPECT_EQ(js("return document.querySelector('#account .actions button').disabled;"),
              Value(true));
    emit_shell("auth-sign-in-code", {{"user_code", "WDJB-MJHT"},
                                     {"verification_uri", "https://mirn.example/device"},
                                     {"browser_opened", false}});
    EXPECT_TRUE(shows("#account .user-code", "WDJB-MJHT"));
    EXPECT_TRUE(shows("#account", "https://mirn.example/device"));
    EXPECT_TRUE(shows("#account", "Open this address in a browser and enter the code"));
    cairo_surface_t* shot = screenshot("sign-in");
    if (shot) cairo_surface_destroy(shot);

    settle("auth_sign_in", {{"value",
                             {{"access_token", "t"},
                              {"expires_in", 60},
                              {"identity", {{"id", "u1"}, {"email", "ada@example.org"}}}}}});
    EXPECT_TRUE(shows("#account .status", "Signed in as ada@example.org."));
    EXPECT_EQ(js("return !!document.querySelector('#account .user-code');"), Value(false));

    // A sign-in that fails says why and can be tried again.
    load(Value{{"auth_get_state", answer(nullptr)},
               {"auth_session_ended", answer(nullptr)},
               {"auth_sign_in", refusal("a sign-in is already in progress")}});
    ASSERT_TRUE(shows("#account .status", "Not signed in."));
    click("#account .actions button");
    EXPECT_TRUE(shows("#account .status", "A sign-in is already in progress."));
    EXPECT_TRUE(until("!document.querySelector('#account .actions button').disabled"));
    expect_no_problems();
}

// Offline the refresh answers null while the session stays stored: the panel keeps saying who is
// signed in, from the stored identity shown before the refresh ends.
TEST_F(Bundle, TheStoredIdentityShowsFirstAndStaysOffline) {
    const Value ada = {{"id", "u1"}, {"email", "ada@example.org"}, {"name", "Ada"}};
    load(Value{{"auth_stored_identity", answer(ada)}, {"auth_get_state", kPending}});
    EXPECT_TRUE(shows("#account .status", "Signed in as Ada."));
    EXPECT_TRUE(called("auth_get_state", Value::object()));
    settle("auth_get_state", {{"value", nullptr}});
    EXPECT_TRUE(shows("#account", "Not confirmed with the mirn cloud just now."));
    EXPECT_TRUE(shows("#account .status", "Signed in as Ada."));
    EXPECT_TRUE(shows("#account .actions", "Sign out"));
    cairo_surface_t* shot = screenshot("account-offline");
    if (shot) cairo_surface_destroy(shot);

    // The cloud ended the session meanwhile: the panel says whose it was.
    load(Value{{"auth_stored_identity", answer(ada)}, {"auth_session_ended", answer(ada)}});
    EXPECT_TRUE(shows("#account .status", "The session of Ada has ended. Sign in again."));

    // The rotated session could not be stored: still signed in, with the reason.
    load(Value{{"auth_stored_identity", answer(ada)},
               {"auth_get_state", refusal("could not write /d/auth.json.tmp: No space left on "
                                          "device (os error 28)")}});
    EXPECT_TRUE(shows("#account",
                      "Could not write /d/auth.json.tmp: No space left on device (os "
                      "error 28)."));
    EXPECT_TRUE(shows("#account .status", "Signed in as Ada."));
    expect_no_problems();
}

TEST_F(Bundle, PlaysAFileThroughTheBridge) {
    load(Value{{"mpv_init", answer({{"mpvVersion", "mpv 0.35.1"},
                                    {"observed", {"time-pos", "duration"}},
                                    {"generation", 3}})},
               {"mpv_load", answer(nullptr)},
               {"mpv_command", answer(nullptr)},
               {"mpv_set_property", answer(nullptr)},
               {"mpv_set_geometry", answer(nullptr)}});
    js("document.getElementById('play-url').value = '  /tmp/clip one.mkv ';");
    click("#play-submit");
    EXPECT_TRUE(called("mpv_init", Value{{"config", Value::object()}}));
    EXPECT_TRUE(called("mpv_load", Value{{"url", "/tmp/clip one.mkv"},
                                         {"startSec", nullptr},
                                         {"headers", nullptr},
                                         {"generation", 3}}));

    // The video goes where the page left its hole, in CSS pixels.
    auto box = [&] {
        Value r =
            js("const r = document.getElementById('video').getBoundingClientRect();"
               "return {x: r.left, y: r.top, width: r.width, height: r.height};");
        return Value{{"rect", r}, {"generation", 3}};
    };
    Value first = box();
    EXPECT_TRUE(called("mpv_set_geometry", first));
    EXPECT_GT(first["rect"]["width"].get<double>(), 400);

    emit(Value::array({
        {{"type", "property"}, {"name", "duration"}, {"value", 125.5}, {"generation", 3}},
        {{"type", "property"}, {"name", "time-pos"}, {"value", 61.2}, {"generation", 3}},
        {{"type", "property"}, {"name", "volume"}, {"value", 80}, {"generation", 3}},
        {{"type", "property"}, {"name", "pause"}, {"value", false}, {"generation", 3}},
        {{"type", "file-loaded"}, {"generation", 3}},
        // An earlier player's late event changes nothing.
        {{"type", "property"}, {"name", "time-pos"}, {"value", 5}, {"generation", 2}},
    }));
    EXPECT_TRUE(shows("#time", "1:01 / 2:05"));
    EXPECT_EQ(js("const q = id => document.getElementById(id); return [Number(q('seek').max), "
                 "Number(q('seek').value), Number(q('volume').value), q('play-pause').innerText];"),
              Value({125.5, 61, 80, "Pause"}));

    cairo_surface_t* shot = screenshot("playing");
    if (shot) {
        const Value& r = first["rect"];
        double cx = r["x"].get<double>() + r["width"].get<double>() / 2;
        double cy = r["y"].get<double>() + r["height"].get<double>() / 2;
        EXPECT_EQ(alpha_at(shot, cx, cy), 0) << "the video hole is painted";
        EXPECT_EQ(alpha_at(shot, r["x"].get<double>() + 2, r["y"].get<double>() - 4), 255)
            << "the page around the hole is clear";
        EXPECT_EQ(alpha_at(shot, 20, 18), 255) << "the title bar is clear";
        cairo_surface_destroy(shot);
    }

    calls(true);
    click("#play-pause");
    EXPECT_TRUE(
        called("mpv_set_property", Value{{"name", "pause"}, {"value", true}, {"generation", 3}}));
    // The button shows what the player reports, not what was asked of it.
    EXPECT_EQ(text("#play-pause"), "Pause");
    emit(Value::array(
        {{{"type", "property"}, {"name", "pause"}, {"value", true}, {"generation", 3}}}));
    EXPECT_TRUE(until("document.getElementById('play-pause').innerText === 'Play'"));
    js("const s = document.getElementById('seek'); s.value = 90;"
       "s.dispatchEvent(new Event('input')); s.dispatchEvent(new Event('change'));");
    EXPECT_TRUE(
        called("mpv_command", Value{{"args", {"seek", "90", "absolute"}}, {"generation", 3}}));
    js("const v = document.getElementById('volume'); v.value = 35;"
       "v.dispatchEvent(new Event('input'));");
    EXPECT_TRUE(
        called("mpv_set_property", Value{{"name", "volume"}, {"value", 35}, {"generation", 3}}));

    // A new layout moves the video with it.
    resize(1100, 700);
    Value second = box();
    EXPECT_NE(canon(second), canon(first));
    EXPECT_TRUE(called("mpv_set_geometry", second));

    emit(Value::array({{{"type", "eof"}, {"reason", "eof"}, {"generation", 3}}}));
    EXPECT_TRUE(shows("#player-status", "Finished."));
    emit(Value::array(
        {{{"type", "error"}, {"code", -13}, {"message", "loading failed"}, {"generation", 3}}}));
    EXPECT_TRUE(shows("#player-status", "Loading failed."));

    click("#stop");
    EXPECT_TRUE(called("mpv_destroy", Value{{"generation", 3}}));
    EXPECT_TRUE(
        until("!document.documentElement.classList.contains('playing') && "
              "document.getElementById('play-pause').disabled"));
    expect_no_problems();
}

// What a desktop player's page does: the end of a file, Play there, the keys, clicks on the
// video, and fullscreen with controls that hide while the pointer rests.
TEST_F(Bundle, FollowsThePlayerAndTakesAPlayersKeysAndClicks) {
    load(Value{{"mpv_init", answer({{"mpvVersion", "mpv 0.35.1"},
                                    {"observed", {"time-pos", "pause", "eof-reached"}},
                                    {"generation", 4}})},
               {"mpv_load", answer(nullptr)},
               {"mpv_command", answer(nullptr)},
               {"mpv_set_property", answer(nullptr)},
               {"mpv_set_geometry", answer(nullptr)}});
    js("document.getElementById('play-url').value = '/tmp/clip.mkv';");
    click("#play-submit");
    ASSERT_TRUE(called("mpv_load", Value{{"url", "/tmp/clip.mkv"},
                                         {"startSec", nullptr},
                                         {"headers", nullptr},
                                         {"generation", 4}}));
    // The player stays paused from one file to the next: a file the user opens plays.
    EXPECT_TRUE(
        called("mpv_set_property", Value{{"name", "pause"}, {"value", false}, {"generation", 4}}));
    auto property = [](const char* name, Value value) {
        return Value{{"type", "property"}, {"name", name}, {"value", value}, {"generation", 4}};
    };
    auto button_says = [&](const char* label) {
        return until(std::string("document.getElementById('play-pause').innerText === '") + label +
                     "'");
    };
    auto pause_calls = [&] {
        Value values = Value::array();
        for (const auto& a : calls_of("mpv_set_property")) {
            if (a["name"] == "pause") values.push_back(a["value"]);
        }
        return values;
    };
    emit(Value::array({{{"type", "file-loaded"}, {"generation", 4}},
                       property("duration", 10),
                       property("pause", false),
                       property("time-pos", 3)}));
    ASSERT_TRUE(button_says("Pause"));

    // At the end the player pauses by itself and says so; no end-file event comes.
    emit(Value::array(
        {property("time-pos", 10), property("eof-reached", true), property("pause", true)}));
    EXPECT_TRUE(shows("#player-status", "Finished."));
    EXPECT_TRUE(button_says("Play"));
    cairo_surface_t* shot = screenshot("finished");
    if (shot) cairo_surface_destroy(shot);
    // Play there starts the file again: back to the start, then on.
    calls(true);
    click("#play-pause");
    EXPECT_TRUE(
        called("mpv_set_property", Value{{"name", "pause"}, {"value", false}, {"generation", 4}}));
    Value sent = calls();
    ASSERT_EQ(sent.size(), 2u) << sent.dump();
    EXPECT_EQ(canon(sent[0]),
              canon(Value{{"command", "mpv_command"},
                          {"args", {{"args", {"seek", "0", "absolute"}}, {"generation", 4}}}}));
    EXPECT_EQ(text("#play-pause"), "Play");
    emit(Value::array(
        {property("eof-reached", false), property("pause", false), property("time-pos", 0)}));
    EXPECT_TRUE(button_says("Pause"));
    EXPECT_TRUE(until("document.getElementById('player-status').innerText === ''"));

    // Keys typed into the field stay there.
    calls(true);
    Value prevented =
        js("let n = 0; const field = document.getElementById('play-url');"
           "for (const key of [' ', 'f', 'ArrowLeft']) {"
           "  const e = new KeyboardEvent('keydown', {key, bubbles: true, cancelable: true});"
           "  field.dispatchEvent(e); if (e.defaultPrevented) n++; }"
           "return n;");
    EXPECT_EQ(prevented, Value(0));
    // Elsewhere they are the player's: Space pauses, the arrows seek 10 s, F toggles fullscreen.
    auto press = [&](const std::string& key) {
        js("document.body.dispatchEvent(new KeyboardEvent('keydown', {key: " + literal(key) +
           ", bubbles: true, cancelable: true}));");
    };
    press(" ");
    EXPECT_TRUE(
        called("mpv_set_property", Value{{"name", "pause"}, {"value", true}, {"generation", 4}}));
    press("ArrowRight");
    EXPECT_TRUE(
        called("mpv_command", Value{{"args", {"seek", "10", "relative"}}, {"generation", 4}}));
    press("ArrowLeft");
    EXPECT_TRUE(
        called("mpv_command", Value{{"args", {"seek", "-10", "relative"}}, {"generation", 4}}));
    EXPECT_EQ(calls_of("window_set_fullscreen"), Value::array());
    press("f");
    EXPECT_TRUE(called("window_set_fullscreen", Value{{"on", true}}));
    ASSERT_TRUE(until("document.documentElement.classList.contains('fullscreen')"));
    EXPECT_EQ(pause_calls(), Value::array({true}));

    // In fullscreen the video takes the window and the bars float over it; they hide after a
    // while without pointer motion, as long as the clip plays, and a motion brings them back.
    shot = screenshot("fullscreen");
    if (shot) {
        EXPECT_EQ(alpha_at(shot, 20, 120), 0) << "the video does not reach the window's edge";
        EXPECT_GT(alpha_at(shot, 20, 18), 0) << "the title bar is gone";
        cairo_surface_destroy(shot);
    }
    // The display's pointer may rest wherever another test left it, over the title bar too,
    // which keeps the bars up (windows of other tests coming and going give the page real moves
    // there): to the screen's far corner with it, off the window or over the video.
    {
        GdkDisplay* display = gtk_widget_get_display(view().window);
        GdkScreen* screen = gtk_widget_get_screen(view().window);
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        GdkRectangle area{};
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, 0), &area);
        gdk_device_warp(pointer, screen, area.x + area.width - 1, area.y + area.height - 1);
    }
    // The page's own idea of the pointer may still be over the bars (a move that came while
    // other tests' windows came and went): a move over the video.
    js("document.querySelector('.video').dispatchEvent(new MouseEvent('mousemove', {bubbles: true, "
       "screenX: 3, screenY: 5}));");
    EXPECT_TRUE(spin(
        [&] {
            return js("return getComputedStyle(document.querySelector('.titlebar')).opacity;") ==
                   Value("0");
        },
        20s))
        << "the controls never hid";
    shot = screenshot("fullscreen-idle");
    if (shot) {
        EXPECT_EQ(alpha_at(shot, 20, 18), 0) << "the title bar still shows";
        cairo_surface_destroy(shot);
    }
    // A window that comes over the resting pointer takes it from the page: no move. Hidden
    // before and after, within one turn of the page: other tests' windows coming and going give
    // the page real moves too, which wake the controls as they should.
    Value kept;
    EXPECT_TRUE(spin(
        [&] {
            kept =
                js("const root = document.documentElement;"
                   "if (!root.classList.contains('idle')) return null;"
                   "root.dispatchEvent(new MouseEvent('mouseleave'));"
                   "return root.classList.contains('idle');");
            return !kept.is_null();
        },
        20s))
        << "the controls never hid again";
    EXPECT_EQ(kept, Value(true)) << "a mouseleave woke the hidden controls";
    js("document.body.dispatchEvent(new MouseEvent('mousemove', {bubbles: true, screenX: 7, "
       "screenY: 9}));");
    EXPECT_TRUE(until("!document.documentElement.classList.contains('idle')"));

    // A click on the video pauses; the double click it begins puts that back and toggles
    // fullscreen.
    calls(true);
    const std::string mouse =
        "const r = document.getElementById('video').getBoundingClientRect();"
        "const at = {bubbles: true, cancelable: true, button: 0, clientX: r.left + r.width / 2, "
        "clientY: r.top + r.height / 2};"
        "document.body.dispatchEvent(new MouseEvent('click', {...at, detail: 1}));";
    js(mouse +
       "document.body.dispatchEvent(new MouseEvent('click', {...at, detail: 2}));"
       "document.body.dispatchEvent(new MouseEvent('dblclick', {...at, detail: 2}));");
    EXPECT_TRUE(called("window_set_fullscreen", Value{{"on", false}}));
    EXPECT_TRUE(spin([&] { return pause_calls().size() >= 2; }, 5s));
    EXPECT_EQ(pause_calls(), Value::array({true, false}));
    expect_no_problems();
}

TEST_F(Bundle, FitsTheSmallestWindow) {
    load();
    resize(960, 600);
    ASSERT_TRUE(until("window.innerWidth === 960"));
    Value fit = js(R"JS(
      const w = window.innerWidth, h = window.innerHeight;
      const outside = [...document.querySelectorAll("header button, .player button, .player input")]
        .filter(e => { const r = e.getBoundingClientRect();
                       return r.left < 0 || r.right > w || r.top < 0 || r.bottom > h; })
        .map(e => e.id || e.className);
      return { wide: document.documentElement.scrollWidth > w, outside: outside };)JS");
    // Keys by name: the value crosses from the web process in no fixed order.
    EXPECT_EQ(fit["wide"], Value(false));
    EXPECT_EQ(fit["outside"], Value::array());
    cairo_surface_t* shot = screenshot("smallest");
    if (shot) cairo_surface_destroy(shot);
}

// Without a connection: a check nobody asked for says so calmly, one the user asked for shows
// "Checking…" until its answer, and the technical text is one click away; sign-in likewise.
TEST_F(Bundle, ChecksAndSignInSayPlainlyThatThereIsNoConnection) {
    const std::string offline =
        "could not read the update manifest: error sending request for url "
        "(https://updates.example/desktop-beta/latest.json): Could not resolve host: "
        "updates.example";
    auto failure = [&](const std::string& message, bool asked, bool unreachable) {
        return Value{{"state", "error"},
                     {"message", message},
                     {"user_initiated", asked},
                     {"unreachable", unreachable}};
    };
    auto status_class = [&] {
        return js("return document.querySelector('#updates .status').className;");
    };
    auto raw_shown = [&](const char* panel, const std::string& raw) {
        return js(std::string("return document.querySelector('") + panel +
                  "').innerText.includes(" + literal(raw) + ");") == Value(true);
    };
    load(Value{{"updates_check", kPending}});
    ASSERT_TRUE(shows("#updates .status", "Not checked yet."));

    // The scheduled check 20 s after start.
    emit_shell("update-state", {{"state", "checking"}});
    EXPECT_TRUE(shows("#updates .status", "Checking for updates…"));
    emit_shell("update-state", failure(offline, false, true));
    EXPECT_TRUE(shows("#updates .status", "No connection to the update server."));
    EXPECT_EQ(status_class(), Value("status calm"));
    EXPECT_FALSE(raw_shown("#updates", offline));
    EXPECT_EQ(text("#updates summary"), "Details");
    cairo_surface_t* shot = screenshot("updates-offline");
    if (shot) cairo_surface_destroy(shot);
    click("#updates summary");
    EXPECT_TRUE(until("document.querySelector('#updates details').open"));
    EXPECT_TRUE(raw_shown("#updates", offline));
    shot = screenshot("updates-offline-details");
    if (shot) cairo_surface_destroy(shot);
    // The same failure again leaves the toggle as the user left it.
    emit_shell("update-state", {{"state", "checking"}});
    emit_shell("update-state", failure(offline, false, true));
    EXPECT_TRUE(until("document.querySelector('#updates details').open"));

    // The user asks: "Checking…" at once, whatever the events say meanwhile, then the answer.
    calls(true);
    click("#updates .actions button");
    EXPECT_TRUE(called("updates_check", Value::object()));
    EXPECT_TRUE(shows("#updates .status", "Checking for updates…"));
    EXPECT_EQ(js("return document.querySelector('#updates .actions button').disabled;"),
              Value(true));
    emit_shell("update-state", failure(offline, true, true));
    EXPECT_EQ(text("#updates .status"), "Checking for updates…");
    settle("updates_check", {{"value", failure(offline, true, true)}});
    EXPECT_TRUE(shows("#updates .status", "No connection to the update server."));
    EXPECT_EQ(status_class(), Value("status error"));
    EXPECT_TRUE(until("!document.querySelector('#updates .actions button').disabled"));
    shot = screenshot("updates-offline-asked");
    if (shot) cairo_surface_destroy(shot);

    // Any other failure: the plain part of the desktop's text, the rest behind the toggle.
    const std::string refused =
        "could not read the update manifest: HTTP status server error (503 Service "
        "Unavailable) for url (https://updates.example/desktop-beta/latest.json)";
    emit_shell("update-state", failure(refused, false, false));
    EXPECT_TRUE(shows("#updates .status", "Could not read the update manifest."));
    EXPECT_EQ(status_class(), Value("status calm"));
    EXPECT_FALSE(raw_shown("#updates", refused));
    // The check's deadline is no answer either; a text that is plain already has no toggle.
    emit_shell("update-state",
               failure("The update service did not respond in time. Try again.", true, true));
    EXPECT_TRUE(shows("#updates .status", "No connection to the update server."));
    EXPECT_TRUE(until("!!document.querySelector('#updates details')"));
    emit_shell("update-state",
               failure("version 0.2.0 offers no package for linux-x86_64", true, false));
    EXPECT_TRUE(shows("#updates .status", "Version 0.2.0 offers no package for linux-x86_64."));
    EXPECT_TRUE(until("!document.querySelector('#updates details')"));

    // Sign-in: the desktop's text for a request the cloud never answered.
    const std::string unreached =
        "could not reach the mirn cloud: error sending request for url "
        "(https://127.0.0.1:9/device/code): Couldn't connect to server";
    load(Value{{"auth_sign_in", refusal(unreached)}});
    ASSERT_TRUE(shows("#account .status", "Not signed in."));
    click("#account .actions button");
    EXPECT_TRUE(shows("#account .status", "No connection to the mirn cloud."));
    EXPECT_FALSE(raw_shown("#account", unreached));
    EXPECT_EQ(text("#account summary"), "Details");
    EXPECT_TRUE(until("!document.querySelector('#account .actions button').disabled"));
    shot = screenshot("sign-in-offline");
    if (shot) cairo_surface_destroy(shot);
    click("#account summary");
    EXPECT_TRUE(until("document.querySelector('#account details').open"));
    EXPECT_TRUE(raw_shown("#account", unreached));
    load(Value{{"auth_sign_in", refusal("the mirn cloud refused to start sign-in: HTTP status "
                                        "server error (502 Bad Gateway) for url (https://x/)")}});
    ASSERT_TRUE(shows("#account .status", "Not signed in."));
    click("#account .actions button");
    EXPECT_TRUE(shows("#account .status", "The mirn cloud refused to start sign-in."));
    expect_no_problems();
}

// A signal another process sent names its sender, not an address; a fault keeps its address.
TEST_F(Bundle, CrashReasonsNameTheSenderOfASignal) {
    const Value records = pending_records();
    ASSERT_GE(records.size(), 2u);
    struct Case {
        const char* reason;
        const char* shown;
    } cases[] = {
        {"SIGABRT (si_code 0, address 0x212e) on thread mirn-desktop",
         "SIGABRT (si_code 0, sent by process 8494) on thread mirn-desktop"},
        // The sender's uid lies above its pid.
        {"SIGTERM (si_code -6, address 0x3e80000212f)",
         "SIGTERM (si_code -6, sent by process 8495)"},
        {"SIGUSR1 (si_code -1, address 0x5)", "SIGUSR1 (si_code -1, sent by process 5)"},
        {"SIGSEGV (si_code 1, address 0x10) on thread main",
         "SIGSEGV (si_code 1, address 0x10) on thread main"},
        {"SIGBUS (si_code 128, address 0x0)", "SIGBUS (si_code 128, address 0x0)"},
    };
    Value list = Value::array();
    int n = 0;
    for (const auto& c : cases) {
        Value record = records[1];
        record["id"] = "20261217T04025" + std::to_string(n++) + "Z-8498";
        record["crash_reason"] = c.reason;
        list.push_back(record);
    }
    load(Value{{"crash_records_pending", answer(list)}});
    ASSERT_TRUE(shows("#crashes .status", "5 crash reports are pending."));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(js("return document.querySelectorAll('#crashes .item')[" + std::to_string(i) +
                     "].querySelector('.detail').textContent;"),
                  Value(cases[i].shown));
        // The whole text in the item's title says the same.
        EXPECT_EQ(js("return document.querySelectorAll('#crashes .item')[" + std::to_string(i) +
                     "].querySelector('.detail').title;"),
                  Value(cases[i].shown));
    }
    cairo_surface_t* shot = screenshot("crashes");
    if (shot) cairo_surface_destroy(shot);
    expect_no_problems();
}

// A file the user opens from the field takes the keys once it is open: Space then pauses
// instead of typing a space. A load that fails leaves the keys in the field to mend the path.
TEST_F(Bundle, AnOpenedFileTakesTheKeysFromTheField) {
    load(Value{{"mpv_init", answer({{"mpvVersion", "mpv 0.35.1"},
                                    {"observed", {"time-pos", "pause"}},
                                    {"generation", 5}})},
               {"mpv_load", answer(nullptr)},
               {"mpv_command", answer(nullptr)},
               {"mpv_set_property", answer(nullptr)},
               {"mpv_set_geometry", answer(nullptr)}});
    const std::string focused = "return document.activeElement && document.activeElement.id;";
    auto enter = [&](const std::string& url) {
        js("const f = document.getElementById('play-url'); f.focus(); f.value = " + literal(url) +
           "; document.getElementById('play-form').requestSubmit();");
    };
    auto space_pauses = [&] {
        calls(true);
        js("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: ' ', bubbles: "
           "true, cancelable: true}));");
        return called("mpv_set_property",
                      Value{{"name", "pause"}, {"value", true}, {"generation", 5}});
    };
    enter("/tmp/missing.mkv");
    ASSERT_TRUE(called("mpv_load", Value{{"url", "/tmp/missing.mkv"},
                                         {"startSec", nullptr},
                                         {"headers", nullptr},
                                         {"generation", 5}}));
    emit(Value::array({{{"type", "start-file"}, {"generation", 5}},
                       {{"type", "eof"}, {"reason", "error"}, {"generation", 5}}}));
    EXPECT_TRUE(shows("#player-status", "The file could not be played."));
    // A file-loaded of no load the form started meanwhile takes nothing.
    emit(Value::array({{{"type", "file-loaded"}, {"generation", 5}}}));
    EXPECT_TRUE(until("document.getElementById('player-status').innerText === ''"));
    EXPECT_EQ(js(focused), Value("play-url"));

    calls(true);
    enter("/tmp/clip.mkv");
    ASSERT_TRUE(called("mpv_load", Value{{"url", "/tmp/clip.mkv"},
                                         {"startSec", nullptr},
                                         {"headers", nullptr},
                                         {"generation", 5}}));
    EXPECT_EQ(js(focused), Value("play-url"));
    emit(Value::array(
        {{{"type", "start-file"}, {"generation", 5}},
         {{"type", "file-loaded"}, {"generation", 5}},
         {{"type", "property"}, {"name", "pause"}, {"value", false}, {"generation", 5}}}));
    EXPECT_TRUE(until("document.activeElement === document.getElementById('video')"));
    EXPECT_TRUE(space_pauses());
    EXPECT_EQ(js("return document.getElementById('play-url').value;"), Value("/tmp/clip.mkv"));
    // No ring around the video for a focus the user did not move there.
    EXPECT_EQ(js("return getComputedStyle(document.getElementById('video')).outlineStyle;"),
              Value("none"));

    // The user went on to the volume while the file opened: the focus stays there.
    calls(true);
    enter("/tmp/other.mkv");
    ASSERT_TRUE(called("mpv_load", Value{{"url", "/tmp/other.mkv"},
                                         {"startSec", nullptr},
                                         {"headers", nullptr},
                                         {"generation", 5}}));
    js("document.getElementById('volume').focus();");
    emit(Value::array({{{"type", "file-loaded"}, {"generation", 5}}}));
    EXPECT_TRUE(until("document.getElementById('player-status').innerText === ''"));
    EXPECT_EQ(js(focused), Value("volume"));
    expect_no_problems();
}

}  // namespace
