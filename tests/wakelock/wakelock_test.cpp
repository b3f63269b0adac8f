// Keep-awake against fake idle inhibitors on a private D-Bus daemon per test: the calls the
// watcher makes while busy and idle, the fallback to power management, the one failure line, the
// thread over the shell's state, and the process outliving its session bus.
#include "wakelock/wakelock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "events/events.h"
#include "framework/testing/testing.h"
#include "state/desktop_state.h"
#include "support/child.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using wakelock::Watcher;

// Upper bound for a single wait, not for a whole test; a wait ends as soon as its condition holds.
constexpr auto kDeadline = 20s;
// The tail of a line the probe prints for Inhibit: method, application, '|' and reason. Joined to
// one of the two prefixes below, whose trailing blank matters, it must equal the printed line
// exactly.
const std::string kInhibit = "Inhibit mirn desktop player|mirn is playing a video";
const std::string kScreenSaver = "org.freedesktop.ScreenSaver /org/freedesktop/ScreenSaver ";
const std::string kPower =
    "org.freedesktop.PowerManagement.Inhibit /org/freedesktop/PowerManagement/Inhibit ";

// A private session bus daemon and, on it, the fake inhibitors of one test.
class Bus {
  public:
    // Fatal assertions only leave the function they stand in, so callers wrap this in
    // ASSERT_NO_FATAL_FAILURE; without that a test would carry on with no bus. It must run before
    // the other members, which use the scratch directory and the socket path set here.
    void start() {
        auto scratch = support::ScratchDir::create();
        ASSERT_TRUE(scratch) << scratch.error();
        scratch_.emplace(std::move(*scratch));
        socket_ = scratch_->path() / "bus";
        // With --nofork the daemon stays the spawned process itself, so daemon_ refers to the real
        // daemon and not to a parent that has already exited.
        auto daemon = support::Child::spawn(
            {"/usr/bin/dbus-daemon",
             {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket_.string()},
             {}},
            scratch_->path() / "daemon");
        ASSERT_TRUE(daemon) << daemon.error();
        daemon_.emplace(std::move(*daemon));
        // The socket file appears only after the daemon has started up, so its existence is polled
        // before anything tries to connect.
        auto listening = support::wait_until(
            "the bus socket " + socket_.string(), [&] { return std::filesystem::exists(socket_); },
            kDeadline, 20ms);
        ASSERT_TRUE(listening) << listening.error() << ": " << daemon_->err();
    }

    // The fake services (wakelock_probe serve), answering once they own their names.
    void serve(std::vector<std::string> services) {
        std::vector<std::string> args = {"serve", address()};
        args.insert(args.end(), services.begin(), services.end());
        auto fake = support::Child::spawn({WAKELOCK_PROBE, args, {}}, scratch_->path() / "fake");
        ASSERT_TRUE(fake) << fake.error();
        fake_.emplace(std::move(*fake));
        // The probe prints "ready" only after it owns all the names asked for. Without this wait a
        // watcher could find a name missing and fall back although the test offers that service.
        ASSERT_TRUE(fake_->wait_for_out_line("ready", kDeadline)) << fake_->err();
    }

    std::string address() const { return "unix:path=" + socket_.string(); }
    const std::filesystem::path& dir() const { return scratch_->path(); }
    // The calls the fakes saw, in order.
    std::vector<std::string> calls() const {
        // Needs an earlier serve(). The "ready" line is taken out because it is no call, which
        // lets tests compare the whole list.
        auto lines = fake_->out_lines();
        std::erase(lines, "ready");
        return lines;
    }
    // The default argument is evaluated at the call site, so a wait that fails is reported with
    // the test's own position.
    bool wait_for_call(const std::string& line,
                       std::source_location where = std::source_location::current()) {
        return fake_->wait_for_out_line(line, kDeadline, where);
    }
    // Only the daemon goes; address() and dir() keep working, since the socket path and the
    // scratch directory stay.
    void stop_daemon() { daemon_.reset(); }

  private:
    // Members are destroyed in reverse order: the fake, then the daemon, and last the directory
    // that holds the socket and the paths given to both children.
    std::optional<support::ScratchDir> scratch_;
    std::filesystem::path socket_;
    std::optional<support::Child> daemon_;
    std::optional<support::Child> fake_;
};

// GDBus hands every message between its worker thread and the caller through GLib's futex-based
// locks, which ThreadSanitizer cannot see in the uninstrumented library: it reports GLib's own
// memory as raced, in this process and in the probes. Keep-awake shares nothing across threads of
// its own beyond DesktopState's slots, whose tests run there.
void skip_under_thread_sanitizer() {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "GDBus synchronises through locks ThreadSanitizer cannot see";
#endif
}

