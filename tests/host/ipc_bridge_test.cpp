// The "mirn-ipc" scheme handler driven as the engine drives it, through the real framework
// message entry of a headless app: every check of a page call with its status, the CORS headers,
// the hand-off and its answers (unknown commands and panicking commands included), and the
// documents that get the invoke key.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "cef_objects.h"
#include "framework/names.h"
#include "framework/testing/testing.h"
#include "host/cef/ipc/ipc.h"
#include "host/cef/ipc_config/config.h"
#include "host/cef/schemes/schemes.h"
#include "runtime/runtime.h"
#include "support/wait.h"

namespace {

using cef_objects::Exchange;
using cef_objects::Request;

// The configured page origin, with a port that is not the https default. The capability, the
// install, the Origin header and the page frame all take it from here, but the table rows spell
// out their near misses (port 9443, MEDIA in capitals, plain http) by hand, so a change here must
// be carried into them.
constexpr char kOrigin[] = "https://media.test:8443";
const std::string kKeyHeader = framework::INVOKE_KEY_HEADER;

// Takes the invoke by value, so the coroutine owns it and the panic destroys it with no answer
// given. The co_return is not reached, but it is what makes this a coroutine: without it the panic
// would fire in the call itself, inside handle, and not in the spawned task.
asio::awaitable<void> panicking_task(framework::Invoke invoke) {
    (void)invoke;
    base::panic("the test task broke");
    co_return;
}

// The page commands of this test's app.
bool handle(framework::Invoke& invoke) {
    // A reference into the invoke, so it must not be read once the invoke has been moved away; the
    // branch that moves it returns at once.
    const std::string& cmd = invoke.message.command;
    if (cmd == "echo") {
        // The payload is either parsed JSON or raw text, and the answer keeps the kind: JSON goes
        // back as application/json, anything else as application/octet-stream.
        if (auto* value = std::get_if<json::Value>(&invoke.message.payload)) {
            invoke.resolver.resolve(*value);
        } else {
            invoke.resolver.resolve_raw(std::get<std::string>(invoke.message.payload));
        }
        return true;
    }
    if (cmd == "fail") {
        invoke.resolver.reject("boom");
        return true;
    }
    // Leaves handle by the panic, before any answer and before a return value; the caller is still
    // expected to get "the command ended without an answer".
    if (cmd == "inline_panic") base::panic("the test command broke");
    if (cmd == "task_panic") {
        // Returning true claims the command although its answer is still open. The task now holds
        // the invoke, so its end without an answer has to be noticed there and not in this
        // function.
        runtime::spawn(panicking_task(std::move(invoke)));
        return true;
    }
    return false;  // "unknown": the framework's own answer
}

// Builds a new context on each call, so the second-install test can make an app of its own. The
// commands are granted to the window "main" for the remote origin alone, as local is off.
framework::Context context() {
    framework::Capability cap;
    cap.identifier = "main";
    cap.windows = {"main"};
    cap.local = false;
    cap.remote_urls = {kOrigin};
    // "unknown" is permitted on purpose: it has to pass the permission check and reach handle to
    // earn "not found". A command left out of this list, such as window_close, stops earlier with
    // "is not allowed".
    for (const char* c : {"echo", "fail", "unknown", "inline_panic", "task_panic"})
        cap.permissions.push_back(framework::allow_permission(c));
    framework::Config config;
    config.capabilities = {cap};
    // Has no connect-src, so the stored policy must gain one; the second-install test checks the
    // amended text.
    config.csp = "default-src 'self'";
    return framework::Context(std::move(config), framework::Assets());
}

// Installs the bridge once, before the first test, and keeps the app and the window alive for all
// of them. The window is declared after the app it was made from, so it is destroyed first.
struct Installed : ::testing::Environment {
    void SetUp() override {
        host::cef::ipc::register_schemes(nullptr);
        app.emplace(framework::testing::headless_app(context(), &handle));
        window.emplace(framework::testing::headless_window(*app, "main"));
        // Without a running engine the registration is refused; what install stored stays.
        auto first = host::cef::ipc::install(*app, *window, kOrigin, "/* bridge */");
        // The error is the expected outcome here. Should install succeed, the fatal assertion ends
        // SetUp before error() is read from a result that has none.
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error(), "could not register the mirn-ipc handler");
    }
    std::optional<framework::AppHandle> app;
    std::optional<framework::Window> window;
};
// Set in main before the tests run. key() and call() go through it and through the app that SetUp
// creates, so neither may be used in a namespace-scope initializer.
Installed* g_installed = nullptr;

