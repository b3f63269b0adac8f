// Page-command round trips across the page boundary: `desktop_info` called in a loop from a page
// in the engine layer's windowless browser, through the program's own pieces (the bridge's
// document-start scripts, the "mirn-ipc" scheme handler, the blocking-pool hand-off, the
// framework's message entry with the program's configuration and the shell's dispatcher), beside
// a bare WebKitWebView doing the same fetch to a trivial custom-scheme handler (the floor), and
// the framework's message entry called directly.
//
// performance.now() moves in 1 ms steps in WebKit, so the native side times the calls too:
//   handler_p50/p99_us  arrival at the "mirn-ipc" handler to the response handed back to the
//                       engine (the hand-off, the framework and the command)
//   rtt_p50/p99_us      one lane's round trip as the native side sees it: from the arrival of
//                       one call of a lane to the arrival of that lane's next call (the answer's
//                       way back, the page's promise, the next fetch's way in)
//   page_p50/p99_ms     the page's own performance.now() figures, coarse
//   calls_per_s         calls answered per second over the measured stretch
//   preflights          CORS preflights the page's calls caused (program's path only)
// `lanes` is the number of calls in flight: 1 (one at a time) or 8. The program's page and the
// bare view run the same loop in alternated rounds of one case (`BM_PageVsBare`), so both see the
// same machine; every figure is the median of the rounds, prefixed `mirn_` or `bare_`, and
// `rate_of_bare` is the program's calls per second as a fraction of the bare view's.
//
// Needs a display (Xvfb will do) and WebKit's sandbox switch as root in a container; see README.

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "framework/invoke.h"
#include "framework/names.h"
#include "framework/testing/testing.h"
#include "host/cef/abi/abi.h"
#include "host/cef/bootstrap/app.h"
#include "host/cef/browser/browser.h"
#include "host/cef/ipc/ipc.h"
#include "host/cef/ipc_config/config.h"
#include "host/cef/nav/nav.h"
#include "host/cef/schemes/schemes.h"
#include "host/cef/surface/surface.h"
#include "lib/app_config.h"
#include "lib/bridge.h"
#include "startup/page_server.h"
#include "url/url.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace abi = host::cef::abi;

constexpr int kCalls = 400;  // per case, spread over the lanes
constexpr int kWarmUp = 30;

// Runs the main loop for `time`. It blocks in the loop, as the program's does: a poll with sleeps
// would add up to a sleep to every hop through the main thread.
void pump_for(std::chrono::milliseconds time) {
    bool over = false;
    g_timeout_add(
        static_cast<guint>(time.count()),
        [](gpointer over) -> gboolean {
            *static_cast<bool*>(over) = true;
            return G_SOURCE_REMOVE;
        },
        &over);
    while (!over) g_main_context_iteration(nullptr, TRUE);
}

