// The engine layer's custom schemes with real pages: a page under a strict policy reaching a
// CSP-bypassing scheme's handler (method, URL, headers, body, Origin and frame from the layer),
// a page served by a scheme handler that answers later from another thread and in small reads,
// cancel of a request whose browser closes, and the frames navigations report.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "program_objects.h"
#include "render_support.h"
#include "support/http_server.h"

namespace engine_test {
namespace {

// Upper bound for each wait, not a delay: `pump_until` is given a condition and ends once that
// holds, so only a failing run takes this long.
constexpr auto kDeadline = 20s;

// Gives the whole program one GTK initialisation. A failed assertion here stops gtest from running
// the tests, so a machine without a display fails once with a clear message.
class Gtk : public testing::Environment {
  public:
    void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};
// gtest owns the environment and sets environments up in the order they were added. This
// definition must stay above `kEngine`, so that GTK is ready before the engine starts.
const testing::Environment* const kGtk = testing::AddGlobalTestEnvironment(new Gtk);

// Consumes a string the caller owns: converts it, then frees it. Null becomes "<null>" and an
// empty string stays "", so expected lines can tell a missing header from an empty one.
std::string take(cef_string_userfree_t text) {
    if (!text) return "<null>";
    std::string out = utf8(text);
    cef_string_userfree_utf16_free(text);
    return out;
}

std::string frame_text(cef_frame_t* frame) {
    if (!frame) return "none";
    std::string out =
        std::string(frame->is_main(frame) ? "main" : "sub") + " " + take(frame->get_url(frame));
    std::string id = take(frame->get_identifier(frame));
    out += id.empty() ? " id=none" : " id=set";
    return out;
}

// What the program side saw.
struct Log {
    // Guards `lines`: handlers add from the engine's threads while the test thread searches and
    // clears.
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    // Returns a copy made under the lock, so a failure message can print it while other threads
    // keep adding.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return lines;
    }
    // Gives the first matching line in arrival order, or "" when none matches, which is why the
    // tests compare with "". Later matches stay hidden, so a prefix must be long enough to pick
    // out one request.
    std::string starting(const std::string& prefix) {
        std::lock_guard lock(mutex);
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) return l;
        return {};
    }
    std::size_t count(const std::string& prefix) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        // `rfind` from position 0 can only match at the start of the line, and the comparison adds
        // 0 or 1.
        for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex);
        lines.clear();
    }
};
// The log is never deleted, so a callback arriving on another thread while the program exits still
// finds a live mutex and vector.
Log& log() {
    static Log* l = new Log;
    return *l;
}

// ---- The program's scheme handlers -----------------------------------------------------

// One response, answered from another thread after `open`, read in pieces of `piece` bytes.
struct Handler : Counted<cef_resource_handler_t> {
    // Held while the response is described and read. The create functions fill the fields without
    // it, because they do so before the engine has the handler.
    std::mutex mutex;
    int status = 200;
    std::string mime;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Next byte of `body` to hand out. `read` never moves it past `body.size()`, so the
    // subtraction there cannot wrap.
    std::size_t position = 0;
    // Most bytes one `read` gives, however large the engine's buffer is. Small values force the
    // engine to put a response together from many reads.
    std::size_t piece = 5;
    bool never = false;  // never continues: only cancel ends it
    // Tags the "read", "cancel" and "open-deferred" lines, so a test can tell which handler was
    // called.
    std::string name;

    Handler() {
        // Freed as a Handler, not as the Counted it starts with.
        reinterpret_cast<cef_base_ref_counted_t*>(&table)->release =
            [](cef_base_ref_counted_t* b) -> int {
            // Valid only while the C table is the first thing in `Counted` and `Counted` the first
            // thing in `Handler`, so that all share one address. `of` relies on the same layout.
            auto* self = reinterpret_cast<Handler*>(b);
            if (--self->refs != 0) return 0;
            delete self;
            return 1;
        };
        // The table holds plain C function pointers, so the callbacks are static and get their
        // object back through `of`.
        table.open = &open;
        table.get_response_headers = &get_response_headers;
        table.read = &read;
        table.cancel = &cancel;
    }
    static Handler* of(cef_resource_handler_t* t) { return reinterpret_cast<Handler*>(t); }