const std::string& key() {
    return g_installed->app->context().invoke_key();
}

// A page call as the bridge's script sends it, from a frame of the configured origin.
Request call(std::string command, std::string body = "{}") {
    Request r;
    r.url = "mirn-ipc://localhost/" + command;
    r.method = "POST";
    r.headers = {{"Origin", kOrigin}, {"Content-Type", "application/json"}, {kKeyHeader, key()}};
    r.body = std::vector<std::string>{std::move(body)};
    return r;
}

const cef_objects::Frame kPageFrame{std::string(kOrigin) + "/web/index.html", true};

// Performs one exchange with a factory of its own. Passing nullopt as the frame means a call
// without a frame, while leaving it out means the page's frame. The small default chunk makes
// longer answers arrive over several reads.
Exchange run(std::optional<Request> request, std::optional<cef_objects::Frame> frame = kPageFrame,
             int chunk = 7) {
    auto* factory = host::cef::ipc::new_ipc_scheme_factory();
    Exchange e = cef_objects::exchange(factory, std::move(request), std::move(frame), chunk);
    // The exchange leaves the caller's reference in place, so it is given back here, after the
    // last use.
    host::cef::abi::release(factory);
    return e;
}

void expect_common_headers(const Exchange& e, const std::string& context) {
    EXPECT_EQ(e.headers.at("Access-Control-Allow-Origin"), kOrigin) << context;
    EXPECT_EQ(e.headers.at("Vary"), "Origin") << context;
    EXPECT_EQ(e.headers.at("Access-Control-Expose-Headers"), framework::RESPONSE_STATUS_HEADER)
        << context;
    // The header repeats the status as a word: 200 and 204 give "ok", 403 and 503 give "error".
    EXPECT_EQ(e.headers.at(framework::RESPONSE_STATUS_HEADER),
              e.status >= 200 && e.status < 300 ? "ok" : "error")
        << context;
    EXPECT_EQ(e.headers.at("Cache-Control"), "no-store") << context;
    EXPECT_EQ(e.length, static_cast<int64_t>(e.body.size())) << context;
}