// Runs the main loop until `done` or the deadline; false at the deadline.
template <class F>
bool pump_until(F done, std::chrono::seconds deadline) {
    const auto end = Clock::now() + deadline;
    while (!done()) {
        if (Clock::now() >= end) return false;
        pump_for(5ms);
    }
    return true;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * double(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// ---- What the native side sees of each call ------------------------------------------------

struct Call {
    int lane = -1;  // -1: warm-up, not counted
    Clock::time_point arrived;
    Clock::time_point answered;
};

struct Recorder {
    std::mutex mutex;
    std::vector<Call> calls;

    void clear() {
        std::lock_guard lock(mutex);
        calls.clear();
    }
    std::size_t add(int lane, Clock::time_point arrived) {
        std::lock_guard lock(mutex);
        calls.push_back({lane, arrived, {}});
        return calls.size() - 1;
    }
    void answer(std::size_t index) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        if (index < calls.size()) calls[index].answered = now;
    }
    std::vector<Call> take() {
        std::lock_guard lock(mutex);
        return std::move(calls);
    }
};

Recorder g_mirn;
Recorder g_bare;
// CORS preflights that reached the "mirn-ipc" handler (the page's calls carry the invoke-key
// header, so the browser asks first; its answer may be cached for 600 s).
std::atomic<int> g_preflights{0};

// The page's own figures, as it reported them.
struct PageFigures {
    std::vector<double> times_ms;
};

using Figures = std::map<std::string, double>;

// One loop's figures as the native side and the page saw them; none when no call arrived.
std::optional<Figures> figures_of(const std::vector<Call>& all, const PageFigures& page) {
    std::vector<double> handler, rtt;
    std::map<int, Clock::time_point> last;
    Clock::time_point first{}, end{};
    std::size_t counted = 0;
    for (const Call& c : all) {
        if (c.lane < 0) continue;
        ++counted;
        if (first == Clock::time_point{}) first = c.arrived;
        if (c.answered != Clock::time_point{}) {
            handler.push_back(micros(c.answered - c.arrived));
            end = std::max(end, c.answered);
        }
        if (auto it = last.find(c.lane); it != last.end())
            rtt.push_back(micros(c.arrived - it->second));
        last[c.lane] = c.arrived;
    }
    if (counted == 0) return std::nullopt;
    const double seconds = std::chrono::duration<double>(end - first).count();
    return Figures{{"handler_p50_us", percentile(handler, 0.50)},
                   {"handler_p99_us", percentile(handler, 0.99)},
                   {"rtt_p50_us", percentile(rtt, 0.50)},
                   {"rtt_p99_us", percentile(rtt, 0.99)},
                   {"page_p50_ms", percentile(page.times_ms, 0.50)},
                   {"page_p99_ms", percentile(page.times_ms, 0.99)},
                   {"calls_per_s", seconds > 0 ? double(counted) / seconds : 0},
                   {"seconds", seconds}};
}

// The page's loop, the same in both pages but for `call` (one call of lane `j`) and `done`.
std::string page_loop(const std::string& call, const std::string& done) {
    return "window.benchRun = async function (total, lanes, warm, run) {\n"
           "  var call = " +
           call +
           ";\n"
           "  for (var i = 0; i < warm; i++) await call(-1);\n"
           "  var times = [];\n"
           "  async function lane(j) {\n"
           "    for (var i = 0; i < total / lanes; i++) {\n"
           "      var t = performance.now();\n"
           "      await call(j);\n"
           "      times.push(performance.now() - t);\n"
           "    }\n"
           "  }\n"
           "  var all = [];\n"
           "  for (var j = 0; j < lanes; j++) all.push(lane(j));\n"
           "  var error = null;\n"
           "  try { await Promise.all(all); } catch (e) { error = String(e); }\n"
           "  var done = " +
           done +
           ";\n"
           "  done({ run: run, lanes: lanes, times: times, error: error });\n"
           "};\n";
}

// ---- The program's path --------------------------------------------------------------------

// The program's "mirn-ipc" handler with a watch around it: each POST's arrival and the moment its
// response goes back to the engine. Everything else passes through untouched.
struct WatchedCallback {
    abi::Ref<cef_callback_t> inner;
    std::size_t index = 0;
};
using WatchCallback = abi::Counted<cef_callback_t, WatchedCallback>;

struct WatchedHandler {
    abi::Ref<cef_resource_handler_t> inner;
    int lane = -1;
    bool post = false;
};
using WatchHandler = abi::Counted<cef_resource_handler_t, WatchedHandler>;

struct WatchedFactory {
    abi::Ref<cef_scheme_handler_factory_t> inner;
};
using WatchFactory = abi::Counted<cef_scheme_handler_factory_t, WatchedFactory>;

// The lane the page put in the call's arguments ({"lane":N}); -1 when there is none.
int lane_of(const std::string& body) {
    auto at = body.find("\"lane\":");
    if (at == std::string::npos) return -1;
    return std::atoi(body.c_str() + at + 7);
}

int watch_open(cef_resource_handler_t* self, cef_request_t* request, int* handle_request,
               cef_callback_t* callback) noexcept {
    const auto arrived = Clock::now();
    WatchedHandler& w = WatchHandler::value_of(self);
    if (!w.post) return w.inner->open(w.inner.get(), request, handle_request, callback);
    const std::size_t index = g_mirn.add(w.lane, arrived);
    cef_callback_t* watched =
        WatchCallback::create(WatchedCallback{abi::Ref<cef_callback_t>::adopt(callback), index});
    watched->cont = [](cef_callback_t* cb) noexcept {
        WatchedCallback& v = WatchCallback::value_of(cb);
        g_mirn.answer(v.index);
        v.inner->cont(v.inner.get());
    };
    int handle = 0;
    const int opened = w.inner->open(w.inner.get(), request, &handle, watched);
    if (handle) g_mirn.answer(index);  // answered at once (a refusal)
    if (handle_request) *handle_request = handle;
    return opened;
}

cef_resource_handler_t* watch_create(cef_scheme_handler_factory_t* self, cef_browser_t* browser,
                                     cef_frame_t* frame, const cef_string_t* scheme,
                                     cef_request_t* request) noexcept {
    WatchedHandler value;
    if (request) {
        std::string method = abi::take_utf8(request->get_method(request));
        value.post = method == "POST";
        if (method == "OPTIONS") g_preflights.fetch_add(1);
        if (value.post)
            value.lane =
                lane_of(abi::post_body(request, host::cef::ipc::MAX_REQUEST_BODY).value_or(""));
    }
    auto& inner = WatchFactory::value_of(self).inner;
    value.inner = abi::Ref<cef_resource_handler_t>::adopt(
        inner->create(inner.get(), browser, frame, scheme, request));
    if (!value.inner) return nullptr;
    cef_resource_handler_t* h = WatchHandler::create(std::move(value));
    h->open = &watch_open;
    h->process_request = [](cef_resource_handler_t* s, cef_request_t* r,
                            cef_callback_t* c) noexcept {
        auto& in = WatchHandler::value_of(s).inner;
        return in->process_request(in.get(), r, c);
    };
    h->get_response_headers = [](cef_resource_handler_t* s, cef_response_t* r, int64_t* length,
                                 cef_string_t* redirect) noexcept {
        auto& in = WatchHandler::value_of(s).inner;
        in->get_response_headers(in.get(), r, length, redirect);
    };
    h->skip = [](cef_resource_handler_t* s, int64_t n, int64_t* skipped,
                 cef_resource_skip_callback_t* c) noexcept {
        auto& in = WatchHandler::value_of(s).inner;
        return in->skip(in.get(), n, skipped, c);
    };
    h->read = [](cef_resource_handler_t* s, void* out, int n, int* got,
                 cef_resource_read_callback_t* c) noexcept {
        auto& in = WatchHandler::value_of(s).inner;
        return in->read(in.get(), out, n, got, c);
    };
    h->read_response = [](cef_resource_handler_t* s, void* out, int n, int* got,
                          cef_callback_t* c) noexcept {
        auto& in = WatchHandler::value_of(s).inner;
        return in->read_response(in.get(), out, n, got, c);
    };
    h->cancel = [](cef_resource_handler_t* s) noexcept {
        auto& in = WatchHandler::value_of(s).inner;
        in->cancel(in.get());
    };
    return h;
}

// The program's set-up as start-up does it, without the window: the configuration, the
// dispatcher, the bridge and the browser at the page's URL.
struct Program {
    std::optional<framework::AppHandle> app;
    std::optional<framework::Window> window;
    std::unique_ptr<startup::PageServer> server;
    std::string error;
    bool page_ready = false;

    bool start();
    std::optional<PageFigures> run(int lanes);
};

Program g_program;

bool Program::start() {
    const std::string page =
        "<!doctype html><title>ipc</title><script>\n" +
        page_loop("function (j) { return window." + std::string(framework::INTERNALS_GLOBAL) +
                      ".invoke('desktop_info', { lane: j }); }",
                  "function (r) { fetch('/report', { method: 'POST', body: "
                  "JSON.stringify(r) }); }") +
        "fetch('/report', { method: 'POST', body: JSON.stringify({ ready: "
        "!!window." +
        std::string(framework::INTERNALS_GLOBAL) + " }) });\n</script>";
    server = std::make_unique<startup::PageServer>(page);
    auto page_url = url::parse(server->url());
    if (!page_url) {
        error = "the page URL does not parse";
        return false;
    }
    host::cef::nav::set_remote(*page_url);
    app.emplace(framework::testing::headless_app(shell::app_context(), commands::dispatch_command));
    window.emplace(framework::testing::headless_window(*app, "main"));
    auto bridge = shell::bridge_script();
    if (!bridge) {
        error = bridge.error();
        return false;
    }
    if (auto installed = host::cef::ipc::install(*app, *window, page_url->origin(), *bridge);
        !installed) {
        error = installed.error();
        return false;
    }
    // The watch in front of the handler install registered.
    cef_scheme_handler_factory_t* watch = WatchFactory::create(WatchedFactory{
        abi::Ref<cef_scheme_handler_factory_t>::adopt(host::cef::ipc::new_ipc_scheme_factory())});
    watch->create = &watch_create;
    abi::Text scheme(host::cef::ipc::IPC_SCHEME), domain("localhost");
    const int registered = cef_register_scheme_handler_factory(scheme.get(), domain.get(), watch);
    abi::release(watch);
    if (!registered) {
        error = "the watch on the mirn-ipc handler was refused";
        return false;
    }
    if (auto created = host::cef::surface::create(server->url(), {1440, 900, 1.0f, 0, 0});
        !created) {
        error = created.error();
        return false;
    }
    std::optional<json::Value> ready;
    pump_until(
        [&] {
            ready = server->wait_for_report(
                [](const json::Value& r) { return r.is_object() && r.contains("ready"); }, 0ms);
            return ready.has_value();
        },
        20s);
    if (!ready) {
        error = "the page did not load within 20 s";
        return false;
    }
    if (!(*ready)["ready"].is_boolean() || !(*ready)["ready"].get<bool>()) {
        error = "the page has no bridge internals";
        return false;
    }
    page_ready = true;
    return true;
}

std::optional<PageFigures> page_figures(const json::Value& r) {
    PageFigures figures;
    if (!r.is_object() || !r.contains("times") || !r["times"].is_array()) return std::nullopt;
    if (r.contains("error") && !r["error"].is_null()) return std::nullopt;
    for (const json::Value& t : r["times"])
        if (t.is_number()) figures.times_ms.push_back(t.get<double>());
    return figures;
}

std::optional<PageFigures> Program::run(int lanes) {
    g_mirn.clear();
    g_preflights.store(0);
    // The server keeps every report: this run's carries its number.
    static int runs = 0;
    const int run = ++runs;
    const std::string script = "window.benchRun(" + std::to_string(kCalls) + ", " +
                               std::to_string(lanes) + ", " + std::to_string(kWarmUp) + ", " +
                               std::to_string(run) + ")";
    if (!host::cef::surface::execute_in_main_frame(script)) return std::nullopt;
    std::optional<json::Value> result;
    pump_until(
        [&] {
            result = server->wait_for_report(
                [&](const json::Value& r) {
                    return r.is_object() && r.contains("run") && r["run"].is_number() &&
                           r["run"].get<int>() == run;
                },
                0ms);
            return result.has_value();
        },
        60s);
    if (!result) return std::nullopt;
    return page_figures(*result);
}

// ---- A bare WebKitWebView with a trivial custom-scheme handler -----------------------------

constexpr char kBareScheme[] = "benchipc";

struct BareRun {
    std::optional<std::string> report;
};
BareRun g_bare_run;

std::string bare_page() {
    return "<!doctype html><title>bare</title><script>\n" +
           page_loop(
               "function (j) { return fetch('benchipc://localhost/desktop_info?lane=' + j, "
               "{ method: 'POST', headers: { 'Content-Type': 'application/json' }, body: "
               "JSON.stringify({ lane: j }) }).then(function (r) { return r.text(); })"
               ".then(function (t) { return JSON.parse(t); }); }",
               "function (r) { fetch('benchipc://localhost/report?d=' + "
               "encodeURIComponent(JSON.stringify(r))); }") +
           "</script>";
}

void bare_request(WebKitURISchemeRequest* request, gpointer) {
    const auto arrived = Clock::now();
    const std::string path = webkit_uri_scheme_request_get_path(request);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string body;
    const char* mime = "application/json";
    if (path == "/page") {
        body = bare_page();
        mime = "text/html";
    } else if (path == "/report") {
        const auto query = uri.find("?d=");
        char* decoded = query == std::string::npos
                            ? nullptr
                            : g_uri_unescape_string(uri.c_str() + query + 3, nullptr);
        g_bare_run.report = decoded ? decoded : "";
        g_free(decoded);
        body = "{}";
    } else {
        auto at = uri.find("lane=");
        const int lane = at == std::string::npos ? -1 : std::atoi(uri.c_str() + at + 5);
        const std::size_t index = g_bare.add(lane, arrived);
        body = "{\"bridgeVersion\":1}";
        GInputStream* stream = g_memory_input_stream_new_from_data(g_strdup(body.c_str()),
                                                                   gssize(body.size()), g_free);
        webkit_uri_scheme_request_finish(request, stream, gint64(body.size()), mime);
        g_object_unref(stream);
        g_bare.answer(index);
        return;
    }
    GInputStream* stream =
        g_memory_input_stream_new_from_data(g_strdup(body.c_str()), gssize(body.size()), g_free);
    webkit_uri_scheme_request_finish(request, stream, gint64(body.size()), mime);
    g_object_unref(stream);
}

// The bare view, loaded once and kept for the run like the program's browser.
struct BareView {
    WebKitWebContext* context = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string error;
    bool ready = false;

    bool start() {
        context = webkit_web_context_new_ephemeral();
        webkit_web_context_register_uri_scheme(context, kBareScheme, bare_request, nullptr,
                                               nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, kBareScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kBareScheme);
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
        window = gtk_offscreen_window_new();
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
        bool loaded = false;
        g_signal_connect(view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, bool* done) {
                             if (event == WEBKIT_LOAD_FINISHED) *done = true;
                         }),
                         &loaded);
        webkit_web_view_load_uri(view, "benchipc://localhost/page");
        ready = pump_until([&] { return loaded; }, 20s);
        g_signal_handlers_disconnect_by_data(view, &loaded);
        if (!ready) error = "the bare page did not load within 20 s";
        return ready;
    }

    std::optional<PageFigures> run(int lanes) {
        g_bare.clear();
        g_bare_run.report.reset();
        const std::string script = "window.benchRun(" + std::to_string(kCalls) + ", " +
                                   std::to_string(lanes) + ", " + std::to_string(kWarmUp) + ")";
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
        pump_until([&] { return g_bare_run.report.has_value(); }, 60s);
        if (!g_bare_run.report) return std::nullopt;
        auto parsed = json::parse_strict(*g_bare_run.report);
        if (!parsed) return std::nullopt;
        return page_figures(*parsed);
    }

    void stop() {
        if (window) gtk_widget_destroy(window);
        if (context) g_object_unref(context);
        window = nullptr;
        context = nullptr;
    }
};

