// Engine start-up in the real program under a real X server, each run with a cache of its own: the
// switch policy as the engine applies it and the start-up lines, the private profile, the
// hand-off of a second launch, MIRN_DESKTOP_DEVTOOLS, and the payload layouts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "startup/program.h"
#include "support/child.h"

namespace {

namespace fs = std::filesystem;
using startup::close_by_delete;
using startup::kDeadline;
using startup::Program;
using startup::skip_without_display;

// The engine layer's version and the WebKitGTK it runs on.
const std::string kVersion = std::string(CEF_VERSION) + "+webkitgtk-" + MIRN_WEBKIT_VERSION;
// Expected once the engine is initialised, and its absence shows that a second launch never got
// that far.
constexpr char kGuard[] = "mirn: mallinfo guard active";

// The posture a packaged build gets on this machine, and what it needs to get one at all.
struct Posture {
    // Variables to add to a launch; empty when user namespaces work.
    std::vector<support::EnvVar> env;
    std::string description;
};
Posture packaged_posture() {
    // Tries to create a user namespace and judges by the exit status. Where the machine refuses,
    // the launch needs the opt-out variable and the log names another posture, so the expected
    // text follows the machine and the tests can run on both kinds.
    if (std::system("unshare --user true >/dev/null 2>&1") == 0) return {{}, "user namespaces"};
    return {{{"MIRN_DESKTOP_ALLOW_NO_SANDBOX", "1"}},
            "DISABLED (MIRN_DESKTOP_ALLOW_NO_SANDBOX is set)"};
}

std::vector<support::EnvVar> with(std::vector<support::EnvVar> env,
                                  const std::vector<support::EnvVar>& more) {
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// Where `line` is among `lines`; -1 when absent.
long index_of(const std::vector<std::string>& lines, const std::string& line) {
    // Finds the first exact match. Callers compare positions to check order, and -1 sorts before
    // every real position.
    auto at = std::find(lines.begin(), lines.end(), line);
    return at == lines.end() ? -1 : at - lines.begin();
}

bool has_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(prefix); });
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    // A path that cannot be read gives 0, which never equals 0700, so a missing directory fails
    // the check. The mask drops the file type: 040700 becomes 0700.
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string initialized_line(const std::string& helper, const std::string& payload,
                             const std::string& posture) {
    return std::string("mirn: cef initialized (") + kVersion + "), helper " + helper +
           ", payload " + payload + ", sandbox " + posture;
}

struct PolicyCase {
    std::string name;
    std::vector<std::string> args;
    std::vector<support::EnvVar> env;
    // When true, the engine's policy line must also end in LocalNetworkAccess.
    bool local_network_rule;  // the embedded bundle: no server URL
};

void PrintTo(const PolicyCase& c, std::ostream* out) {
    *out << c.name;
}

class EngineStart : public testing::TestWithParam<PolicyCase> {};

// Starts the program, closes its window and only then reads stderr, so the shutdown line is there
// to be checked along with the start-up lines.
TEST_P(EngineStart, PolicyAndStartLinesAndAPrivateProfile) {
    SKIP_WITHOUT_DISPLAY();
    const PolicyCase& c = GetParam();
    Posture posture = packaged_posture();
    Program p;
    // A fatal failure inside a helper returns only from that helper; the wrapper makes this test
    // stop as well instead of going on with a program that never started.
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(p, {c.args, with(c.env, posture.env)}));
    ASSERT_NO_FATAL_FAILURE(close_by_delete(p));

    // What the engine applies of the policy, in its own words; the rest names parts it does not
    // have and is not logged.
    std::string applied =
        "mirn-engine: as the command line asks, web content runs without: hyperlink-auditing "
        "pings; spell checking; stored HTTP credentials; WebKit features Notifications, "
        "NotificationEvent, PushAPI, SafeBrowsing";
    if (c.local_network_rule) applied += ", LocalNetworkAccess";
    const std::string expected[] = {
        applied,
        initialized_line(MIRN_HELPER, fs::canonical(MIRN_PAYLOAD_DIR).string(),
                         posture.description),
        kGuard,
        "mirn: cef shutdown",
    };
    auto lines = p.child->err_lines();
    long last = -1;
    // Each line must stand after all those before it. Positions 3, 5, 9, 12 pass, while 3, 9, 5
    // fails at the third. A missing line gives -1 and fails by itself, and max keeps `last` from
    // dropping back.
    for (const auto& line : expected) {
        long at = index_of(lines, line);
        EXPECT_GT(at, last) << line << "\nstderr:\n" << p.child->err();
        last = std::max(last, at);
    }
    EXPECT_FALSE(has_prefix(lines, "mirn: WARNING")) << p.child->err();
    EXPECT_FALSE(has_prefix(lines, "mirn: cef browser disable-")) << p.child->err();

    // The profile holds the server's cookies and storage.
    fs::path root = p.scratch->path() / "cache" / "dev.mirn.desktop" / "cef";
    // The modes are checked on three levels, since each directory carries its own and a private
    // parent says nothing about its children.
    EXPECT_EQ(mode_of(root.parent_path()), 0700u);
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(root / "default"), 0700u);
}