    // Returning 1 with `*handle` at 0 tells CEF that the request is accepted but not ready.
    // Nothing more is asked of the handler until `cont` is called on the callback.
    static int open(cef_resource_handler_t* self, cef_request_t* request, int* handle,
                    cef_callback_t* callback) {
        // The callee owns a reference to each object passed as an argument, so the request is
        // released here even though it isn't looked at.
        release(request);
        *handle = 0;
        // Drops the callback without calling `cont`, which leaves the request pending until the
        // engine cancels it.
        if (of(self)->never) {
            log().add("open-deferred " + of(self)->name);
            release(callback);
            return 1;
        }
        // cont from a thread of the program's own, a little later on purpose: the engine must
        // wait for it.
        std::thread([callback] {
            // The thread captures the callback and not the handler, so it stays valid even if the
            // handler is freed during the sleep. The callback's reference is held until `cont` has
            // returned.
            std::this_thread::sleep_for(20ms);
            callback->cont(callback);
            release(callback);
        }).detach();
        return 1;
    }
    // Announces the full body size as the length, for example 11 for the JSON answer, although the
    // body then arrives in smaller pieces.
    static void get_response_headers(cef_resource_handler_t* self, cef_response_t* response,
                                     int64_t* length, cef_string_t*) {
        Handler* h = of(self);
        std::lock_guard lock(h->mutex);
        response->set_status(response, h->status);
        Text mime(h->mime);
        response->set_mime_type(response, mime.get());
        // The final argument 1 makes a header replace an earlier one of the same name.
        for (const auto& [n, v] : h->headers) {
            Text name(n), value(v);
            response->set_header_by_name(response, name.get(), value.get(), 1);
        }
        *length = static_cast<int64_t>(h->body.size());
        release(response);
    }
    // Answers at once from memory. Returning 1 means `*read` bytes were copied; returning 0 with
    // `*read` at 0 ends the response.
    static int read(cef_resource_handler_t* self, void* out, int size, int* read,
                    cef_resource_read_callback_t*) {
        Handler* h = of(self);
        std::lock_guard lock(h->mutex);
        // The smallest of the piece size, the bytes left and the room offered. A body of 11 with
        // pieces of 4 gives 4, 4, 3 and then 0. A negative `size` is raised to 0 first, since the
        // cast would turn it into a huge count.
        std::size_t n = std::min(
            {h->piece, h->body.size() - h->position, static_cast<std::size_t>(std::max(size, 0))});
        if (n == 0) {
            *read = 0;
            return 0;
        }
        std::memcpy(out, h->body.data() + h->position, n);
        h->position += n;
        *read = static_cast<int>(n);
        log().add("read " + h->name + " " + std::to_string(n));
        return 1;
    }
    // Only records the call. The object is freed by its reference count, not by a cancel.
    static void cancel(cef_resource_handler_t* self) { log().add("cancel " + of(self)->name); }
};

std::string header(cef_request_t* request, const char* name) {
    Text n(name);
    return take(request->get_header_by_name(request, n.get()));
}

// The body, or its size when it is long; "<excluded>" for one the engine did not carry.
std::string body_of(cef_request_t* request) {
    // The post data comes with a reference, which each path below gives back before returning.
    cef_post_data_t* data = request->get_post_data(request);
    if (!data) return "<none>";
    // Checked before any bytes are read, so a body that was left out shows as "<excluded, 0>" and
    // can't be mistaken for an empty one.
    if (data->has_excluded_elements(data)) {
        std::string out = "<excluded, " + std::to_string(data->get_element_count(data)) + ">";
        release(data);
        return out;
    }
    std::size_t count = data->get_element_count(data);
    // `get_elements` fills an array the caller has sized and hands over a reference to each
    // element, so the loop releases them one by one.
    std::vector<cef_post_data_element_t*> elements(count);
    data->get_elements(data, &count, elements.data());
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        // The buffer is sized from the announced count, then cut to what was really copied, so a
        // short copy leaves no zero bytes in the text.
        std::string bytes(elements[i]->get_bytes_count(elements[i]), '\0');
        bytes.resize(elements[i]->get_bytes(elements[i], bytes.size(), bytes.data()));
        out += bytes;
        release(elements[i]);
    }
    release(data);
    // Bodies of up to 64 bytes are logged in full. A 16 MiB one becomes "<16777216 bytes>", which
    // keeps the log and failure messages readable.
    if (out.size() > 64) return "<" + std::to_string(out.size()) + " bytes>";
    return out;
}