class KeepAwake : public testing::Test {
  protected:
    // A skip leaves only the helper, but googletest does not run the test body once SetUp has
    // recorded it.
    void SetUp() override { skip_under_thread_sanitizer(); }
};

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

TEST_F(KeepAwake, OneInhibitWhileBusyAndUnInhibitWithItsCookieWhenIdle) {
    Bus bus;
    ASSERT_NO_FATAL_FAILURE(bus.start());
    ASSERT_NO_FATAL_FAILURE(bus.serve({"screensaver:cookie=7", "power:cookie=90"}));
    Watcher watcher(bus.address());

    // Three busy cycles must lead to a single Inhibit: the cookie is still 7, where a second call
    // would have returned 8.
    for (int i = 0; i < 3; ++i) watcher.cycle(true);
    ASSERT_TRUE(watcher.held());
    EXPECT_STREQ(watcher.held()->inhibitor().bus_name, "org.freedesktop.ScreenSaver");
    EXPECT_EQ(watcher.held()->cookie(), 7u);

    watcher.cycle(false);
    EXPECT_FALSE(watcher.held());
    // Polls for the line instead of reading the calls at once, since the fake prints it in another
    // process. The cookie differs in each round, so the wait for 8 cannot be met by the line for
    // 7.
    ASSERT_TRUE(bus.wait_for_call(kScreenSaver + "UnInhibit 7")) << joined(bus.calls());
    // Busy again: a new inhibitor with a new cookie.
    watcher.cycle(true);
    ASSERT_TRUE(watcher.held());
    EXPECT_EQ(watcher.held()->cookie(), 8u);
    watcher.cycle(false);
    ASSERT_TRUE(bus.wait_for_call(kScreenSaver + "UnInhibit 8")) << joined(bus.calls());

    EXPECT_EQ(bus.calls(),
              (std::vector<std::string>{kScreenSaver + kInhibit, kScreenSaver + "UnInhibit 7",
                                        kScreenSaver + kInhibit, kScreenSaver + "UnInhibit 8"}));
}

struct Fallback {
    const char* name;
    std::vector<std::string> services;
    std::vector<std::string> inhibits;  // the Inhibit calls, in order
};

void PrintTo(const Fallback& fallback, std::ostream* out) {
    *out << fallback.name;
}

// A parameterised test needs a fixture of its own, so the skip is repeated here.
class KeepAwakeFallback : public testing::TestWithParam<Fallback> {
  protected:
    void SetUp() override { skip_under_thread_sanitizer(); }
};