// Each row spoils one part of a valid call and expects the status and text of the check that
// catches it. None may be deferred: a refusal is settled before the call is handed on.
TEST(IpcBridge, RefusesEveryBadRequestWithItsOwnStatus) {
    struct Row {
        std::string name;
        std::optional<Request> request;
        std::optional<cef_objects::Frame> frame;
        int status;
        std::string body;
    };
    // Edits its own copy and returns it, so a row can be written as one expression.
    auto with = [](Request r, auto edit) {
        edit(r);
        return r;
    };
    std::vector<Row> rows = {
        {"no request", std::nullopt, kPageFrame, 500, "no request"},
        {"GET", with(call("echo"), [](Request& r) { r.method = "GET"; }), kPageFrame, 405,
         "only POST and OPTIONS"},
        {"no Origin", with(call("echo"), [](Request& r) { r.headers.erase("Origin"); }), kPageFrame,
         403, "missing Origin"},
        {"empty Origin", with(call("echo"), [](Request& r) { r.headers["Origin"] = ""; }),
         kPageFrame, 403, "missing Origin"},
        {"Origin in other case",
         with(call("echo"), [](Request& r) { r.headers["Origin"] = "https://MEDIA.test:8443"; }),
         kPageFrame, 403, "origin not allowed"},
        {"Origin of another site",
         with(call("echo"), [](Request& r) { r.headers["Origin"] = "https://evil.test"; }),
         kPageFrame, 403, "origin not allowed"},
        // A sandboxed document of the page's own URL: its origin is opaque.
        {"opaque Origin", with(call("echo"), [](Request& r) { r.headers["Origin"] = "null"; }),
         kPageFrame, 403, "origin not allowed"},
        {"frame on another port", call("echo"),
         cef_objects::Frame{"https://media.test:9443/", true}, 403, "frame origin not allowed"},
        {"frame of another site", call("echo"), cef_objects::Frame{"https://evil.test/", false},
         403, "frame origin not allowed"},
        {"frame over http", call("echo"), cef_objects::Frame{"http://media.test:8443/", true}, 403,
         "frame origin not allowed"},
        {"frame URL unparsable", call("echo"), cef_objects::Frame{"about blank", true}, 403,
         "frame origin not allowed"},
        {"sandboxed about:blank frame", call("echo"), cef_objects::Frame{"about:blank", false}, 403,
         "frame origin not allowed"},
        {"no key", with(call("echo"), [](Request& r) { r.headers.erase(kKeyHeader); }), kPageFrame,
         400, "missing " + kKeyHeader},
        {"empty key", with(call("echo"), [](Request& r) { r.headers[kKeyHeader] = ""; }),
         kPageFrame, 400, "missing " + kKeyHeader},
        {"wrong key",
         with(call("echo"), [](Request& r) { r.headers[kKeyHeader] = std::string(64, '0'); }),
         kPageFrame, 403, "invalid invoke key"},
        {"key with one more byte",
         with(call("echo"), [](Request& r) { r.headers[kKeyHeader] += "0"; }), kPageFrame, 403,
         "invalid invoke key"},
        {"request URL unparsable", with(call("echo"), [](Request& r) { r.url = "no url"; }),
         kPageFrame, 400, "bad request URL"},
        {"no request URL", with(call("echo"), [](Request& r) { r.url.reset(); }), kPageFrame, 400,
         "bad request URL"},
        {"single slash", with(call(""), [](Request&) {}), kPageFrame, 400, "no command"},
        {"query only", with(call(""), [](Request& r) { r.url = "mirn-ipc://localhost/?cmd=echo"; }),
         kPageFrame, 400, "no command"},
        {"body one byte over the limit",
         call("echo", std::string(host::cef::ipc::MAX_REQUEST_BODY + 1, ' ')), kPageFrame, 413,
         "the request body is larger than 16 MiB"},
        {"body over the limit in two elements",
         with(call("echo"),
              [](Request& r) {
                  // The parts are 8 MiB and 8 MiB plus one byte. Neither exceeds the limit alone,
                  // but the sum does by one byte, so the check must add up the elements. This
                  // relies on the limit being even.
                  const std::size_t half = host::cef::ipc::MAX_REQUEST_BODY / 2;
                  r.body =
                      std::vector<std::string>{std::string(half, ' '), std::string(half + 1, ' ')};
              }),
         kPageFrame, 413, "the request body is larger than 16 MiB"},
        {"body the engine left out", with(call("echo"), [](Request& r) { r.excluded = true; }),
         kPageFrame, 413, "the request body is larger than 16 MiB"},
    };
    for (auto& row : rows) {
        Exchange e = run(std::move(row.request), row.frame);
        EXPECT_FALSE(e.deferred) << row.name;
        EXPECT_EQ(e.status, row.status) << row.name;
        EXPECT_EQ(e.mime, "text/plain") << row.name;
        EXPECT_EQ(e.body, row.body) << row.name;
        // The method list belongs to the preflight answer and must not leak into a refusal.
        EXPECT_FALSE(e.headers.count("Access-Control-Allow-Methods")) << row.name;
        expect_common_headers(e, row.name);
    }
}