BareView g_bare_view;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The program's page and the bare view, the same loop with `lanes` calls in flight, in alternated
// rounds (one of each first, unmeasured): each figure is the median of the rounds, `mirn_` the
// program's, `bare_` the bare view's, `rate_of_bare` the ratio of their calls per second.
// Args: lanes, rounds.
void BM_PageVsBare(benchmark::State& state) {
    const int lanes = int(state.range(0));
    const int rounds = int(state.range(1));
    for (auto _ : state) {
        if (!g_program.page_ready && !g_program.start()) {
            state.SkipWithError(g_program.error.c_str());
            return;
        }
        if (!g_bare_view.ready && !g_bare_view.start()) {
            state.SkipWithError(g_bare_view.error.c_str());
            return;
        }
        std::map<std::string, std::vector<double>> mirn, bare;
        double measured = 0;
        for (int round = -1; round < rounds; ++round) {
            const bool mirn_first = round % 2 == 0;
            for (int turn = 0; turn < 2; ++turn) {
                const bool is_mirn = (turn == 0) == mirn_first;
                auto page = is_mirn ? g_program.run(lanes) : g_bare_view.run(lanes);
                if (!page) {
                    state.SkipWithError(is_mirn ? "the page's loop did not finish"
                                                : "the bare page's loop did not finish");
                    return;
                }
                auto figures = figures_of((is_mirn ? g_mirn : g_bare).take(), *page);
                if (!figures) {
                    state.SkipWithError(is_mirn ? "no call reached the program's native side"
                                                : "no call reached the bare view's handler");
                    return;
                }
                if (round < 0) continue;
                for (const auto& [key, value] : *figures)
                    (is_mirn ? mirn : bare)[key].push_back(value);
                if (is_mirn) measured += (*figures)["seconds"];
            }
        }
        state.SetIterationTime(measured);
        for (const auto& [key, values] : mirn)
            if (key != "seconds") state.counters["mirn_" + key] = median(values);
        for (const auto& [key, values] : bare)
            if (key != "seconds") state.counters["bare_" + key] = median(values);
        const double bare_rate = median(bare["calls_per_s"]);
        if (bare_rate > 0) state.counters["rate_of_bare"] = median(mirn["calls_per_s"]) / bare_rate;
        state.counters["preflights"] = g_preflights.load();
    }
}