TEST_P(KeepAwakeFallback, PowerManagementGivesTheCookieAndGetsTheUnInhibit) {
    Bus bus;
    ASSERT_NO_FATAL_FAILURE(bus.start());
    ASSERT_NO_FATAL_FAILURE(bus.serve(GetParam().services));
    // The same steps run for an absent, a refusing and a wrongly answering screen saver. In each
    // case the power service must hand out 31 and get that same number back.
    Watcher watcher(bus.address());

    watcher.cycle(true);
    ASSERT_TRUE(watcher.held());
    EXPECT_STREQ(watcher.held()->inhibitor().bus_name, "org.freedesktop.PowerManagement.Inhibit");
    EXPECT_EQ(watcher.held()->cookie(), 31u);
    watcher.cycle(false);
    ASSERT_TRUE(bus.wait_for_call(kPower + "UnInhibit 31")) << joined(bus.calls());

    // The screen saver's failed Inhibit stays in the list, but no UnInhibit may follow it, as it
    // never gave a cookie.
    auto expected = GetParam().inhibits;
    expected.push_back(kPower + "UnInhibit 31");
    EXPECT_EQ(bus.calls(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    , KeepAwakeFallback,
    testing::Values(Fallback{"ScreenSaverAbsent", {"power:cookie=31"}, {kPower + kInhibit}},
                    Fallback{"ScreenSaverRefuses",
                             {"screensaver:error", "power:cookie=31"},
                             {kScreenSaver + kInhibit, kPower + kInhibit}},
                    Fallback{"ScreenSaverAnswersNoCookie",
                             {"screensaver:wrong", "power:cookie=31"},
                             {kScreenSaver + kInhibit, kPower + kInhibit}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeepAwake, NoInhibitorPrintsOneLineAndRetriesEachCycle) {
    Bus bus;
    ASSERT_NO_FATAL_FAILURE(bus.start());
    ASSERT_NO_FATAL_FAILURE(bus.serve({"screensaver:error", "power:wrong"}));
    Watcher watcher(bus.address());

    testing::internal::CaptureStderr();
    // All three cycles fail, yet the captured text must hold the message once. It gives the reason
    // for both services, in the order in which they were tried.
    for (int i = 0; i < 3; ++i) watcher.cycle(true);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(watcher.held());
    EXPECT_EQ(err,
              "mirn: could not keep the display awake (no session-bus idle inhibitor answered "
              "(org.freedesktop.ScreenSaver: GDBus.Error:org.freedesktop.DBus.Error.Failed: "
              "inhibiting is refused here; org.freedesktop.PowerManagement.Inhibit: unreadable "
              "reply)); retrying while playback continues\n");
    ASSERT_TRUE(bus.wait_for_call(kPower + kInhibit));
    const auto calls = bus.calls();
    // Three calls to each service show that only the message is held back: every busy cycle asks
    // both again.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), kScreenSaver + kInhibit), 3) << joined(calls);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), kPower + kInhibit), 3) << joined(calls);
}

TEST(KeepAwakeWithoutBus, NoBusIsTheFailureLine) {
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    // Nothing listens at this path, so the connection itself fails before any service could be
    // asked.
    Watcher watcher("unix:path=" + (scratch->path() / "no-bus").string());
    testing::internal::CaptureStderr();
    watcher.cycle(true);
    watcher.cycle(true);
    std::string err = testing::internal::GetCapturedStderr();
    // Only the start is compared, since the rest is the connection error's own wording. A rfind
    // from position 0 finds the prefix at the very start or not at all.
    EXPECT_EQ(err.rfind("mirn: could not keep the display awake (no session bus: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// The thread itself over the shell's state: a registered stop URL alone keeps the display awake.
TEST_F(KeepAwake, TheThreadHoldsWhileAStopUrlIsRegistered) {
    Bus bus;
    ASSERT_NO_FATAL_FAILURE(bus.start());
    ASSERT_NO_FATAL_FAILURE(bus.serve({"screensaver:cookie=5"}));
    auto app = framework::testing::headless_app(framework::Context({}, framework::Assets()));
    auto state =
        std::make_shared<DesktopState>(std::make_shared<events::EventPump>(), nullptr, nullptr);
    app.manage(state);
    // The short period keeps the test quick and lets several cycles pass while the URL is set; the
    // exact list at the end then shows that they caused no second Inhibit.
    wakelock::spawn(app, {.period = 20ms, .bus_address = bus.address()});

    *state->active_stop.lock() = "https://media.test/stop";
    // The Inhibit has to be seen before the URL is cleared. Otherwise both changes could fall
    // between two cycles and the thread would never notice a busy state.
    ASSERT_TRUE(bus.wait_for_call(kScreenSaver + kInhibit)) << joined(bus.calls());
    state->active_stop.lock()->reset();
    ASSERT_TRUE(bus.wait_for_call(kScreenSaver + "UnInhibit 5")) << joined(bus.calls());
    EXPECT_EQ(bus.calls(),
              (std::vector<std::string>{kScreenSaver + kInhibit, kScreenSaver + "UnInhibit 5"}));
}

// The session bus going away ends no process: the watcher's next take just fails.
TEST_F(KeepAwake, TheProcessOutlivesItsSessionBus) {
    Bus bus;
    ASSERT_NO_FATAL_FAILURE(bus.start());
    ASSERT_NO_FATAL_FAILURE(bus.serve({"screensaver:cookie=3"}));
    const auto flag = bus.dir() / "bus-stopped";
    auto probe = support::Child::spawn(
        {WAKELOCK_PROBE, {"hold", flag.string()}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}},
        bus.dir() / "probe");
    ASSERT_TRUE(probe) << probe.error();
    ASSERT_TRUE(probe->wait_for_out_line("held org.freedesktop.ScreenSaver 3", kDeadline))
        << probe->err();

    // The daemon is stopped before the flag is written, because the probe takes the flag to mean
    // that the bus has gone.
    bus.stop_daemon();
    std::ofstream(flag) << "stopped\n";
    auto status = probe->wait(kDeadline);
    ASSERT_TRUE(status) << status.error() << "\n" << probe->err();
    // GLib by default ends a process whose shared session bus connection closes. Status 0 together
    // with "busy again" shows that the probe got past that point.
    EXPECT_EQ(*status, 0) << probe->err();
    EXPECT_EQ(probe->out_lines(), (std::vector<std::string>{"held org.freedesktop.ScreenSaver 3",
                                                            "released", "busy again"}));
    auto lines = probe->err_lines();
    // The single line comes from the busy cycle after the bus has gone; going idle on the closed
    // connection must print nothing.
    ASSERT_EQ(lines.size(), 1u) << probe->err();
    EXPECT_EQ(lines[0].rfind("mirn: could not keep the display awake (", 0), 0u) << lines[0];
}

}  // namespace
