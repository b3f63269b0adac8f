// The page coming back in the real program: a load that failed shows the engine's error page,
// readable over the video layer, whose Reload button loads the page once the server is up; a
// server's own error page is readable too; a page whose web process was killed is loaded again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "startup/page_server.h"
#include "startup/program.h"

namespace {

namespace fs = std::filesystem;
using startup::kDeadline;
using startup::PageServer;
using startup::Program;

constexpr char kPage[] = R"HTML(<!doctype html><html><head><style>
html,body{margin:0;background:#204060}</style></head><body><script>
fetch('/report', {method: 'POST', body: JSON.stringify({kind: 'ready'})});
</script></body></html>)HTML";

// What a reader needs: an opaque light background (the video layer under a page without one is
// black) with dark text on it.
bool readable(const support::x11::Image& image) {
    auto light = [](support::x11::Rgb c) { return c.r >= 235 && c.g >= 235 && c.b >= 235; };
    auto dark = [](support::x11::Rgb c) { return c.r + c.g + c.b < 300; };
    if (image.width < 100 || image.height < 100 || !light(image.at(5, 5))) return false;
    for (int y = 0; y < image.height / 2; ++y)
        for (int x = 0; x < image.width / 2; ++x)
            if (dark(image.at(x, y))) return true;
    return false;
}

void wait_readable(Program& p) {
    std::string seen = "no capture";
    bool ok = startup::poll_until(
        [&] {
            auto image = p.x->capture(p.window);
            if (!image) return false;
            seen = support::x11::describe(image->at(5, 5)) + " in the corner";
            return readable(*image);
        },
        kDeadline);
    ASSERT_TRUE(ok) << "the window shows nothing readable (" << seen << ")\n" << p.child->err();
}

std::size_t ready_reports(PageServer& server) {
    auto all = server.wait_for_reports([](const auto&) { return true; }, kDeadline);
    return all ? all->size() : 0;
}

// A loopback port nothing listens on right now; 0 when none could be had.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

TEST(PageRecovery, AFailedLoadShowsAReadableErrorPageAndAKilledPageComesBack) {
    SKIP_WITHOUT_DISPLAY();
    const int port = free_port();
    ASSERT_NE(port, 0);
    // Nothing listens there: the load is refused.
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    Program p;
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(p, {{"--url", url}, startup::posture_env()}));
    ASSERT_TRUE(p.child->wait_for_err_line("mirn: cef LOAD ERROR -102 ", kDeadline))
        << p.child->err();
    ASSERT_NO_FATAL_FAILURE(wait_readable(p));

    // The server comes up; Return presses the page's Reload button, which has the focus.
    PageServer server({{"/", kPage}}, {.port = port});
    ASSERT_EQ(server.port(), port) << "the port was taken meanwhile";
    auto focused = p.x->focus(p.window);
    ASSERT_TRUE(focused) << focused.error();
    for (bool pressed : {true, false}) {
        auto sent = p.x->key("Return", pressed);
        ASSERT_TRUE(sent) << sent.error();
    }
    ASSERT_TRUE(server.wait_for_report([](const json::Value&) { return true; }, kDeadline))
        << "reload did not load the page\n"
        << p.child->err();

    // The page's web process dies: the page is loaded again in a new one.
    std::vector<pid_t> processes = startup::page_processes(p.child->pid());
    ASSERT_EQ(processes.size(), 1u) << p.child->err();
    ASSERT_EQ(kill(processes[0], SIGKILL), 0);
    ASSERT_TRUE(p.child->wait_for_err_line("mirn: cef reloading the page in a new render process",
                                           kDeadline))
        << p.child->err();
    EXPECT_TRUE(startup::poll_until([&] { return ready_reports(server) >= 2; }, kDeadline))
        << "the page did not come back\n"
        << p.child->err();
    ASSERT_NO_FATAL_FAILURE(startup::close_by_delete(p));
}

TEST(PageRecovery, AServersErrorPagesAreReadable) {
    SKIP_WITHOUT_DISPLAY();
    PageServer server(
        {{"/empty", "", {}, "text/html", 500},
         {"/text", "Internal Server Error: the database is down", {}, "text/plain", 500}});
    for (const char* path : {"/empty", "/text"}) {
        SCOPED_TRACE(path);
        Program p;
        ASSERT_NO_FATAL_FAILURE(
            startup::start_shown(p, {{"--url", server.origin() + path}, startup::posture_env()}));
        ASSERT_TRUE(p.child->wait_for_err_line("mirn: cef load end, http 500", kDeadline))
            << p.child->err();
        ASSERT_NO_FATAL_FAILURE(wait_readable(p));
        ASSERT_NO_FATAL_FAILURE(startup::close_by_delete(p));
    }
}

}  // namespace