INSTANTIATE_TEST_SUITE_P(
    ServerUrl, EngineStart,
    testing::Values(PolicyCase{"embedded_bundle", {}, {}, true},
                    PolicyCase{"url_flag", {"--url", "http://127.0.0.1:9/"}, {}, false},
                    PolicyCase{"url_variable",
                               {},
                               {{"MIRN_DESKTOP_SERVER_URL", "http://127.0.0.1:9/"}},
                               false}),
    [](const testing::TestParamInfo<PolicyCase>& info) { return info.param.name; });

TEST(HandOff, SecondLaunchIsHandedToTheFirstWhichKeepsRunning) {
    SKIP_WITHOUT_DISPLAY();
    Posture posture = packaged_posture();
    Program first;
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(first, {{}, posture.env}));

    // The second program normally has a scratch cache of its own. Pointing XDG_CACHE_HOME at the
    // first one's cache is what makes the two launches meet. It is started with start, not
    // start_shown, because no window is expected from it.
    Program second;
    auto cache = (first.scratch->path() / "cache").string();
    ASSERT_NO_FATAL_FAILURE(startup::start(
        second, {{"--url=http://127.0.0.1:9/"}, with(posture.env, {{"XDG_CACHE_HOME", cache}})}));
    auto status = second.child->wait(kDeadline);
    ASSERT_TRUE(status) << status.error() << "\nstderr:\n" << second.child->err();
    // A hand-off counts as success: the exit status is 0 although the log reports that
    // cef_initialize failed with code 24.
    EXPECT_EQ(*status, 0) << second.child->err();
    auto lines = second.child->err_lines();
    long failed = index_of(lines, "mirn: cef_initialize failed, chromium exit code 24");
    ASSERT_GE(failed, 0) << second.child->err();
    // The explanation must follow directly, so there has to be one more line before it is read.
    ASSERT_LT(failed + 1, static_cast<long>(lines.size())) << second.child->err();
    EXPECT_EQ(lines[failed + 1],
              "mirn desktop player is already running; this launch was handed to it. The window "
              "that is already open keeps running untouched.");
    EXPECT_EQ(index_of(lines, kGuard), -1) << second.child->err();

    // The first instance logs in its own process and perhaps after the second has exited, so the
    // line is waited for.
    EXPECT_TRUE(first.child->wait_for_err_line(
        "mirn: cef another mirn desktop tried to start; this instance keeps running", kDeadline))
        << first.child->err();
    EXPECT_TRUE(first.child->running());
    ASSERT_NO_FATAL_FAILURE(close_by_delete(first));
}

// Binds to port 0 so that the kernel chooses, reads the number back and closes the socket, because
// the test needs a port on which nobody listens.
std::uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t size = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    close(fd);
    return ntohs(addr.sin_port);
}

// A connection succeeds only if something accepts on the port; a refused one gives false at once
// on loopback.
bool listening(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return connected;
}

// The engine has no remote debugger: whatever MIRN_DESKTOP_DEVTOOLS names, one line says so (with
// the key that opens the inspector), no port is chosen or probed, and nothing listens there.
TEST(ProgramDevtools, OneLineSaysThereIsNoRemoteDebugger) {
    SKIP_WITHOUT_DISPLAY();
    const std::string no_debugger =
        "mirn: cef devtools were requested (MIRN_DESKTOP_DEVTOOLS), but this engine has no "
        "remote debugger; Ctrl+Shift+I opens the page's inspector in a window of its own";
    std::uint16_t port = free_port();
    // One value names a port with a plus sign and blanks around it, such as " +40123 " for 40123,
    // the other is a word. Both must lead to the same single line.
    for (const std::string& value : {" +" + std::to_string(port) + " ", std::string("auto")}) {
        SCOPED_TRACE(value);
        Posture posture = packaged_posture();
        Program p;
        ASSERT_NO_FATAL_FAILURE(
            startup::start_shown(p, {{}, with(posture.env, {{"MIRN_DESKTOP_DEVTOOLS", value}})}));
        // Probed while the program is still running; after the close a silent port would prove
        // nothing.
        EXPECT_FALSE(listening(port));
        ASSERT_NO_FATAL_FAILURE(close_by_delete(p));
        auto lines = p.child->err_lines();
        // Counted rather than searched for, so a repeated line fails too.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), no_debugger), 1) << p.child->err();
        long initialized =
            index_of(lines, initialized_line(MIRN_HELPER, fs::canonical(MIRN_PAYLOAD_DIR).string(),
                                             posture.description));
        EXPECT_GT(index_of(lines, no_debugger), initialized);
        EXPECT_FALSE(has_prefix(lines, "mirn: WARNING")) << p.child->err();
        EXPECT_FALSE(has_prefix(lines, "mirn: cef devtools port")) << p.child->err();
        EXPECT_FALSE(has_prefix(lines, "mirn-engine: remote_debugging_port")) << p.child->err();
    }
}