TEST(IpcBridge, AnswersThePreflightAtOnceWithItsHeaders) {
    // Both spellings must match, as the method is compared without regard to case.
    for (const char* method : {"OPTIONS", "options"}) {
        Request r;
        r.url = "mirn-ipc://localhost/echo";
        r.method = method;
        // A preflight carries neither key nor body, and its Origin is not checked.
        r.headers = {{"Origin", "https://anything.test"}};
        Exchange e = run(r, std::nullopt);
        EXPECT_FALSE(e.deferred);
        EXPECT_EQ(e.status, 204);
        EXPECT_EQ(e.mime, "text/plain");
        EXPECT_EQ(e.body, "");
        EXPECT_EQ(e.reads, 0);
        expect_common_headers(e, method);
        EXPECT_EQ(e.headers.at("Access-Control-Allow-Methods"), "POST, OPTIONS");
        // The browser sends the real POST only if the preflight allows its headers by name: the
        // JSON content type and the key header.
        EXPECT_EQ(e.headers.at("Access-Control-Allow-Headers"), "Content-Type, " + kKeyHeader);
        EXPECT_EQ(e.headers.at("Access-Control-Max-Age"), "600");
    }
}

// These calls pass the checks and are answered by the framework or by handle. Deferred must be
// true, because the status is not known until the command has ended.
TEST(IpcBridge, HandsCallsToTheMessageEntryAndSendsBackTheirAnswers) {
    struct Row {
        std::string name;
        Request request;
        std::optional<cef_objects::Frame> frame;
        int status;
        std::string mime;
        std::string body;
    };
    auto with = [](Request r, auto edit) {
        edit(r);
        return r;
    };
    // The MIME type expected for rejected calls. Their messages are sent as JSON strings, so boom
    // arrives with its quotes.
    const std::string error_header = "application/json";
    std::vector<Row> rows = {
        {"JSON arguments", call("echo", R"({"a":[1,2.5,"x"]})"), kPageFrame, 200,
         "application/json", R"({"a":[1,2.5,"x"]})"},
        {"no body: an empty object", with(call("echo"), [](Request& r) { r.body.reset(); }),
         kPageFrame, 200, "application/json", "{}"},
        {"empty body: an empty object", call("echo", ""), kPageFrame, 200, "application/json",
         "{}"},
        {"body in several elements",
         with(call("echo"),
              [](Request& r) {
                  // The pieces join to {"a":true}. The first is no valid JSON by itself and the
                  // second is empty, so the body has to be joined before it is parsed.
                  r.body = std::vector<std::string>{R"({"a")", "", R"(:true})"};
              }),
         kPageFrame, 200, "application/json", R"({"a":true})"},
        {"a body that is not JSON goes on as bytes", call("echo", "not json"), kPageFrame, 200,
         "application/octet-stream", "not json"},
        {"lower-case method", with(call("echo"), [](Request& r) { r.method = "post"; }), kPageFrame,
         200, "application/json", "{}"},
        {"two leading slashes and a query",
         with(call("echo"), [](Request& r) { r.url = "mirn-ipc://localhost//echo?x=1#f"; }),
         kPageFrame, 200, "application/json", "{}"},
        {"percent-encoded name",
         with(call("echo"), [](Request& r) { r.url = "mirn-ipc://localhost/%65%63ho"; }),
         kPageFrame, 200, "application/json", "{}"},
        {"no frame: the frame check is skipped", call("echo"), std::nullopt, 200,
         "application/json", "{}"},
        {"frame with an empty URL: skipped too", call("echo"), cef_objects::Frame{"", true}, 200,
         "application/json", "{}"},
        {"a command's error", call("fail"), kPageFrame, 400, error_header, R"("boom")"},
        {"an unknown command", call("unknown"), kPageFrame, 400, error_header,
         R"("command unknown not found")"},
        {"a command outside the permissions", call("window_close"), kPageFrame, 400, error_header,
         R"("command window_close is not allowed")"},
        {"a command that panics", call("inline_panic"), kPageFrame, 400, error_header,
         R"("the command ended without an answer")"},
        {"a task that panics", call("task_panic"), kPageFrame, 400, error_header,
         R"("the command ended without an answer")"},
    };
    for (auto& row : rows) {
        // Reads 3 bytes at a time. The expected count rounds up: "{}" takes (2 + 2) / 3 = 1 read,
        // and the 10 bytes of {"a":true} take 12 / 3 = 4.
        Exchange e = run(std::move(row.request), row.frame, 3);
        EXPECT_TRUE(e.deferred) << row.name;
        EXPECT_EQ(e.status, row.status) << row.name;
        EXPECT_EQ(e.mime, row.mime) << row.name;
        EXPECT_EQ(e.body, row.body) << row.name;
        // Read in pieces of 3 bytes.
        EXPECT_EQ(e.reads, static_cast<int>((e.body.size() + 2) / 3)) << row.name;
        expect_common_headers(e, row.name);
    }
}