// ---- The framework's message entry, called directly ----------------------------------------

void BM_FrameworkInvoke(benchmark::State& state) {
    if (!g_program.page_ready && !g_program.start()) {
        state.SkipWithError(g_program.error.c_str());
        return;
    }
    const host::cef::ipc::IpcConfig* config = host::cef::ipc::config();
    auto origin = url::parse(config->origin);
    std::vector<double> times;
    times.reserve(std::size_t(state.max_iterations));
    for (auto _ : state) {
        framework::InvokeRequest request;
        request.cmd = "desktop_info";
        request.url = *origin;
        request.body = json::Value::object();
        request.headers = {{"Content-Type", "application/json"}};
        request.invoke_key = config->invoke_key;
        std::atomic<bool> answered{false};
        const auto start = Clock::now();
        config->webview.on_message(std::move(request),
                                   framework::Responder([&](framework::InvokeResponse response) {
                                       benchmark::DoNotOptimize(response);
                                       answered.store(true, std::memory_order_release);
                                   }));
        while (!answered.load(std::memory_order_acquire)) std::this_thread::yield();
        times.push_back(micros(Clock::now() - start));
    }
    state.counters["p50_us"] = percentile(times, 0.50);
    state.counters["p99_us"] = percentile(times, 0.99);
}