// "mirn-ipc": echoes what it was asked, as the page's answer.
cef_resource_handler_t* create_ipc(cef_scheme_handler_factory_t*, cef_browser_t* browser,
                                   cef_frame_t* frame, const cef_string_t* scheme,
                                   cef_request_t* request) {
    std::string url = take(request->get_url(request));
    // The tests compare this line, or its start, word for word, so the order and spacing of its
    // parts are part of their expectations. The thread name shows where the engine calls the
    // factory.
    std::string line = "ipc " + take(request->get_method(request)) + " " + url +
                       " origin=" + header(request, "Origin") + " key=" + header(request, "X-Key") +
                       " body=" + body_of(request) + " frame=" + frame_text(frame) +
                       " scheme=" + utf8(scheme) + " browser=" + (browser ? "yes" : "no") +
                       " thread=" + thread_name();
    log().add(line);
    // Nothing here releases the handler: the reference it starts with goes to the engine along
    // with the returned table.
    auto* h = new Handler;
    h->name = "ipc";
    // The URL picks the answer: "/missing" gives 404 and other paths 200, while "/closed" below
    // loses a header.
    h->status = url.find("/missing") != std::string::npos ? 404 : 200;
    h->mime = "application/json";
    // Access-Control-Allow-Origin must stay first, because "/closed" removes the first entry.
    // X-Hidden is left out of the exposed list, so the page reads null for it but "yes" for
    // X-Reply.
    h->headers = {{"Access-Control-Allow-Origin", header(request, "Origin")},
                  {"Access-Control-Expose-Headers", "X-Reply"},
                  {"X-Reply", "yes"},
                  {"X-Hidden", "no"}};
    h->body = "{\"ok\":true}";
    h->piece = 4;
    if (url.find("/closed") != std::string::npos) h->headers.erase(h->headers.begin());
    // Browser and frame can be null, as for requests logged with "frame=none", so they are
    // released only when present.
    if (browser) release(browser);
    if (frame) release(frame);
    release(request);
    return &h->table;
}

// Kept as an array and not a pointer, because a test works out the expected number of reads from
// `sizeof`.
const char kAppPage[] =
    "<!doctype html><html><head><title>app page</title></head><body>"
    "<script>console.log('app page ran ' + location.href)</script>"
    "</body></html>";

// Bodies of the engine's limit and one byte more, through WebKit's own loader.
const char kUploadPage[] = R"(<!doctype html><script>
const limit = 16 * 1024 * 1024;
(async () => {
  for (const n of [limit, limit + 1])
    await fetch('/upload?n=' + n, {method: 'POST', body: new Uint8Array(n)});
  console.log('uploaded');
})();
</script>)";

// "test-app": a page, read in pieces of 5 bytes; "/slow" never answers.
cef_resource_handler_t* create_app(cef_scheme_handler_factory_t*, cef_browser_t* browser,
                                   cef_frame_t* frame, const cef_string_t*,
                                   cef_request_t* request) {
    std::string url = take(request->get_url(request));
    log().add("app " + url + " frame=" + frame_text(frame) + " body=" + body_of(request));
    auto* h = new Handler;
    h->name = "app";
    h->mime = "text/html";
    // Only "/upload-page" gets the uploading script. Its own requests go to "/upload?n=...", which
    // doesn't contain that text, so they are answered with the plain page.
    h->body = url.find("/upload-page") != std::string::npos ? kUploadPage : kAppPage;
    if (url.find("/slow") != std::string::npos) {
        // Renamed so that its "open-deferred" and "cancel" lines differ from those of ordinary
        // pages.
        h->name = "slow";
        h->never = true;
    }
    if (browser) release(browser);
    if (frame) release(frame);
    release(request);
    return &h->table;
}

// Both create functions share one signature, so one type serves for both. The caller owns the
// returned factory and releases it after registering it.
Counted<cef_scheme_handler_factory_t>* factory(decltype(&create_ipc) create) {
    auto* f = new Counted<cef_scheme_handler_factory_t>;
    f->table.create = create;
    return f;
}

// ---- The program's app and client ------------------------------------------------------

void register_schemes(cef_app_t*, cef_scheme_registrar_t* registrar) {
    // The registrar is lent for the length of this call and isn't reference-counted, so it must
    // not be kept or released.
    Text ipc("mirn-ipc"), app("test-app");
    registrar->add_custom_scheme(registrar, ipc.get(), 121);
    registrar->add_custom_scheme(registrar, app.get(), 25);
}

