// Engine start-up in the real program under a real X server, each run with a cache of its own: the
// switch policy and start-up lines, the private profile, the hand-off of a second launch, the
// remote-debugging port, and the payload layouts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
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

constexpr char kFeatures[] =
    "ImmersiveReadAnything,ReadAnything,ReadAnythingReadAloud,ReadAloud,"
    "ReadAnythingImagesViaAlgorithm,ReadAnythingDocsIntegration,PushMessaging,BackgroundSync,"
    "SafeBrowsing,Translate,OptimizationHints,MediaRouter,DialMediaRouteProvider,"
    "AutofillServerCommunication,SpellCheck,SpellCheckService,PasswordManager";
// The engine layer's version and the WebKitGTK it runs on.
const std::string kVersion = std::string(CEF_VERSION) + "+webkitgtk-" + MIRN_WEBKIT_VERSION;
constexpr char kGuard[] = "mirn: mallinfo guard active";

// The posture a packaged build gets on this machine, and what it needs to get one at all.
struct Posture {
    std::vector<support::EnvVar> env;
    std::string description;
};
Posture packaged_posture() {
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
    auto at = std::find(lines.begin(), lines.end(), line);
    return at == lines.end() ? -1 : at - lines.begin();
}

bool has_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(prefix); });
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string initialized_line(const std::string& helper, const std::string& payload,
                             const std::string& posture) {
    return std::string("mirn: cef initialized (") + kVersion + "), helper " + helper +
           ", payload " + payload + ", sandbox " + posture;
}

std::string not_listening(std::uint16_t port) {
    return "mirn: WARNING devtools were requested (MIRN_DESKTOP_DEVTOOLS) but nothing is "
           "listening on 127.0.0.1:" +
           std::to_string(port) +
           ". Chromium declined the port. The app is running WITHOUT devtools. Look for a "
           "`devtools` line in the chromium output above, free the port, or name another one "
           "with MIRN_DESKTOP_DEVTOOLS=<port>.";
}

struct PolicyCase {
    std::string name;
    std::vector<std::string> args;
    std::vector<support::EnvVar> env;
    bool local_network_rule;  // the embedded bundle: no server URL
};

void PrintTo(const PolicyCase& c, std::ostream* out) {
    *out << c.name;
}

class EngineStart : public testing::TestWithParam<PolicyCase> {};

TEST_P(EngineStart, PolicyAndStartLinesAndAPrivateProfile) {
    SKIP_WITHOUT_DISPLAY();
    const PolicyCase& c = GetParam();
    Posture posture = packaged_posture();
    Program p;
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(p, {c.args, with(c.env, posture.env)}));
    ASSERT_NO_FATAL_FAILURE(close_by_delete(p));

    std::string features = kFeatures;
    if (c.local_network_rule)
        features += ",LocalNetworkAccessChecks,LocalNetworkAccessChecksWebSockets";
    const std::string expected[] = {
        "mirn: cef browser disable-features=" + features,
        "mirn: cef browser disable-blink-features=SoftNavigationHeuristics",
        initialized_line(MIRN_HELPER, fs::canonical(MIRN_PAYLOAD_DIR).string(),
                         posture.description),
        kGuard,
        "mirn: cef shutdown",
    };
    auto lines = p.child->err_lines();
    long last = -1;
    for (const auto& line : expected) {
        long at = index_of(lines, line);
        EXPECT_GT(at, last) << line << "\nstderr:\n" << p.child->err();
        last = std::max(last, at);
    }
    EXPECT_FALSE(has_prefix(lines, "mirn: WARNING")) << p.child->err();

    // The profile holds the server's cookies and storage.
    fs::path root = p.scratch->path() / "cache" / "dev.mirn.desktop" / "cef";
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

    Program second;
    auto cache = (first.scratch->path() / "cache").string();
    ASSERT_NO_FATAL_FAILURE(startup::start(
        second, {{"--url=http://127.0.0.1:9/"}, with(posture.env, {{"XDG_CACHE_HOME", cache}})}));
    auto status = second.child->wait(kDeadline);
    ASSERT_TRUE(status) << status.error() << "\nstderr:\n" << second.child->err();
    EXPECT_EQ(*status, 0) << second.child->err();
    auto lines = second.child->err_lines();
    long failed = index_of(lines, "mirn: cef_initialize failed, chromium exit code 24");
    ASSERT_GE(failed, 0) << second.child->err();
    ASSERT_LT(failed + 1, static_cast<long>(lines.size())) << second.child->err();
    EXPECT_EQ(lines[failed + 1],
              "mirn desktop player is already running; this launch was handed to it. The window "
              "that is already open keeps running untouched.");
    EXPECT_EQ(index_of(lines, kGuard), -1) << second.child->err();

    EXPECT_TRUE(first.child->wait_for_err_line(
        "mirn: cef another mirn desktop tried to start; this instance keeps running", kDeadline))
        << first.child->err();
    EXPECT_TRUE(first.child->running());
    ASSERT_NO_FATAL_FAILURE(close_by_delete(first));
}

