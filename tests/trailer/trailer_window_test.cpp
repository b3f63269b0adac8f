// The trailer window in the real shell: opened once by two calls at once and reused, retitled,
// its fullscreen lines and state bits, its close; the load's Referer as a loopback server sees it;
// and, with real clicks, the links the user follows going to the system browser while what the
// page does by itself opens nothing.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/immortal.h"
#include "config/build_config.h"
#include "crash/crash.h"
#include "framework/main_thread.h"
#include "startup/page_server.h"
#include "support/page.h"
#include "support/task.h"
#include "support/x11.h"
#include "trailer/fake_opener.h"
#include "trailer/trailer.h"

namespace {

namespace page = support::page;
using json::Value;
using namespace std::chrono_literals;

// Counts hits that may overlap, because the search resumes one character after the last hit: "aa"
// is found twice in "aaa". The log lines passed in end with a newline, so a line that merely
// starts the same way is not counted.
int count(const std::string& text, const std::string& line) {
    int n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// Runs `fn` through call_main and hands back its result or an error. Callers have to test the
// result before they read it.
template <class F>
auto ask_main(F fn) {
    return framework::call_main(framework::Late::Drop, "the test's question", std::move(fn));
}

// Reads the title in a call on the main thread, holding its own copy of the window handle. An
// error comes back in parentheses instead of a title, so a comparison that fails prints the
// reason. A null title is read as empty text, since a std::string cannot be built from null.
std::string title_of(const framework::Window& window) {
    auto title = ask_main([window] {
        const char* text = gtk_window_get_title(window.gtk_window());
        return std::string(text ? text : "");
    });
    return title ? *title : "(" + title.error() + ")";
}

// Works like title_of. WebKit answers null while nothing has been loaded, and that becomes empty
// text.
std::string uri_of(const framework::Window& window) {
    auto uri = ask_main([window] {
        const char* text = webkit_web_view_get_uri(window.webkit_webview());
        return std::string(text ? text : "");
    });
    return uri ? *uri : "(" + uri.error() + ")";
}

// Masks out every other state bit, so the tests can compare for equality whatever else the program
// has recorded there.
std::uint32_t bits() {
    return crash::STATE_BITS.load() & (crash::STATE_TRAILER_OPEN | crash::STATE_TRAILER_FULLSCREEN);
}

Value open_call(const std::string& id, const std::string& title) {
    return {{"videoId", id}, {"title", title}};
}

// Emits the web view's signal directly, so no page has to ask for fullscreen. The handlers have
// run by the time this returns, which lets the test read bits() at once without polling. An ASSERT
// in a helper leaves just the helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
void emit_fullscreen(const framework::Window& window, const char* signal) {
    ASSERT_TRUE(ask_main([window, signal] {
        // Both signals return a gboolean, and g_signal_emit_by_name writes it through this extra
        // pointer.
        gboolean handled = FALSE;
        g_signal_emit_by_name(window.webkit_webview(), signal, &handled);
    }));
}

class TrailerWindow : public testing::Test {
  protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no link is followed unless the
    // fake opener is the one found first.
    void SetUp() override {
        ASSERT_TRUE(trailer_test::fake_opener_first())
            << "run through ctest: no real xdg-open here";
    }
};

TEST_F(TrailerWindow, OneWindowForTwoOpensAtOnceThenReusedRetitledAndClosed) {
    // The window loads the embed player: never the real service from a test.
    ASSERT_EQ(std::string(build_config::TRAILER_EMBED_HOST), "127.0.0.1");
    const std::string origin = trailer::app_origin(page::app());
    // The capture starts before the first open because the counts at the end cover the window's
    // whole life.
    testing::internal::CaptureStderr();
    // Each call runs on a thread of its own, so both can be under way before a window exists. Both
    // results are collected before either is checked.
    auto first = support::on_thread(
        [] { return page::invoke("trailer_open", open_call("abcDEF12_-x", "First")); });
    auto second = support::on_thread(
        [] { return page::invoke("trailer_open", open_call("ZYXwvu98_-a", "Second")); });
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*a, nullptr);
    EXPECT_EQ(*b, nullptr);
    auto window = page::app().get_window(trailer::LABEL);
    ASSERT_TRUE(window);
    // The test polls here because the state bit may be set later than the command's answer.
    EXPECT_TRUE(page::eventually([] { return bits() == crash::STATE_TRAILER_OPEN; }));
    const std::string two = title_of(*window);
    // The order of the two calls is open, so the title may come from either one.
    EXPECT_TRUE(two == "First \u00b7 Trailer" || two == "Second \u00b7 Trailer") << two;

    // Reused: a long title is cut, the new trailer loads.
    const std::string long_title(200, 't');
    auto third = page::invoke("trailer_open", open_call("0123456789a", long_title));
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(*third, nullptr);
    // Of the 200 letters 160 are kept, and the suffix is added after the cut, so it is still
    // whole.
    EXPECT_TRUE(page::eventually([&] {
        return title_of(*window) == std::string(160, 't') + " \u00b7 Trailer";
    })) << title_of(*window);
    const std::string embed = *trailer::embed_url("0123456789a", origin);
    EXPECT_TRUE(page::eventually([&] { return uri_of(*window) == embed; })) << uri_of(*window);
    // A bad id changes nothing.
    auto bad = page::invoke("trailer_open", open_call("0123456789", "Bad"));
    EXPECT_EQ(bad.error(), "Invalid YouTube video ID");

    // Fullscreen requests of the player: one line per change.
    ASSERT_NO_FATAL_FAILURE(emit_fullscreen(*window, "enter-fullscreen"));
    ASSERT_NO_FATAL_FAILURE(emit_fullscreen(*window, "enter-fullscreen"));
    // The second enter-fullscreen found the state already set. The bits look the same after one
    // request or two; the line counts at the end show that the repeat was not logged.
    EXPECT_EQ(bits(), crash::STATE_TRAILER_OPEN | crash::STATE_TRAILER_FULLSCREEN);
    ASSERT_NO_FATAL_FAILURE(emit_fullscreen(*window, "leave-fullscreen"));
    ASSERT_NO_FATAL_FAILURE(emit_fullscreen(*window, "leave-fullscreen"));
    EXPECT_EQ(bits(), crash::STATE_TRAILER_OPEN);
    ASSERT_NO_FATAL_FAILURE(emit_fullscreen(*window, "enter-fullscreen"));

    // Closed while fullscreen: both bits go.
    ASSERT_TRUE(window->close());
    // The window leaves the app's table some time after close() returns, so its absence is polled
    // for before the bits are read.
    EXPECT_TRUE(page::eventually([] { return !page::app().get_window(trailer::LABEL); }));
    EXPECT_EQ(bits(), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "mirn: trailer window opened\n"), 1) << err;
    // Two reuses: the later of the two simultaneous opens and the call with the long title. The
    // refused id adds none.
    EXPECT_EQ(count(err, "mirn: trailer window reused for a new trailer\n"), 2) << err;
    // Three enter requests give two lines, one for the first pair and one just before the close.
    EXPECT_EQ(count(err, "mirn: trailer window entering fullscreen (page request, WebKitGTK)\n"), 2)
        << err;
    // One line for the pair of leave requests. Closing the window while it is fullscreen adds no
    // second one.
    EXPECT_EQ(count(err, "mirn: trailer window leaving fullscreen (page request, WebKitGTK)\n"), 1)
        << err;
    EXPECT_EQ(count(err, "mirn: trailer window closed\n"), 1) << err;
    EXPECT_EQ(trailer_test::opened(), std::vector<std::string>{});
}