// Logs each navigation before it happens. A nonzero result cancels it, which is done only for
// "/elsewhere": the link's document stays in place and can be clicked again.
int on_before_browse(cef_request_handler_t*, cef_browser_t* b, cef_frame_t* frame,
                     cef_request_t* request, int gesture, int redirect) {
    log().add("browse " + take(request->get_url(request)) + " frame=" + frame_text(frame) +
              " gesture=" + std::to_string(gesture) + " redirect=" + std::to_string(redirect));
    std::string url = take(request->get_url(request));
    release(request);
    release(frame);
    release(b);
    return url.find("/elsewhere") != std::string::npos;
}

// Page scripts report their results through the console, and the tests wait for these lines.
// Returning 1 marks the message as handled.
int on_console(cef_display_handler_t*, cef_browser_t* b, cef_log_severity_t,
               const cef_string_t* message, const cef_string_t*, int) {
    log().add("console " + utf8(message));
    release(b);
    return 1;
}

// Holds the reference received in `on_after_created` until `close_browser` takes it out. It is
// null before creation and after closing, so one browser at a time is supported.
std::atomic<cef_browser_t*> g_browser{nullptr};

void on_after_created(cef_life_span_handler_t*, cef_browser_t* b) {
    g_browser.store(b);
}
// `close_browser` waits for this line before it returns.
void on_before_close(cef_life_span_handler_t*, cef_browser_t* b) {
    log().add("closed");
    release(b);
}

// Same size as the window bounds in `open_browser`, so the page is laid out for 320 by 240.
void get_view_rect(cef_render_handler_t*, cef_browser_t* b, cef_rect_t* rect) {
    *rect = {0, 0, 320, 240};
    release(b);
}
// The tests don't look at pixels; the callback only gives back its browser reference.
void on_paint(cef_render_handler_t*, cef_browser_t* b, cef_paint_element_type_t, size_t,
              const cef_rect_t*, const void*, int, int) {
    release(b);
}

// Each getter makes a new handler on every call and passes its reference to the caller. That works
// because these handlers keep no state of their own: what they share is in `log()` and
// `g_browser`.
cef_client_t* make_client() {
    auto* client = new Counted<cef_client_t>;
    client->table.get_request_handler = [](cef_client_t*) {
        auto* h = new Counted<cef_request_handler_t>;
        h->table.on_before_browse = &on_before_browse;
        return &h->table;
    };
    client->table.get_display_handler = [](cef_client_t*) {
        auto* h = new Counted<cef_display_handler_t>;
        h->table.on_console_message = &on_console;
        return &h->table;
    };
    client->table.get_life_span_handler = [](cef_client_t*) {
        auto* h = new Counted<cef_life_span_handler_t>;
        h->table.on_after_created = &on_after_created;
        h->table.on_before_close = &on_before_close;
        return &h->table;
    };
    client->table.get_render_handler = [](cef_client_t*) {
        auto* h = new Counted<cef_render_handler_t>;
        h->table.get_view_rect = &get_view_rect;
        h->table.on_paint = &on_paint;
        return &h->table;
    };
    return &client->table;
}

// The engine for the whole program, with both schemes and their factories.
class Engine : public testing::Environment {
  public:
    void SetUp() override {
        auto* app = new Counted<cef_app_t>;
        app->table.on_register_custom_schemes = &register_schemes;
        const bool started = start_engine(true, &app->table);
        // Released before the assertion, because a failed one returns from `SetUp` at once and
        // would skip it.
        release(&app->table);
        ASSERT_TRUE(started);
        Text ipc("mirn-ipc"), app_scheme("test-app"), localhost("localhost"), any("");
        auto* f1 = factory(&create_ipc);
        auto* f2 = factory(&create_app);
        ASSERT_EQ(cef_register_scheme_handler_factory(ipc.get(), localhost.get(), &f1->table), 1);
        ASSERT_EQ(cef_register_scheme_handler_factory(app_scheme.get(), any.get(), &f2->table), 1);
        // The factories stay registered after this; only the references made here are given up.
        release(&f1->table);
        release(&f2->table);
        Text unknown("nope");
        auto* f3 = factory(&create_app);
        // A scheme that was not declared in `register_schemes` must be refused with 0.
        EXPECT_EQ(cef_register_scheme_handler_factory(unknown.get(), any.get(), &f3->table), 0);
        release(&f3->table);
    }
    // Runs once, after the last test. CEF needs its browsers closed before shutdown, so each test
    // ends with `close_browser`.
    void TearDown() override { cef_shutdown(); }
};
const testing::Environment* const kEngine = testing::AddGlobalTestEnvironment(new Engine);