// The payload beside the executable (a development layout): no sandbox, and the banner only when
// the user asked for that.
TEST(ProgramPayload, BesideTheExecutableIsTheUnpackagedLayout) {
    SKIP_WITHOUT_DISPLAY();
    auto app = support::ScratchDir::create();
    ASSERT_TRUE(app) << app.error();
    // Resolved first, because the log is compared as text and a symlink in the temporary path
    // would make the expected paths differ.
    fs::path bin = fs::canonical(app->path()) / "bin";
    fs::create_directories(bin);
    fs::create_directories(app->path() / "lib");
    fs::copy_file(MIRN_DESKTOP, bin / "mirn-desktop");
    // The presence of this file makes bin a payload directory; a dummy word is enough as content
    // for the starts below.
    std::ofstream(bin / "icudtl.dat") << "payload";
    fs::create_symlink(MIRN_ENGINE_LIB, app->path() / "lib" / "libmirn-engine.so");
    std::string program = (bin / "mirn-desktop").string();
    // Only the path expected in the log; no helper is placed there.
    std::string helper = (bin / "mirn-desktop-cef-helper").string();

    // The first round leaves the variable unset and the second sets it to an empty string. Empty
    // still counts as set, so it changes the posture from "disabled (unpackaged dev build)" to
    // "DISABLED" with its reason and brings the banner.
    for (std::optional<std::string> allow :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        SCOPED_TRACE(allow ? "allowed off" : "dev build");
        std::vector<support::EnvVar> env;
        if (allow) env.push_back({"MIRN_DESKTOP_ALLOW_NO_SANDBOX", *allow});
        Program p;
        ASSERT_NO_FATAL_FAILURE(startup::start_shown(p, {.env = env, .program = program}));
        ASSERT_NO_FATAL_FAILURE(close_by_delete(p));
        auto lines = p.child->err_lines();
        std::string posture = allow ? "DISABLED (MIRN_DESKTOP_ALLOW_NO_SANDBOX is set)"
                                    : "disabled (unpackaged dev build)";
        long started = index_of(lines, initialized_line(helper, bin.string(), posture));
        EXPECT_GE(started, 0) << p.child->err();
        long banner = index_of(lines, "mirn desktop: BROWSER SANDBOX DISABLED");
        if (allow) {
            // A blank line and a rule of sixty equals signs come before the title, so the earliest
            // place it can have is index 2, with the blank at 0 and the rule at 1.
            EXPECT_GE(banner, 2) << p.child->err();
            EXPECT_LT(banner, started);
            EXPECT_EQ(lines[banner - 1], std::string(60, '='));
            EXPECT_EQ(lines[banner - 2], "");
        } else {
            EXPECT_EQ(banner, -1) << p.child->err();
        }
    }
}

// The directory exists but holds no payload. The program must stop there instead of falling back
// to another payload, so the test waits for the exit and not for a window.
TEST(ProgramPayload, VariableWithoutPayloadStopsSetup) {
    SKIP_WITHOUT_DISPLAY();
    auto empty = support::ScratchDir::create();
    ASSERT_TRUE(empty) << empty.error();
    Program p;
    ASSERT_NO_FATAL_FAILURE(
        startup::start(p, {{}, {{"MIRN_DESKTOP_CEF_DIR", empty->path().string()}}}));
    auto status = p.child->wait(kDeadline);
    ASSERT_TRUE(status) << status.error() << "\nstderr:\n" << p.child->err();
    EXPECT_EQ(*status, 101);
    // Searched for within the whole of stderr, as other output may surround the message.
    EXPECT_NE(p.child->err().find("Failed to setup app: MIRN_DESKTOP_CEF_DIR does not contain "
                                  "icudtl.dat"),
              std::string::npos)
        << p.child->err();
}

}  // namespace