// The limit is inclusive; one byte more is refused in the table of bad requests.
TEST(IpcBridge, ABodyOfExactlyTheLimitReachesTheCommand) {
    std::string body(host::cef::ipc::MAX_REQUEST_BODY, ' ');
    // The quotes replace the first and last space and turn the body into one long JSON string,
    // which echo returns at the same length.
    body.front() = '"';
    body.back() = '"';
    // Pieces of 1 MiB need 16 reads; the default of 7 bytes would need over two million.
    Exchange e = run(call("echo", body), kPageFrame, 1 << 20);
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.body.size(), body.size());
}

TEST(IpcBridge, ManyCallsInFlightEachGetTheirOwnAnswer) {
    // Sized before the threads start, so no element moves while they run, and each thread writes
    // to its own slot only.
    std::vector<Exchange> results(16);
    std::vector<support::Pending<void>> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // The index is captured by value, since the loop goes on changing it while the threads
        // run.
        threads.push_back(support::on_thread([i, &results] {
            results[i] = run(call("echo", "{\"n\":" + std::to_string(i) + "}"));
        }));
    }
    // Waits for each thread before any result is read.
    for (auto& t : threads) t.get();
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].status, 200);
        EXPECT_EQ(results[i].body, "{\"n\":" + std::to_string(i) + "}");
    }
}

// The install in SetUp stored its configuration although the registration failed, and that alone
// makes this one count as the second. The origin, key and scripts must still be those of the
// first.
TEST(IpcBridge, ASecondInstallFailsAndKeepsTheFirstConfiguration) {
    auto other = framework::testing::headless_app(context(), &handle);
    auto second = host::cef::ipc::install(other, framework::testing::headless_window(other, "main"),
                                          "https://second.test", "/* second bridge */");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "the CEF IPC bridge was installed twice");
    const auto* config = host::cef::ipc::config();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->origin, kOrigin);
    EXPECT_EQ(config->invoke_key, key());
    // The configured policy plus the connect-src that install appended to let the page reach the
    // bridge.
    EXPECT_EQ(config->csp, "default-src 'self'; connect-src 'self' mirn-ipc:");
    EXPECT_EQ(*host::cef::ipc::document_start(),
              host::cef::ipc::internals_script(key(), kOrigin) + "\n/* bridge */");
}

TEST(IpcBridge, OnlyDocumentsOfThePageOriginGetTheInvokeKey) {
    const std::string* full = host::cef::ipc::document_start();
    ASSERT_NE(full, nullptr);
    EXPECT_NE(full->find(key()), std::string::npos);
    struct Row {
        const char* url;
        bool keyed;
    };
    // The host in capitals counts as the same origin, since URLs are compared here, while an
    // Origin header in capitals is refused. A URL without a port means 443 and so misses 8443.
    for (Row row : {Row{"https://media.test:8443/web/", true}, Row{"https://media.test:8443", true},
                    Row{"https://MEDIA.test:8443/x?y#z", true}, Row{"https://media.test/", false},
                    Row{"http://media.test:8443/", false}, Row{"https://evil.test:8443/", false},
                    Row{"about:blank", false}, Row{"", false}, Row{"data:text/html,x", false}}) {
        const std::string* script = host::cef::ipc::document_start_for(row.url);
        ASSERT_NE(script, nullptr) << row.url;
        if (row.keyed) {
            // Compares pointers: a page of the origin gets the very string that document_start
            // returns. Others get the bridge script alone, without the key.
            EXPECT_EQ(script, full) << row.url;
        } else {
            EXPECT_EQ(*script, "/* bridge */") << row.url;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Has to be in place before RUN_ALL_TESTS, which runs SetUp and then the tests that read the
    // pointer.
    g_installed = new Installed;
    ::testing::AddGlobalTestEnvironment(g_installed);  // owned by gtest
    return RUN_ALL_TESTS();
}