// A loopback server whose pages carry a strict policy (so their scripts are files of their own).
class Site {
  public:
    // `files`: path to content type and body; `policies` replaces the policy of the paths it names.
    explicit Site(std::map<std::string, std::pair<std::string, std::string>> files,
                  std::map<std::string, std::string> policies = {}) {
        // The maps are moved into the callback, so the server has its own copy and doesn't depend
        // on the test's variables.
        server_.fallback([files = std::move(files),
                          policies = std::move(policies)](const support::RecordedRequest& request) {
            const std::string path = request.path();
            // Paths that aren't in the map answer 404, with no policy header.
            auto it = files.find(path);
            if (it == files.end()) return support::Answer{.status = 404};
            std::string policy = "default-src 'self'; connect-src 'self'";
            // The test page's frame is on another origin.
            if (path == "/") policy += "; frame-src http://localhost:* 'self'";
            // Replaces the whole policy, including the default rules and the addition for "/", so
            // a path named here gets only what its entry says.
            if (auto p = policies.find(path); p != policies.end()) policy = p->second;
            return support::Answer{.headers = {{"Content-Security-Policy", policy}},
                                   .content_type = it->second.first,
                                   .body = it->second.second};
        });
    }
    std::string url(const std::string& host, const std::string& path) const {
        return "http://" + host + ":" + std::to_string(server_.port()) + path;
    }

  private:
    // Declared in each test before the browser opens and destroyed after it closes, so pages have
    // a server for as long as they run.
    support::HttpServer server_;
};

// Creation is asynchronous: 1 means only that the request was accepted, and the browser arrives
// later in `on_after_created`. A test must wait for a line from its page before closing.
void open_browser(const std::string& url) {
    // Cleared before creation, so a wait can't be satisfied by a line from the previous browser.
    log().clear();
    g_browser.store(nullptr);
    cef_client_t* client = make_client();
    cef_window_info_t window{};
    window.size = sizeof window;
    window.windowless_rendering_enabled = 1;
    window.bounds = {0, 0, 320, 240};
    cef_browser_settings_t settings{};
    settings.size = sizeof settings;
    settings.windowless_frame_rate = 30;
    Text address(url);
    ASSERT_EQ(cef_browser_host_create_browser(&window, client, address.get(), &settings, nullptr,
                                              nullptr),
              1);
    release(client);
}

void close_browser() {
    // Takes the reference out of the global, so it is released exactly once, below.
    cef_browser_t* b = g_browser.exchange(nullptr);
    ASSERT_NE(b, nullptr);
    cef_browser_host_t* host = b->get_host(b);
    // The 1 forces the close, so the page can't hold it up with an unload prompt.
    host->close_browser(host, 1);
    release(host);
    release(b);
    // Waiting here keeps a late "closed" line out of the log of the next browser, which would
    // otherwise end that browser's wait too early.
    ASSERT_TRUE(pump_until([] { return !log().starting("closed").empty(); }, kDeadline));
}

// The default argument is evaluated at the call, so `pump_until` receives the test's own position
// and not this helper's.
bool wait_for(const std::string& prefix,
              std::source_location where = std::source_location::current()) {
    return pump_until([&] { return !log().starting(prefix).empty(); }, kDeadline, where);
}

// The page's own script: fetch and XMLHttpRequest to "mirn-ipc", with an Origin of its own.
const char kMainScript[] = R"js(

fetch('mirn-ipc://localhost/echo?x=1', {method: 'POST',
  headers: {'Content-Type': 'application/json', 'X-Key': 'k1', 'Origin': 'https://evil.example'},
  body: JSON.stringify({a: 1})})
  .then(r => r.text().then(t => console.log('reply ' + r.status + ' ' + r.headers.get('X-Reply') +
    ' ' + r.headers.get('X-Hidden') + ' ' + r.headers.get('Content-Type') + ' ' + t)))
  .catch(e => console.log('failed ' + e));