// A loopback listener that answers every connection with junk and closes it.
class JunkPeer {
  public:
    JunkPeer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd_, 16), 0);
        socklen_t size = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                ++connections_;
                (void)send(c, "junk\r\n", 6, MSG_NOSIGNAL);
                close(c);
            }
        });
    }
    JunkPeer(const JunkPeer&) = delete;
    JunkPeer& operator=(const JunkPeer&) = delete;
    ~JunkPeer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::uint16_t port() const { return port_; }
    int connections() const { return connections_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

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

// Starts with MIRN_DESKTOP_DEVTOOLS=`value`, waits for the window and closes it; its stderr lines.
std::vector<std::string> run_with_devtools(const std::string& value) {
    Posture posture = packaged_posture();
    Program p;
    startup::start_shown(p, {{}, with(posture.env, {{"MIRN_DESKTOP_DEVTOOLS", value}})});
    if (testing::Test::HasFatalFailure()) return {};
    close_by_delete(p);
    return p.child->err_lines();
}

// This engine has no remote debugger: its endpoint answers truthfully without one, so the probes
// warn, and start-up goes on either way.
TEST(ProgramDevtools, GivenFreePortIsServedAndProbed) {
    SKIP_WITHOUT_DISPLAY();
    std::uint16_t port = free_port();
    auto lines = run_with_devtools(" +" + std::to_string(port) + " ");
    std::string number = std::to_string(port);
    EXPECT_FALSE(has_prefix(lines, "mirn: WARNING MIRN_DESKTOP_DEVTOOLS="));
    EXPECT_GE(index_of(lines, "mirn-engine: devtools: 127.0.0.1:" + number +
                                  " answers /json/version; this engine offers no remote debugger"),
              0);
    EXPECT_LT(index_of(lines, not_listening(port)), index_of(lines, kGuard));
    EXPECT_GE(index_of(lines, not_listening(port)), 0);
}

TEST(ProgramDevtools, GivenBusyPortWarnsAndStartUpGoesOn) {
    SKIP_WITHOUT_DISPLAY();
    JunkPeer peer;
    std::uint16_t port = peer.port();
    auto lines = run_with_devtools(std::to_string(port));
    std::string number = std::to_string(port);
    long busy = index_of(lines, "mirn: WARNING MIRN_DESKTOP_DEVTOOLS=" + number +
                                    " is already in use. Trying it anyway because you named it "
                                    "explicitly. If chromium cannot bind it the app still starts, "
                                    "and this run will have no devtools.");
    long dead = index_of(lines, not_listening(port));
    EXPECT_GE(busy, 0);
    EXPECT_GT(dead, busy);
    EXPECT_GT(index_of(lines, kGuard), dead);
    EXPECT_EQ(peer.connections(), 20);  // every probe reached the peer and was refused
}

// The search itself runs over an injected range in bootstrap_test; here only that an automatic
// value reaches it: the port probed is one of 9222..9229, whichever was free.
TEST(ProgramDevtools, AutomaticPortIsOneOfTheRange) {
    SKIP_WITHOUT_DISPLAY();
    auto lines = run_with_devtools("auto");
    const std::string prefix =
        "mirn: WARNING devtools were requested (MIRN_DESKTOP_DEVTOOLS) but nothing is listening "
        "on 127.0.0.1:";
    auto found = std::find_if(lines.begin(), lines.end(),
                              [&](const std::string& line) { return line.starts_with(prefix); });
    ASSERT_NE(found, lines.end());
    int port = std::atoi(found->c_str() + prefix.size());
    EXPECT_GE(port, 9222);
    EXPECT_LE(port, 9229);
}

// The payload beside the executable (a development layout): no sandbox, and the banner only when
// the user asked for that.
TEST(ProgramPayload, BesideTheExecutableIsTheUnpackagedLayout) {
    SKIP_WITHOUT_DISPLAY();
    auto app = support::ScratchDir::create();
    ASSERT_TRUE(app) << app.error();
    fs::path bin = fs::canonical(app->path()) / "bin";
    fs::create_directories(bin);
    fs::create_directories(app->path() / "lib");
    fs::copy_file(MIRN_DESKTOP, bin / "mirn-desktop");
    std::ofstream(bin / "icudtl.dat") << "payload";
    fs::create_symlink(MIRN_ENGINE_LIB, app->path() / "lib" / "libmirn-engine.so");
    std::string program = (bin / "mirn-desktop").string();
    std::string helper = (bin / "mirn-desktop-cef-helper").string();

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
            EXPECT_GE(banner, 2) << p.child->err();
            EXPECT_LT(banner, started);
            EXPECT_EQ(lines[banner - 1], std::string(60, '='));
            EXPECT_EQ(lines[banner - 2], "");
        } else {
            EXPECT_EQ(banner, -1) << p.child->err();
        }
    }
}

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
    EXPECT_NE(p.child->err().find("Failed to setup app: MIRN_DESKTOP_CEF_DIR does not contain "
                                  "icudtl.dat"),
              std::string::npos)
        << p.child->err();
}

}  // namespace
