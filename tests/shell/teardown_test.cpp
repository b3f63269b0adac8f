// The quit-time stream-session teardown against a loopback server: what is taken out of the
// state and when, which calls go in which order with which headers, and that a server that never
// answers or a refused port still lets the teardown end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/session.h"
#include "events/events.h"
#include "lib/shutdown.h"
#include "state/desktop_state.h"
#include "support/http_server.h"
#include "support/task.h"

namespace {

using namespace std::chrono_literals;
using commands::ActiveRelease;
using shell::QuitFlush;
using support::Answer;
using support::HttpServer;

// Far above the two 2 s time-outs of a teardown.
constexpr auto kBound = 30s;

// The update and discovery services stay null, as these tests touch only the two session slots and
// the quitting flag.
std::unique_ptr<DesktopState> make_state() {
    return std::make_unique<DesktopState>(std::make_shared<events::EventPump>(), nullptr, nullptr);
}

// The teardown as a task that owns what it sends.
asio::awaitable<void> teardown(QuitFlush flush) {
    co_await std::move(flush).send();
}

TEST(QuitFlush, TheFirstCallTakesWhatIsRegisteredAndNoLaterOneTakesAnything) {
    auto empty = make_state();
    EXPECT_FALSE(shell::quit_flush(*empty));
    // The flag is set even when there was nothing to take, so the first call counts as the quit
    // either way.
    EXPECT_TRUE(empty->quitting);
    // Registered after the first quit: never taken.
    *empty->active_stop.lock() = "https://media.test/stop";
    EXPECT_FALSE(shell::quit_flush(*empty));
    EXPECT_EQ(*empty->active_stop.lock(), "https://media.test/stop");

    auto both = make_state();
    *both->active_stop.lock() = "https://media.test/stop";
    *both->active_release.lock() = ActiveRelease{"https://media.test/r", {{"X-A", "b"}}};
    auto flush = shell::quit_flush(*both);
    ASSERT_TRUE(flush);
    EXPECT_EQ(flush->stop, "https://media.test/stop");
    ASSERT_TRUE(flush->release);
    EXPECT_EQ(flush->release->url, "https://media.test/r");
    EXPECT_EQ(flush->release->headers, (std::map<std::string, std::string>{{"X-A", "b"}}));
    // Taking moves the values out and leaves both slots empty, so the same session is not ended
    // twice.
    EXPECT_FALSE(*both->active_stop.lock());
    EXPECT_FALSE(*both->active_release.lock());
    EXPECT_FALSE(shell::quit_flush(*both));
}

struct Case {
    const char* name;
    bool stop;
    bool release;
    std::vector<std::string> calls;  // method and target, in order
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class TeardownCalls : public ::testing::TestWithParam<Case> {};

// The flush is built by hand here, without a state, and the recorded requests are compared once
// the task has ended. The DELETE is answered with 500 and a body on purpose: a failed status must
// not upset the teardown.
TEST_P(TeardownCalls, SendsWhatWasRegisteredOneCallAfterTheOther) {
    HttpServer server;
    server.route("POST", "/stop?s=1", {.status = 204});
    server.route("DELETE", "/release/7", {.status = 500, .body = "ignored"});
    QuitFlush flush;
    if (GetParam().stop) flush.stop = server.url("/stop?s=1");
    if (GetParam().release) {
        flush.release = ActiveRelease{server.url("/release/7"),
                                      {{"Authorization", "Bearer t0k3n"}, {"X-Session", "abc"}}};
    }
    support::on_runtime(teardown(std::move(flush)), kBound);

    const auto requests = server.requests();
    std::vector<std::string> calls;
    for (const auto& request : requests) calls.push_back(request.method + " " + request.target);
    EXPECT_EQ(calls, GetParam().calls);
    for (const auto& request : requests) {
        EXPECT_EQ(request.body, "") << request.method;
        if (request.method == "POST") {
            // The registered headers belong to the release call alone; the stop call carries no
            // credentials and, having no body, no content type.
            EXPECT_FALSE(request.header("Authorization"));
            EXPECT_FALSE(request.header("Content-Type"));
        } else {
            EXPECT_EQ(request.header("Authorization"), "Bearer t0k3n");
            EXPECT_EQ(request.header("X-Session"), "abc");
        }
    }
}

// The generator appends the case name to the test name, as in "/StopOnly", so names must be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    , TeardownCalls,
    ::testing::Values(Case{"StopOnly", true, false, {"POST /stop?s=1"}},
                      Case{"ReleaseOnly", false, true, {"DELETE /release/7"}},
                      Case{"Both", true, true, {"POST /stop?s=1", "DELETE /release/7"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Teardown, TheDeleteWaitsForThePostsAnswer) {
    HttpServer server;
    auto gate = std::make_shared<support::Gate>();
    // The gate holds the answer back after the request has arrived, which gives the test a moment
    // in which the POST is known to be sent but unanswered.
    server.route("POST", "/stop", {.status = 200, .hold = gate});
    server.route("DELETE", "/release", {.status = 200});
    // Started in the background rather than with on_runtime, because this thread has to open the
    // gate while the teardown is still waiting.
    auto sent =
        support::start(teardown({server.url("/stop"), ActiveRelease{server.url("/release"), {}}}));
    ASSERT_TRUE(server.wait_for_requests(1));
    EXPECT_EQ(server.requests().size(), 1u) << "the DELETE went while the POST was unanswered";
    gate->open();
    ASSERT_TRUE(server.wait_for_requests(2));
    EXPECT_EQ(server.requests()[1].method, "DELETE");
    // Waits for the task to end while the server is still alive.
    sent.get(kBound);
}

TEST(Teardown, AServerThatNeverAnswersIsLeftBehind) {
    HttpServer server;
    auto never = std::make_shared<support::Gate>();
    server.route("POST", "/stop", {.hold = never});
    server.route("DELETE", "/release", {.hold = never});
    // Two requests show that giving up on the POST does not cancel the DELETE. With 2 s for each
    // call the teardown takes about 4 s, well inside kBound.
    support::on_runtime(teardown({server.url("/stop"), ActiveRelease{server.url("/release"), {}}}),
                        kBound);
    // Both were asked, each abandoned after its time-out.
    EXPECT_EQ(server.requests().size(), 2u);
}

// A port of 127.0.0.1 bound but not listening, so connections to it are refused, for as long as
// it lives.
class RefusedPort {
  public:
    RefusedPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        // The port stays 0 from the initialiser, so the kernel picks a free one and getsockname
        // reads back which.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The order matters: bind needs a valid descriptor, and getsockname reports a port only
        // once bind has assigned it.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no loopback port to refuse on");
        }
        port_ = ntohs(address.sin_port);
    }
    // One object owns the descriptor; a copy would close it a second time.
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;
    ~RefusedPort() { close(fd_); }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// With no server to question, the check is that the task ends within kBound although both
// connections are refused.
TEST(Teardown, ARefusedPortEndsTheCallsAtOnce) {
    RefusedPort refused;
    support::on_runtime(
        teardown({refused.url("/stop"), ActiveRelease{refused.url("/release"), {{"X-A", "b"}}}}),
        kBound);
}

TEST(Teardown, HeadersThatWouldBreakTheReleaseRequestStayBehind) {
    // Two of the fourteen entries survive. Three values hold a CR, LF or NUL, four names are empty
    // or contain a blank, colon or line break, and five names belong to the HTTP client or to
    // message framing, matched without regard to case. The NUL value is built with an explicit
    // length of 3, since a plain literal would end after "a".
    const std::map<std::string, std::string> registered = {
        {"X-Token", "kept"},
        {"X-Empty", ""},
        {"X-Split", "a\r\nX-Injected: 1"},
        {"X-Feed", "a\nX-Injected: 2"},
        {"X-Nul", std::string("a\0b", 3)},
        {"Bad Name", "x"},
        {"X-Colon:", "x"},
        {"X-Line\r\nX-Injected", "3"},
        {"", "empty name"},
        {"Host", "evil.example"},
        {"content-length", "5"},
        {"Transfer-Encoding", "chunked"},
        {"CONNECTION", "close"},
        {"Expect", "100-continue"},
    };
    // An empty value is valid and must be kept.
    EXPECT_EQ(commands::release_headers(registered),
              (http::Headers{{"X-Empty", ""}, {"X-Token", "kept"}}));

    // The second half sends the same map through a real teardown, which shows that the filter is
    // applied on that path too.
    HttpServer server;
    server.route("DELETE", "/release", {.status = 200});
    QuitFlush flush;
    flush.release = ActiveRelease{server.url("/release"), registered};
    support::on_runtime(teardown(std::move(flush)), kBound);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("X-Token"), "kept");
    // The host comes from the URL, not from the registered "evil.example".
    EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    for (const char* absent :
         {"X-Injected", "X-Split", "X-Feed", "X-Nul", "Transfer-Encoding", "Expect", "Bad Name"}) {
        EXPECT_FALSE(requests[0].header(absent)) << absent;
    }
}

}  // namespace