fetch('mirn-ipc://localhost/missing', {method: 'POST', body: ''})
  .then(r => console.log('missing ' + r.status + ' ' + r.ok), e => console.log('failed ' + e));
fetch('mirn-ipc://localhost/closed', {method: 'POST', body: ''})
  .then(r => console.log('cors passed ' + r.status), e => console.log('cors refused ' + e.name));
const x = new XMLHttpRequest();
x.open('POST', 'mirn-ipc://localhost/xhr');
x.setRequestHeader('X-Key', 'k2');
x.onload = () => console.log('xhr ' + x.status + ' ' + x.getResponseHeader('X-Reply') + ' ' +
  x.responseText);
x.send('plain');
)js";

// Run by the frame under "localhost", so its call carries a different origin from the page's. The
// "frame=1" in the URL keeps its log line apart from the page's own call to "/echo".
const char kFrameScript[] = R"js(
fetch('mirn-ipc://localhost/echo?frame=1', {method: 'POST', headers: {'X-Key': 'kf'}, body: 'f'})
  .then(r => console.log('frame reply ' + r.status), e => console.log('frame failed ' + e));
)js";

TEST(EngineSchemes, StrictPolicyPageReachesTheBypassingSchemeWithTheLayersOriginAndFrame) {
    std::map<std::string, std::pair<std::string, std::string>> files;
    files["/main.js"] = {"text/javascript", kMainScript};
    files["/frame.js"] = {"text/javascript", kFrameScript};
    files["/frame"] = {"text/html",
                       "<!doctype html><style>body{margin:0}a{display:block;width:100px;"
                       "height:50px}</style><a href=\"/elsewhere\">go</a>"
                       "<script src=\"/frame.js\"></script>"};
    // The frame on another origin: localhost instead of 127.0.0.1. Its port is known once the
    // server listens, so the page names it relative to a host the script fills in.
    files["/"] = {"text/html",
                  "<!doctype html><script src=\"/main.js\"></script><iframe id=f></iframe>"
                  "<script src=\"/frame-src.js\"></script>"};
    // Loaded after the iframe element in the page, since it looks that element up by id.
    // `location.port` supplies the port, which the two origins share.
    files["/frame-src.js"] = {"text/javascript",
                              "document.getElementById('f').src = 'http://localhost:' + "
                              "location.port + '/frame';"};
    Site site(files);
    std::string origin = site.url("127.0.0.1", "");
    std::string frame_url = site.url("localhost", "/frame");
    open_browser(site.url("127.0.0.1", "/"));

    ASSERT_TRUE(wait_for("console reply ")) << testing::PrintToString(log().all());
    // "yes" is the exposed X-Reply and "null" the X-Hidden the page may not read.
    EXPECT_EQ(log().starting("console reply "),
              "console reply 200 yes null application/json {\"ok\":true}");
    // The script tried to set Origin to another site. Scripts can't set that header, so the
    // handler must see the page's real origin, while X-Key arrives as written.
    EXPECT_EQ(log().starting("ipc POST mirn-ipc://localhost/echo?x=1"),
              "ipc POST mirn-ipc://localhost/echo?x=1 origin=" + origin +
                  " key=k1 body={\"a\":1} frame=main " + site.url("127.0.0.1", "/") +
                  " id=set scheme=mirn-ipc browser=yes thread=mirn-engine-io");
    ASSERT_TRUE(wait_for("console missing ")) << testing::PrintToString(log().all());
    // An HTTP error still resolves the fetch: the page sees status 404 and `ok` false, not a
    // rejection.
    EXPECT_EQ(log().starting("console missing "), "console missing 404 false");
    // Without Access-Control-Allow-Origin the page gets no response.
    ASSERT_TRUE(wait_for("console cors ")) << testing::PrintToString(log().all());
    EXPECT_EQ(log().starting("console cors "), "console cors refused TypeError");
    ASSERT_TRUE(wait_for("console xhr ")) << testing::PrintToString(log().all());
    EXPECT_EQ(log().starting("console xhr "), "console xhr 200 yes {\"ok\":true}");
    EXPECT_NE(log().starting("ipc POST mirn-ipc://localhost/xhr origin=" + origin +
                             " key=k2 body=plain frame=main"),
              "");
    // Read in the handler's pieces of 4 bytes: "{"ok":true}" is 11.
    EXPECT_GE(log().count("read ipc 4"), 2u);

    // The frame on another origin gets its own Origin, and the handler a sub-frame with its URL.
    ASSERT_TRUE(wait_for("console frame reply ")) << testing::PrintToString(log().all());
    // Same server and port, but the origin is the "localhost" one and the frame is reported as
    // "sub" with its own URL.
    EXPECT_EQ(log().starting("ipc POST mirn-ipc://localhost/echo?frame=1"),
              "ipc POST mirn-ipc://localhost/echo?frame=1 origin=" + site.url("localhost", "") +
                  " key=kf body=f frame=sub " + frame_url +
                  " id=set scheme=mirn-ipc browser=yes thread=mirn-engine-io");
    // Navigations: the engine's own load is the main frame's; the frame's src, set by the
    // parent, is a sub-frame's whose document has not started.
    EXPECT_EQ(log().starting("browse " + site.url("127.0.0.1", "/") + " "),
              "browse " + site.url("127.0.0.1", "/") + " frame=main " + site.url("127.0.0.1", "/") +
                  " id=none gesture=0 redirect=0");
    // The two spaces after "sub" surround an empty URL: the frame has no document yet, so it has
    // no identifier either.
    EXPECT_EQ(log().starting("browse " + frame_url),
              "browse " + frame_url + " frame=sub  id=none gesture=0 redirect=0");

    // A click on a link in the frame: a sub-frame navigation with that frame's identity.
    std::string elsewhere = site.url("localhost", "/elsewhere");
    GtkWidget* view = engine_web_view();
    ASSERT_NE(view, nullptr);
    // One click may come before the frame can take input, so it is repeated until the navigation
    // is logged. Extra clicks do no harm because `on_before_browse` cancels "/elsewhere".
    ASSERT_TRUE(pump_until(
        [&] {
            click(view, 30, 30, 1);
            pump_for(100ms);
            return !log().starting("browse " + elsewhere).empty();
        },
        kDeadline))
        << testing::PrintToString(log().all());
    // Unlike the first load of the frame, this one has a document behind it, so URL and identifier
    // are set, and the click counts as a user gesture.
    EXPECT_EQ(log().starting("browse " + elsewhere),
              "browse " + elsewhere + " frame=sub " + frame_url + " id=set gesture=1 redirect=0");
    close_browser();
}