BENCHMARK(BM_PageVsBare)
    ->ArgNames({"lanes", "rounds"})
    ->Args({1, 5})
    ->Args({8, 5})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameworkInvoke)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "ipc_roundtrip_bench needs a display\n");
        return 1;
    }
    // The browser paints on the CPU and paces itself: no compositor here to drive it.
    host::cef::surface::testing::replace_import_probe(
        [] { return base::Result<void>(base::err("no dmabuf import in the benchmark")); });
    setenv("MIRN_DESKTOP_EXT_BEGIN_FRAME", "0", 1);
    if (!cef_api_hash(CEF_API_VERSION, 0)) return 1;
    cef_settings_t settings{};
    settings.size = sizeof settings;
    settings.no_sandbox = 1;
    settings.multi_threaded_message_loop = 1;
    settings.windowless_rendering_enabled = 1;
    settings.command_line_args_disabled = 1;
    cef_main_args_t args{argc, argv};
    // The program's app object: both custom schemes, as in the program.
    cef_app_t* app = host::cef::bootstrap::new_app();
    const int initialized = cef_initialize(&args, &settings, app, nullptr);
    abi::release(app);
    if (!initialized) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_bare_view.stop();
    pump_for(200ms);
    // The browser closed as at exit, with the main loop turning while it goes.
    if (g_program.page_ready) {
        host::cef::surface::with_host([](cef_browser_host_t* h) { h->close_browser(h, 1); });
        pump_until([] { return !host::cef::surface::with_browser([](cef_browser_t*) {}); }, 5s);
    }
    cef_shutdown();
    return 0;
}
