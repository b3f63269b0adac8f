// The window commands from the page against a real window managed by a headless weston: the
// maximised and fullscreen states the page reads back, the fullscreen log lines and state bit,
// and the close.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "crash/crash.h"
#include "support/page.h"

namespace {

namespace page = support::page;
using json::Value;

// Standard error while it lives, kept in a file (GTK's own lines land there too).
class CapturedStderr {
  public:
    CapturedStderr() {
        std::fflush(stderr);
        saved_ = dup(2);
        char name[] = "/tmp/mirn-stderr-XXXXXX";
        int fd = mkstemp(name);
        path_ = name;
        dup2(fd, 2);
        close(fd);
    }
    ~CapturedStderr() {
        restore();
        std::remove(path_.c_str());
    }
    // Ends the capture; what was written.
    std::string text() {
        restore();
        std::ifstream in(path_);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    std::string path_;
};

int count(const std::string& text, const std::string& line) {
    int n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

class WindowCommands : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(page::load_page()) << "the page did not load"; }

    // A window method's answer; an error fails the test.
    Value call(const std::string& method) {
        auto value = page::run("return await window.__MIRN_DESKTOP__.window." + method + ";");
        EXPECT_TRUE(value) << method << ": " << value.error();
        return value ? std::move(value).value() : Value();
    }

    // The state the page reads back, and then the compositor holding it: weston drops a request
    // that undoes a state the window has acknowledged but not yet committed.
    ::testing::AssertionResult becomes(const std::string& question, bool expected) {
        if (!page::eventually([&] { return call(question) == expected; },
                              std::chrono::seconds(20))) {
            return ::testing::AssertionFailure() << question << " did not answer "
                                                 << (expected ? "true" : "false") << " within 20 s";
        }
        auto presented = page::window_presented();
        if (!presented) return ::testing::AssertionFailure() << presented.error();
        return ::testing::AssertionSuccess();
    }
};

TEST_F(WindowCommands, ToggleMaximizeAnswersTheNewStateWhichThePageThenReads) {
    ASSERT_TRUE(becomes("isMaximized()", false));
    EXPECT_EQ(call("toggleMaximize()"), true);
    EXPECT_TRUE(becomes("isMaximized()", true));
    EXPECT_EQ(call("toggleMaximize()"), false);
    EXPECT_TRUE(becomes("isMaximized()", false));
}

TEST_F(WindowCommands, FullscreenRequestsAreLoggedOnlyWhenTheyChangeTheRecordedState) {
    const std::string entering = "mirn: main window entering fullscreen (page request)";
    const std::string leaving = "mirn: main window leaving fullscreen (page request)";
    ASSERT_EQ(crash::STATE_BITS.load() & crash::STATE_MAIN_FULLSCREEN, 0u);
    CapturedStderr captured;
    EXPECT_EQ(call("setFullscreen(true)"), nullptr);
    EXPECT_TRUE(becomes("isFullscreen()", true));
    EXPECT_NE(crash::STATE_BITS.load() & crash::STATE_MAIN_FULLSCREEN, 0u);
    // Already recorded: no line, the request still goes out.
    EXPECT_EQ(call("setFullscreen(1)"), nullptr);
    EXPECT_EQ(call("setFullscreen(false)"), nullptr);
    EXPECT_TRUE(becomes("isFullscreen()", false));
    EXPECT_EQ(crash::STATE_BITS.load() & crash::STATE_MAIN_FULLSCREEN, 0u);
    std::string text = captured.text();
    EXPECT_EQ(count(text, entering), 1) << text;
    EXPECT_EQ(count(text, leaving), 1) << text;
    EXPECT_LT(text.find(entering), text.find(leaving)) << text;
}

// The move-drag is tested under X (bridge_test): without a seat, GTK's Wayland drag request would
// end the connection.
TEST_F(WindowCommands, MinimizeIsAccepted) {
    EXPECT_EQ(call("minimize()"), nullptr);
}

// Last: it closes the window.
TEST_F(WindowCommands, CloseClosesTheWindow) {
    // The close may take the page away before the script's answer comes back: only the window's
    // end is the outcome.
    (void)page::run("window.__MIRN_DESKTOP__.window.close(); return null;");
    EXPECT_TRUE(page::eventually([] { return !page::app().get_window("main"); }))
        << "the main window was still there after 10 s";
    EXPECT_EQ(page::main_window().is_maximized().error(), "the window is gone");
}

}  // namespace

int main(int argc, char** argv) {
    return support::page::run_tests(argc, argv, {.weston = true});
}