// A sandboxed frame of the page's own origin, and the page again as a sandboxed document of its
// own: both have an opaque origin, whatever their URLs say.
const char kSandboxedCall[] = R"js(
fetch('mirn-ipc://localhost/echo?sandboxed=' + (window.top === window ? 'page' : 'frame'),
  {method: 'POST', body: self.origin}).catch(() => {});
)js";

TEST(EngineSchemes, SandboxedDocumentsCallWithAnOpaqueOrigin) {
    std::map<std::string, std::pair<std::string, std::string>> files;
    files["/call.js"] = {"text/javascript", kSandboxedCall};
    files["/framed"] = {"text/html", "<!doctype html><script src=\"/call.js\"></script>"};
    // Same content as "/framed"; only the policy differs. Here the sandbox comes from the response
    // header, there from the iframe's attribute.
    files["/sandboxed"] = files["/framed"];
    files["/"] = {"text/html",
                  "<!doctype html><iframe sandbox=\"allow-scripts\" src=\"/framed\"></iframe>"};
    // 'self' is the frame's opaque origin: its script is named by its host instead.
    Site site(files, {{"/framed", "script-src http://127.0.0.1:*"},
                      {"/sandboxed", "sandbox allow-scripts"}});
    // One case: the path to open, the word the script puts in its URL, and the frame text the
    // handler should log.
    struct Row {
        std::string page, call, frame;
    };
    for (const Row& row :
         {Row{"/", "frame", "sub " + site.url("127.0.0.1", "/framed")},
          Row{"/sandboxed", "page", "main " + site.url("127.0.0.1", "/sandboxed")}}) {
        open_browser(site.url("127.0.0.1", row.page));
        const std::string line = "ipc POST mirn-ipc://localhost/echo?sandboxed=" + row.call;
        ASSERT_TRUE(wait_for(line)) << testing::PrintToString(log().all());
        // Three different nulls: "origin=null" is the header sent for an opaque origin,
        // "body=null" is the page's own `self.origin`, and "key=<null>" means the header is
        // absent.
        EXPECT_EQ(log().starting(line), line +
                                            " origin=null key=<null> body=null frame=" + row.frame +
                                            " id=set scheme=mirn-ipc browser=yes "
                                            "thread=mirn-engine-io");
        close_browser();
    }
}

