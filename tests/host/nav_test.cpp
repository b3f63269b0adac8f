// The navigation policy: its decision table with and without a server URL, the sub-frame rule,
// and the request handler as the engine calls it, with a fake xdg-open first on PATH that notes
// each URL it is asked to open.
#include "host/cef/nav/nav.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>

#include "cef_objects.h"
#include "host/cef/schemes/schemes.h"
#include "opener/opener.h"
#include "support/fake_opener.h"
#include "support/wait.h"

namespace {

using host::cef::nav::Decision;
using namespace std::chrono_literals;

// Parses `text` into the optional that `decide` takes as its server. A text that does not parse
// records a test failure and gives nullopt, which the policy reads as running without a server.
std::optional<url::Url> server(const char* text) {
    auto parsed = url::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::optional<url::Url>(*parsed) : std::nullopt;
}

TEST(NavDecide, TableWithAndWithoutAServer) {
    // Runs before any URL is parsed here, because the custom-scheme rows below depend on the
    // schemes being known. The null argument means there is no engine registrar to add them to.
    host::cef::ipc::register_schemes(nullptr);
    const auto http_server = server("http://media.test:8096/web/index.html");
    // Left empty on purpose: this is the policy's input when no server URL is set.
    const std::optional<url::Url> bundle;
    struct Row {
        const char* url;
        Decision with_server;
        Decision without;
    };
    // With the server at http port 8096, https on any port of the same host is allowed (8920 and
    // the default), while http on another port (80, 8097) goes to the system browser. The
    // program's own pages turn from Allow to a refusal or an external open once a server is set.
    // Custom schemes are never handed to the system browser, whatever their host.
    const Row rows[] = {
        {"http://media.test:8096/web/#/home", Decision::Allow, Decision::OpenExternally},
        {"http://MEDIA.test:8096/other", Decision::Allow, Decision::OpenExternally},
        {"https://media.test:8920/web/", Decision::Allow, Decision::OpenExternally},
        {"https://media.test/", Decision::Allow, Decision::OpenExternally},
        {"http://media.test/", Decision::OpenExternally, Decision::OpenExternally},
        {"http://media.test:8097/", Decision::OpenExternally, Decision::OpenExternally},
        {"https://elsewhere.test/", Decision::OpenExternally, Decision::OpenExternally},
        {"http://deskapp.localhost/index.html", Decision::OpenExternally, Decision::Allow},
        {"https://deskapp.localhost/", Decision::OpenExternally, Decision::Allow},
        {"deskapp://localhost/index.html", Decision::Refuse, Decision::Allow},
        {"deskapp://other/", Decision::Refuse, Decision::Refuse},
        {"mirn-app://localhost/", Decision::Refuse, Decision::Allow},
        {"mirn-app://localhost", Decision::Refuse, Decision::Allow},
        {"mirn-app://localhost/library/12?x#y", Decision::Refuse, Decision::Allow},
        {"MIRN-APP://localhost/", Decision::Refuse, Decision::Allow},
        {"mirn-app://evil/", Decision::Refuse, Decision::Refuse},
        {"mirn-app:index.html", Decision::Refuse, Decision::Refuse},
        {"mirn-ipc://localhost/desktop_info", Decision::Refuse, Decision::Refuse},
        {"mirn-ipc:", Decision::Refuse, Decision::Refuse},
        {"about:blank", Decision::Refuse, Decision::Refuse},
        {"file:///etc/passwd", Decision::Refuse, Decision::Refuse},
        {"data:text/html,<p>x</p>", Decision::Refuse, Decision::Refuse},
        {"mailto:someone@example.test", Decision::Refuse, Decision::Refuse},
        {"javascript:alert(1)", Decision::Refuse, Decision::Refuse},
        {"", Decision::Refuse, Decision::Refuse},
        {"http://", Decision::Refuse, Decision::Refuse},
        {"no url at all", Decision::Refuse, Decision::Refuse},
    };
    for (const Row& row : rows) {
        // Compares the decisions' texts, so a failure prints names and not enum numbers.
        EXPECT_STREQ(text_of(host::cef::nav::decide(row.url, http_server)),
                     text_of(row.with_server))
            << row.url;
        EXPECT_STREQ(text_of(host::cef::nav::decide(row.url, bundle)), text_of(row.without))
            << row.url;
    }
    // The default port named or left out is the same origin.
    EXPECT_EQ(host::cef::nav::decide("http://media.test/x", server("http://media.test:80/")),
              Decision::Allow);
    // An https server's pages may not move to plain http.
    EXPECT_EQ(host::cef::nav::decide("http://media.test/", server("https://media.test/")),
              Decision::OpenExternally);
}

TEST(NavDecide, SubFramesOpenExternallyOnlyAfterAUserGesture) {
    const auto s = server("https://media.test/");
    using host::cef::nav::decide_in_frame;
    // The inputs of `decide_in_frame` besides the server: whether the main frame navigates and
    // whether a user gesture caused it.
    struct Row {
        const char* url;
        bool main_frame;
        bool gesture;
        Decision decision;
    };
    // The same foreign URL runs three times: only a sub-frame without a gesture turns
    // OpenExternally into Refuse, and the main frame needs no gesture. The last two rows show that
    // the gesture rule touches nothing else: a same-origin frame loads without one, and a gesture
    // does not lift the refusal of about:blank.
    for (Row row : {Row{"https://ads.test/frame", false, false, Decision::Refuse},
                    Row{"https://ads.test/frame", false, true, Decision::OpenExternally},
                    Row{"https://ads.test/frame", true, false, Decision::OpenExternally},
                    Row{"https://media.test/embedded", false, false, Decision::Allow},
                    Row{"about:blank", false, true, Decision::Refuse}}) {
        EXPECT_EQ(decide_in_frame(row.url, s, row.main_frame, row.gesture), row.decision)
            << row.url << " main " << row.main_frame << " gesture " << row.gesture;
    }
}

// Standard error of `fn`, through a file.
template <class F>
std::string stderr_of(F fn) {
    // Pushes out what is already buffered, so that it goes to the real standard error and not into
    // the captured text.
    std::fflush(stderr);
    char path[] = "/tmp/nav-test-stderr-XXXXXX";
    // mkstemp replaces the X's in `path` with a unique name, so the array must be writable and
    // test programs running side by side do not share a file.
    int fd = mkstemp(path);
    // Keeps a second descriptor for the real standard error, since the next dup2 closes descriptor
    // 2.
    int saved = dup(2);
    dup2(fd, 2);
    fn();
    // Standard error goes back in place before the file is read, so later test output is visible
    // again.
    dup2(saved, 2);
    close(saved);
    close(fd);
    // Opened anew by its name, so reading starts at the beginning and not at the offset where the
    // writes ended.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

// Whether the fake xdg-open was asked for `url` within `limit`; the error names the wait.
base::Result<void> opened(const std::string& url, std::chrono::milliseconds limit) {
    auto opener = support::FakeOpener::of_this_process();
    if (!opener) return std::move(opener).take_error();
    // Polls the fake's notes every 20 ms, because the opener runs as a process of its own and may
    // note the URL after the handler has returned. A false result after `limit` therefore means
    // "not seen so far".
    return support::wait_until(
        "the fake xdg-open to be asked for " + url,
        [&] {
            auto seen = opener->opened();
            return std::find(seen.begin(), seen.end(), url) != seen.end();
        },
        limit, 20ms);
}

// Calls the handler the way the engine does before a navigation and gives back its answer: 0 lets
// the navigation go on, 1 cancels it. There is no browser object, and the frame's own URL is
// always the server page.
int browse(cef_request_handler_t* h, const std::string& url, bool main_frame, bool gesture,
           bool redirect = false) {
    cef_objects::Request r;
    r.url = url;
    r.method = "GET";
    return h->on_before_browse(h, nullptr,
                               cef_objects::new_frame({"https://media.test/", main_frame}),
                               cef_objects::new_request(r), gesture, redirect);
}

// One process-wide REMOTE for the handler tests: a server page.
struct Remote : ::testing::Environment {
    void SetUp() override {
        host::cef::ipc::register_schemes(nullptr);
        // The handler takes no server argument, unlike `decide`, so the server has to be set
        // process-wide before a handler test runs.
        host::cef::nav::set_remote(*url::parse("https://media.test/"));
    }
};
// Registered during static initialisation, so `SetUp` runs before the first test. GoogleTest takes
// ownership of the object and deletes it; the variable exists only to make the call happen.
const auto* g_remote = ::testing::AddGlobalTestEnvironment(new Remote);

TEST(NavRequestHandler, CancelsAndLogsWhatItDoesNotFollow) {
    auto opener = support::FakeOpener::of_this_process();
    ASSERT_TRUE(opener) << opener.error();
    cef_request_handler_t* h = host::cef::nav::new_request_handler();
    // The process id makes the URLs unique to this run, so one noted by another test process is
    // not taken for ours.
    const std::string stamp = std::to_string(getpid());

    // An allowed navigation gives 0 and logs nothing.
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(browse(h, "https://media.test/web/", true, false), 0); }),
              "");

    // A link the user followed in a sub-frame: to the system browser. A main-frame redirect to
    // another host right after it would go there too, but the browser started less than a
    // second ago: refused, and logged without its URL.
    const std::string clicked = "https://elsewhere.test/clicked-" + stamp;
    const std::string redirected = "https://login.test/redirected-" + stamp;
    // The order matters: the clicked URL has to start the browser first, so that the redirect
    // falls within the second after it.
    std::string err = stderr_of([&] {
        EXPECT_EQ(browse(h, clicked, false, true), 1);
        EXPECT_EQ(browse(h, redirected, true, false, true), 1);
    });
    // The first line belongs to the clicked link, the other two to the redirect. The attempt to
    // open comes before the handler's own line, which is why the opener's refusal stands ahead of
    // the second "refused a navigation".
    EXPECT_EQ(err, std::string("mirn: cef refused a navigation (OpenExternally)\n"
                               "mirn: refused to start the system browser: ") +
                       commands::OPEN_TOO_SOON +
                       "\nmirn: cef refused a navigation (OpenExternally)\n");
    auto asked = opened(clicked, 10s);
    EXPECT_TRUE(asked) << asked.error();
    // That nothing was opened can only be shown by waiting, so this uses up its whole 300 ms. It
    // comes after the clicked URL was seen, when the fake is known to work.
    EXPECT_FALSE(opened(redirected, 300ms));

    // An iframe of another site loading by itself: cancelled, nothing opened.
    const std::string frame_url = "https://ads.test/frame-" + stamp;
    // The policy would send this URL to the system browser from the main frame; the missing
    // gesture in a sub-frame makes it a plain refusal.
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(browse(h, frame_url, false, false), 1); }),
              "mirn: cef refused a navigation (Refuse)\n");
    // Neither the main frame nor a gesture helps a URL that the policy refuses outright.
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(browse(h, "about:blank", true, true), 1); }),
              "mirn: cef refused a navigation (Refuse)\n");

    // No request at all, and a script-opened target without a URL.
    EXPECT_EQ(h->on_before_browse(h, nullptr, nullptr, nullptr, 0, 0), 1);
    // The null URL is treated like one the policy refuses: cancelled and logged, without a crash
    // on the null pointer.
    EXPECT_EQ(stderr_of([&] {
                  EXPECT_EQ(h->on_open_urlfrom_tab(h, nullptr, nullptr, nullptr, 0, 1), 1);
              }),
              "mirn: cef refused a navigation (Refuse)\n");
    EXPECT_FALSE(opened(frame_url, 300ms));

    // What the handler answers besides navigations.
    EXPECT_EQ(h->get_resource_request_handler(h, nullptr, nullptr, nullptr), nullptr);
    // Answering 0 cancels the authentication request, so the callback is not needed later.
    EXPECT_EQ(
        h->get_auth_credentials(h, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr), 0);
    // Answering 0 rejects the certificate, so the load fails instead of going on.
    EXPECT_EQ(h->on_certificate_error(h, nullptr, 0, nullptr, nullptr, nullptr), 0);
    // The log line must carry both the status by name and the raw error code, and the null browser
    // must not matter.
    EXPECT_EQ(stderr_of([&] {
                  h->on_render_process_terminated(h, nullptr, TS_PROCESS_CRASHED, 139, nullptr);
              }),
              "mirn: cef render process terminated: TS_PROCESS_CRASHED, error code 139\n");
    // Gives back the reference that `new_request_handler` returned.
    host::cef::abi::release(h);
}

}  // namespace

namespace {

// The times are handed to `take`, so the test covers more than three minutes without waiting.
TEST(ReloadBudget, ThreeReloadsInAnyMinute) {
    using namespace std::chrono_literals;
    // An hour past the clock's epoch, so that looking back a minute from `t0` still gives a
    // positive time.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    struct Step {
        std::chrono::milliseconds at;
        bool reload;
    };
    // The fourth within a minute waits until the first is a minute old.
    const Step steps[] = {{0ms, true}, {10s, true},  {20s, true}, {30s, false}, {59'999ms, false},
                          {60s, true}, {65s, false}, {70s, true}, {200s, true}};
    // One budget serves all steps, since each answer depends on the reloads granted before it.
    host::cef::nav::ReloadBudget budget;
    for (const Step& step : steps)
        EXPECT_EQ(budget.take(t0 + step.at), step.reload) << step.at.count() << " ms";
}

}  // namespace