// A window of the test's own that loads anything, for what the trailer window would refuse.
framework::Window open_window(const std::string& label) {
    auto window = framework::WindowBuilder(page::app(), label, "about:blank")
                      .title(label)
                      .inner_size(640, 480)
                      .on_navigation([](const framework::Navigation&) {
                          return framework::NavigationDecision::Allow;
                      })
                      .build();
    EXPECT_TRUE(window) << window.error();
    return *window;
}

TEST_F(TrailerWindow, TheLoadCarriesTheAppOriginAsReferer) {
    // The page is registered without a query, while the load below asks for it with "?autoplay=1".
    // The recorded request path is likewise without the query.
    startup::PageServer server(
        std::vector<startup::ServedPage>{{"/embed/abcDEF12_-x", "<!doctype html>player"}});
    auto window = open_window("referer-test");
    const std::string origin = trailer::app_origin(page::app());
    EXPECT_EQ(origin, "https://" + page::app().context().config().identifier);

    auto loaded = support::on_runtime(
        trailer::load(window, server.origin() + "/embed/abcDEF12_-x?autoplay=1", origin));
    ASSERT_TRUE(loaded) << loaded.error();
    // The server records the request in its own time, so the list is polled until it has an entry.
    ASSERT_TRUE(page::eventually([&] { return !server.requests().empty(); }));
    const auto request = server.requests().front();
    EXPECT_EQ(request.path, "/embed/abcDEF12_-x");
    auto referer = std::find_if(request.headers.begin(), request.headers.end(),
                                [](const auto& header) { return header.first == "Referer"; });
    ASSERT_NE(referer, request.headers.end());
    EXPECT_EQ(referer->second, origin);

    // An about: address is not an HTTP request, so there are no headers to carry the Referer and
    // the load is refused with an error.
    auto blank = support::on_runtime(trailer::load(window, "about:blank", origin));
    EXPECT_EQ(blank.error(), "Trailer request has no HTTP headers");
    ASSERT_TRUE(window.close());
    // The window has to be gone before the last load, or that load could still find it and give a
    // different answer.
    ASSERT_TRUE(page::eventually([] { return !page::app().get_window("referer-test"); }));
    auto gone = support::on_runtime(trailer::load(window, server.url(), origin));
    EXPECT_EQ(gone.error(), "the window is gone");
}