// Bodies of the limit and one byte more, by the page's fetch route and by WebKit's loader.
const char kUploadScript[] = R"js(
const limit = 16 * 1024 * 1024;
(async () => {
  for (const n of [limit, limit + 1])
    await fetch('mirn-ipc://localhost/echo?n=' + n, {method: 'POST', body: new Uint8Array(n)});
  console.log('uploaded');
})();
)js";

TEST(EngineSchemes, ABodyOverTheLimitReachesTheHandlerWithoutItsBytes) {
    std::map<std::string, std::pair<std::string, std::string>> files;
    files["/upload.js"] = {"text/javascript", kUploadScript};
    files["/"] = {"text/html", "<!doctype html><script src=\"/upload.js\"></script>"};
    Site site(files);
    // 16 << 20 is 16777216, the same as the script's 16 * 1024 * 1024, so `over` is 16777217.
    const std::string limit = std::to_string(16 << 20), over = std::to_string((16 << 20) + 1);
    open_browser(site.url("127.0.0.1", "/"));
    // The script logs this after both fetches have been answered, so both handler lines are
    // already in the log.
    ASSERT_TRUE(wait_for("console uploaded")) << testing::PrintToString(log().all());
    EXPECT_NE(log().starting("ipc POST mirn-ipc://localhost/echo?n=" + limit), "");
    EXPECT_NE(log().starting("ipc POST mirn-ipc://localhost/echo?n=" + limit + " origin=" +
                             site.url("127.0.0.1", "") + " key=<null> body=<" + limit + " bytes>"),
              "")
        << testing::PrintToString(log().all());
    // One byte over the limit, the request still arrives with its method, URL and origin, but its
    // post data has no elements.
    EXPECT_NE(log().starting("ipc POST mirn-ipc://localhost/echo?n=" + over + " origin=" +
                             site.url("127.0.0.1", "") + " key=<null> body=<excluded, 0>"),
              "")
        << testing::PrintToString(log().all());
    close_browser();

    // The same two sizes from a page on "test-app". `open_browser` has cleared the log, so the
    // "uploaded" line waited for next comes from this page.
    open_browser("test-app://site/upload-page");
    ASSERT_TRUE(wait_for("console uploaded")) << testing::PrintToString(log().all());
    // These requests reach the factory without a frame, hence "frame=none".
    EXPECT_NE(log().starting("app test-app://site/upload?n=" + limit + " frame=none body=<" +
                             limit + " bytes>"),
              "")
        << testing::PrintToString(log().all());
    EXPECT_NE(
        log().starting("app test-app://site/upload?n=" + over + " frame=none body=<excluded, 0>"),
        "")
        << testing::PrintToString(log().all());
    close_browser();
}

TEST(EngineSchemes, SchemePageIsReadInPiecesAfterAContinueFromAnotherThread) {
    open_browser("test-app://site/index.html");
    ASSERT_TRUE(wait_for("console app page ran ")) << testing::PrintToString(log().all());
    EXPECT_EQ(log().starting("console app page ran "),
              "console app page ran test-app://site/index.html");
    // The page is 138 bytes: 27 reads of 5 and a last one of 3, logged as "read app 3" and not
    // counted. `sizeof` adds the terminator, and 139 / 5 is still 27. A page of 5n - 1 bytes would
    // break this sum.
    EXPECT_EQ(log().count("read app 5"), sizeof(kAppPage) / 5);
    close_browser();
}

TEST(EngineSchemes, RequestWaitingForTheProgramIsCancelledWhenItsBrowserCloses) {
    open_browser("test-app://site/slow");
    // The request must be open in the handler before the browser closes, or there would be nothing
    // to cancel.
    ASSERT_TRUE(wait_for("open-deferred slow")) << testing::PrintToString(log().all());
    // Shows that the cancel comes from closing the browser and not from something earlier.
    EXPECT_EQ(log().starting("cancel slow"), "");
    close_browser();
    // The cancel may be logged after "closed", so it gets a wait of its own.
    ASSERT_TRUE(pump_until([] { return !log().starting("cancel slow").empty(); }, kDeadline));
}

}  // namespace
}  // namespace engine_test