// What the trailer's navigation handlers were asked, in order.
struct Asked {
    // The navigation handlers add lines while the test body polls them.
    std::mutex mutex;
    std::vector<std::string> lines;  // guarded by mutex

    void add(const char* kind, const framework::Navigation& navigation) {
        std::lock_guard lock(mutex);
        lines.push_back(std::string(kind) + " " + navigation.url +
                        (navigation.user_gesture ? " by the user" : ""));
    }
    std::string text() {
        std::lock_guard lock(mutex);
        std::string all;
        for (const auto& line : lines) all += line + "\n";
        return all;
    }
    // Compares whole lines. Asking for an address without " by the user" does not match the same
    // address followed by a click.
    bool has(const std::string& line) {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

// Two links filling the window, one above the other: the upper one in the window itself, the
// lower one asking for a new window. Once loaded, the page by itself navigates, adds a frame and
// opens a window.
constexpr char kLinks[] =
    "<!doctype html><html><body style='margin:0'>"
    "<a href='https://127.0.0.1:47/clicked' style='position:fixed;left:0;top:0;width:100%;"
    "height:50%;background:#248'>here</a>"
    "<a href='https://127.0.0.1:47/new-window' target='_blank' style='position:fixed;left:0;"
    "top:50%;width:100%;height:50%;background:#842'>new</a>"
    "<script>onload = function () {"
    "  location.href = 'https://127.0.0.1:47/script';"
    "  var f = document.createElement('iframe');"
    "  f.src = 'https://127.0.0.1:47/frame';"
    "  document.body.appendChild(f);"
    "  window.open('https://127.0.0.1:47/popup');"
    "};</script></body></html>";

TEST_F(TrailerWindow, TheUsersLinksOpenOutsideAndThePageAloneOpensNothing) {
    // Being static, it can be used by the handlers without a capture, so they hold no reference
    // into this test's stack frame.
    static base::Immortal<Asked> asked;
    auto window = framework::WindowBuilder(page::app(), "links-test", "about:blank")
                      .title("links-test")
                      .inner_size(640, 480)
                      .on_navigation([](const framework::Navigation& navigation) {
                          // Recorded before the decision is made, so refused navigations are
                          // listed too.
                          asked->add("navigation", navigation);
                          return trailer::on_navigation(navigation);
                      })
                      .on_new_window([](const framework::Navigation& navigation) {
                          asked->add("new window", navigation);
                          trailer::on_new_window(navigation);
                      })
                      .build();
    ASSERT_TRUE(window) << window.error();
    ASSERT_TRUE(ask_main([window = *window] {
        WebKitWebView* view = window.webkit_webview();
        // Past WebKit's own popup blocker, so that the handler sees the page's window.open.
        g_object_set(webkit_web_view_get_settings(view),
                     "javascript-can-open-windows-automatically", TRUE, nullptr);
        // With about:blank as base address the page's own URI is about:blank, which the check at
        // the end relies on.
        webkit_web_view_load_html(view, kLinks, "about:blank");
    }));

    // All three things the page does by itself must have reached the handlers first. Without this
    // wait, the empty list of opened links below could just mean that nothing had happened yet.
    for (const char* line :
         {"navigation https://127.0.0.1:47/script", "navigation https://127.0.0.1:47/frame",
          "new window https://127.0.0.1:47/popup"}) {
        ASSERT_TRUE(page::eventually([&] { return asked->has(line); }, 20s)) << line << " among\n"
                                                                             << asked->text();
    }
    EXPECT_EQ(trailer_test::opened(), std::vector<std::string>{});

    auto x = support::x11::Connection::open();
    ASSERT_TRUE(x) << x.error();
    auto id = x->wait_for_window(getpid(), "links-test", 20s);
    ASSERT_TRUE(id) << "the test window did not show up";
    // The window is 480 high and the links meet at 240, so y = 100 hits the upper one and y = 380
    // the lower one. x = 320 is the middle of the width of 640.
    auto click = [&](int y) {
        ASSERT_TRUE(x->move_pointer(*id, 320, y));
        ASSERT_TRUE(x->click(1));
    };
    EXPECT_TRUE(
        trailer_test::opened_on_asking("https://127.0.0.1:47/clicked", [&] { click(100); }));
    EXPECT_TRUE(
        trailer_test::opened_on_asking("https://127.0.0.1:47/new-window", [&] { click(380); }));
    EXPECT_TRUE(asked->has("navigation https://127.0.0.1:47/clicked by the user"));
    EXPECT_TRUE(asked->has("new window https://127.0.0.1:47/new-window by the user"));
    // The list is compared whole and in order, so it also shows that the page's script, frame and
    // popup addresses were not opened.
    EXPECT_EQ(trailer_test::opened(),
              (std::vector<std::string>{"https://127.0.0.1:47/clicked",
                                        "https://127.0.0.1:47/new-window"}));
    // The refused navigations kept the page.
    EXPECT_EQ(uri_of(*window), "about:blank");
    ASSERT_TRUE(window->close());
}

}  // namespace

int main(int argc, char** argv) {
    return support::page::run_tests(argc, argv);
}
