// Discovery on a real mDNS network that nobody else can see: this test process moves into network
// and mount namespaces of its own (a tmpfs over /run, loopback up, a veth pair whose ends both stay
// inside), starts a system bus and avahi-daemon there and publishes adverts with
// avahi-publish-service. Every process it starts it stops by its pid. Where no namespace can be
// made (not root), the tests are skipped.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "discovery/commands.h"
#include "discovery/discovery.h"
#include "events/events.h"
#include "framework/testing/testing.h"
#include "state/desktop_state.h"
#include "support/child.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using json::Value;

constexpr char kBusSocket[] = "/run/dbus/system_bus_socket";
constexpr auto kGenerous = 30s;  // a loaded CI machine resolves in a few seconds at worst

// Polls `done` every 20 ms until it holds or `timeout` passed; then says what it waited for.
::testing::AssertionResult eventually(const std::string& what, const std::function<bool()>& done,
                                      std::chrono::milliseconds timeout = kGenerous) {
    auto waited = support::wait_until(what, done, timeout, 20ms);
    if (!waited) return ::testing::AssertionFailure() << waited.error();
    return ::testing::AssertionSuccess();
}

std::string program(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        auto path = std::filesystem::path(dir) / name;
        if (access(path.c_str(), X_OK) == 0) return path.string();
    }
    return name;  // the start fails and says so
}

// Why this process has no namespaces of its own; none once it has them.
std::optional<std::string> g_no_namespace = "not set up yet";
// What went wrong in setting them up, past the point of a skip.
std::optional<std::string> g_setup_error;
std::optional<support::ScratchDir> g_scratch;

base::Result<void> run(const std::string& name, std::vector<std::string> args) {
    auto child = support::Child::spawn({program(name), std::move(args), {}}, g_scratch->path());
    if (!child) return std::move(child).take_error();
    auto status = child->wait(20s);
    if (!status) return base::err(name + ": " + status.error());
    if (*status != 0)
        return base::err(name + " exited with " + std::to_string(*status) + ": " + child->err());
    return {};
}

// Private network and mount namespaces for this process and everything it starts: an empty /run
// (so the system bus and avahi-daemon found there are the test's own), loopback up, and the veth
// pair d0/d1 with 10.0.0.9 on d0.
base::Result<void> isolate() {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        g_no_namespace = std::string("unshare: ") + std::strerror(errno);
        return {};
    }
    // Nothing mounted from here on may reach the machine's own mount table.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return base::err(std::string("making / private: ") + std::strerror(errno));
    if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return base::err(std::string("a tmpfs over /run: ") + std::strerror(errno));
    g_no_namespace.reset();
    // The system bus comes from the test's /run, whatever the environment said.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", (std::string("unix:path=") + kBusSocket).c_str(), 1);
    for (auto args : std::vector<std::vector<std::string>>{
             {"link", "set", "lo", "up"},
             {"link", "add", "d0", "type", "veth", "peer", "name", "d1"},
             {"addr", "add", "10.0.0.9/24", "dev", "d0"},
             {"link", "set", "d1", "up"},
             {"link", "set", "d0", "up"},
         }) {
        if (auto done = run("ip", args); !done) return done;
    }
    return {};
}

// avahi's org.freedesktop.Avahi.Server.GetState on the test's system bus, asked with dbus-send
// (GDBus's own thread would be the only thread of the test that ThreadSanitizer cannot follow);
// none while it does not answer.
std::optional<int> avahi_state(const std::filesystem::path& dir) {
    auto child = support::Child::spawn(
        {program("dbus-send"),
         {"--system", "--print-reply=literal", "--reply-timeout=1000",
          "--dest=org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server.GetState"},
         {}},
        dir);
    if (!child || child->wait(5s).value_or(-1) != 0) return std::nullopt;
    auto out = child->out();  // "   int32 2"
    auto at = out.find("int32 ");
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(out.c_str() + at + 6);
}

// Stops a child by its pid: SIGTERM, then its exit within 10 s (or SIGKILL).
void stop(std::optional<support::Child>& child) {
    if (!child) return;
    kill(child->pid(), SIGTERM);
    (void)child->wait(10s);
    child.reset();
}

class LanTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto scratch = support::ScratchDir::create();
        if (!scratch) {
            g_setup_error = scratch.error();
            return;
        }
        g_scratch.emplace(std::move(*scratch));
        if (auto isolated = isolate(); !isolated) g_setup_error = isolated.error();
    }

    void SetUp() override {
        ASSERT_FALSE(g_setup_error) << *g_setup_error;
        if (g_no_namespace) {
            GTEST_SKIP() << "no private network namespace can be made here (" << *g_no_namespace
                         << "); the LAN test needs root";
        }
        dir_ = g_scratch->path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "avahi-daemon.conf") << "[server]\n"
                                                     "host-name=mirn-lan-test\n"
                                                     "domain-name=local\n"
                                                     "use-ipv4=yes\n"
                                                     "use-ipv6=yes\n"
                                                     "allow-interfaces=lo,d0\n"
                                                     "enable-dbus=yes\n"
                                                     "[wide-area]\n"
                                                     "enable-wide-area=no\n"
                                                     "[publish]\n"
                                                     "publish-hinfo=no\n"
                                                     "publish-workstation=no\n"
                                                     "[reflector]\n"
                                                     "enable-reflector=no\n";
        std::filesystem::create_directories("/run/dbus");
        std::filesystem::remove(kBusSocket);  // an earlier test's
        start(bus_, "bus", "dbus-daemon", {"--system", "--nofork", "--nopidfile"});
        ASSERT_TRUE(eventually("the system bus socket " + std::string(kBusSocket), [] {
            return std::filesystem::exists(kBusSocket);
        })) << (bus_ ? bus_->err() : "");
        start_avahi();
    }

    void TearDown() override {
        for (auto& publisher : publishers_) stop(publisher);
        stop(avahi_);
        stop(bus_);
    }

    // Starts `name` into `slot`, with its output in a directory of its own.
    void start(std::optional<support::Child>& slot, const std::string& label,
               const std::string& name, std::vector<std::string> args) {
        auto dir = dir_ / (label + "-" + std::to_string(started_++));
        std::filesystem::create_directories(dir);
        auto child = support::Child::spawn({program(name), std::move(args), {}}, dir);
        ASSERT_TRUE(child) << name << ": " << child.error();
        slot.emplace(std::move(*child));
    }

    // avahi-daemon in the foreground, ready once its server state is "running" (2).
    void start_avahi() {
        start(avahi_, "avahi", "avahi-daemon",
              {"--no-chroot", "--no-rlimits", "-f", (dir_ / "avahi-daemon.conf").string()});
        auto dir = dir_ / "get-state";
        ASSERT_TRUE(eventually("avahi-daemon to answer GetState with 2 (running)", [&] {
            return avahi_state(dir) == 2;
        })) << (avahi_ ? avahi_->err() : "");
    }

    // An advert of "Den Server" with these TXT strings; stopped with the test or by `stop`.
    std::optional<support::Child>& publish(std::vector<std::string> txt,
                                           const std::string& name = "Den Server") {
        std::vector<std::string> args = {"-s", name, "_mirn._tcp", "8096"};
        args.insert(args.end(), txt.begin(), txt.end());
        start(publishers_.emplace_back(), "publish", "avahi-publish-service", std::move(args));
        return publishers_.back();
    }

    std::filesystem::path dir_;
    int started_ = 0;
    std::optional<support::Child> bus_;
    std::optional<support::Child> avahi_;
    std::list<std::optional<support::Child>> publishers_;  // stable references
};

// The page's list without the ages, which move.
Value list_without_ages(DesktopState& state) {
    Value list = discovery::discovery_list(state);
    for (auto& server : list) server.erase("lastSeenMs");
    return list;
}

const std::vector<std::string> kDenTxt = {
    "id=Den-ABC",   "name=Den", "ver=1.2",
    "PORT= +8443 ", "tls=1",    "lanUrl=https://den.example:8443/",
};

Value den(std::vector<std::string> addresses) {
    return Value{{"serverId", "den-abc"}, {"name", "Den"},
                 {"version", "1.2"},      {"port", 8443},
                 {"tls", true},           {"advertisedLanUrl", "https://den.example:8443/"},
                 {"addresses", addresses}};
}

// The latest "discovery-changed" the page would have got from `pump` so far.
struct PageEvents {
    std::shared_ptr<events::EventPump> pump;
    Value latest = nullptr;

    const Value& poll() {
        for (auto& [name, value] : pump->drain_shell(std::chrono::steady_clock::now())) {
            if (name == "discovery-changed") latest = value;
        }
        return latest;
    }
    bool says(std::uint64_t count, std::uint64_t revision) {
        return poll() == Value{{"count", count}, {"revision", revision}};
    }
};

TEST_F(LanTest, AServerAppearsChangesAndLeavesInThePagesList) {
    auto state = std::make_shared<DesktopState>(std::make_shared<events::EventPump>(), nullptr,
                                                std::make_shared<discovery::DiscoveryRegistry>());
    auto app = framework::testing::headless_app(framework::Context({}, {}));
    ASSERT_TRUE(app.manage(state));
    discovery::spawn(app);
    PageEvents page{state->pump};

    auto& publisher = publish(kDenTxt);
    // Seen on lo and on d0 (over IPv4 and IPv6 there): one server with both IPv4 addresses.
    const Value both = Value::array({den({"10.0.0.9", "127.0.0.1"})});
    ASSERT_TRUE(eventually("the server on both interfaces in discovery_list", [&] {
        return list_without_ages(*state) == both;
    })) << list_without_ages(*state).dump();
    auto revision = state->discovery->revision();
    EXPECT_TRUE(eventually("discovery-changed with count 1 and the registry's revision", [&] {
        return page.says(1, revision);
    })) << page.latest.dump();
    EXPECT_LT(discovery::discovery_list(*state)[0]["lastSeenMs"].get<std::uint64_t>(), 900000u);

    // d0 going away takes its address along; the server stays.
    ASSERT_TRUE(run("ip", {"link", "set", "d0", "down"}));
    EXPECT_TRUE(eventually("the server with only 127.0.0.1 in discovery_list", [&] {
        return list_without_ages(*state) == Value::array({den({"127.0.0.1"})});
    })) << list_without_ages(*state).dump();
    EXPECT_TRUE(eventually("discovery-changed with count 1, one revision later", [&] {
        return page.says(1, revision + 1);
    })) << page.latest.dump();

    stop(publisher);
    EXPECT_TRUE(eventually("an empty discovery_list after the advert was withdrawn", [&] {
        return discovery::discovery_list(*state) == Value::array();
    })) << list_without_ages(*state).dump();
    EXPECT_TRUE(eventually("discovery-changed with count 0, two revisions later", [&] {
        return page.says(0, revision + 2);
    })) << page.latest.dump();
    ASSERT_TRUE(run("ip", {"link", "set", "d0", "up"}));
}

TEST_F(LanTest, ADaemonThatWentAwayIsLookedForAgainAndItsServersKept) {
    auto registry = std::make_shared<discovery::DiscoveryRegistry>();
    auto pump = std::make_shared<events::EventPump>();
    // Real time, except that each pause of the loop passes at once (after a breath, so the retries
    // do not spin) and is added to the clock.
    std::atomic<std::int64_t> skipped_ns{0};
    std::atomic<int> pauses{0};
    discovery::Timing timing{
        .now =
            [&] { return discovery::Clock::now() + std::chrono::nanoseconds(skipped_ns.load()); },
        .sleep =
            [&](discovery::Clock::duration d) {
                std::this_thread::sleep_for(5ms);
                skipped_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
                ++pauses;
            },
    };
    std::atomic<bool> done{false};
    auto loop = base::spawn_thread({.name = "lan-test-browse"}, [&] {
        discovery::Browser browser(registry, pump, timing);
        while (!done) browser.run_daemon();
    });
    ASSERT_TRUE(loop) << loop.error();
    // However the test ends: the loop leaves once its daemon is gone.
    struct Ending {
        std::optional<support::Child>& avahi;
        std::atomic<bool>& done;
        base::Thread& loop;
        ~Ending() {
            done = true;
            stop(avahi);
            loop.join();
        }
    } ending{avahi_, done, *loop};

    publish(kDenTxt);
    ASSERT_TRUE(eventually("the server in the registry", [&] {
        auto list = registry->snapshot(timing.now());
        return list.size() == 1 && list[0].addresses.size() == 2;
    }));
    ASSERT_EQ(pauses.load(), 0);

    // The daemon goes (its publisher with it): the loop waits 30 s, in pauses of a second at
    // most, then keeps trying.
    stop(avahi_);
    for (auto& publisher : publishers_) stop(publisher);
    EXPECT_TRUE(
        eventually("more than one 30 s wait of the browse loop", [&] { return pauses > 30; }));
    auto kept = registry->snapshot(timing.now());
    ASSERT_EQ(kept.size(), 1u) << "the registry outlives the daemon";
    EXPECT_EQ(kept[0].version, "1.2");

    // A fresh daemon with a changed advert: the loop finds it.
    start_avahi();
    auto changed = kDenTxt;
    changed[2] = "ver=1.3";
    publish(changed);
    EXPECT_TRUE(eventually("version 1.3 from the fresh daemon", [&] {
        auto list = registry->snapshot(timing.now());
        return list.size() == 1 && list[0].version == "1.3";
    }));
}

// The browse loop on a thread of its own, on real time plus whatever the test adds with `skip`;
// stopped, with the daemon, when it goes.
struct OwnLoop {
    std::shared_ptr<discovery::DiscoveryRegistry> registry =
        std::make_shared<discovery::DiscoveryRegistry>();
    std::shared_ptr<events::EventPump> pump = std::make_shared<events::EventPump>();
    std::atomic<std::int64_t> skipped_ns{0};
    discovery::Timing timing{
        .now =
            [this] {
                return discovery::Clock::now() + std::chrono::nanoseconds(skipped_ns.load());
            },
        .sleep = [](discovery::Clock::duration d) { std::this_thread::sleep_for(d); },
    };
    std::atomic<bool> done{false};
    std::optional<base::Thread> thread;

    void skip(discovery::Clock::duration d) {
        skipped_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    }
    std::vector<discovery::DiscoveredServer> list() { return registry->snapshot(timing.now()); }
    bool lists(const std::string& name) {
        auto servers = list();
        return std::any_of(servers.begin(), servers.end(),
                           [&](const auto& s) { return s.name == name; });
    }
};

TEST_F(LanTest, AFloodOfShortLivedAdvertsLeavesTheServersStillAdvertisedListed) {
    OwnLoop loop;
    auto started = base::spawn_thread({.name = "lan-test-browse"}, [&] {
        discovery::Browser browser(loop.registry, loop.pump, loop.timing);
        while (!loop.done) browser.run_daemon();
    });
    ASSERT_TRUE(started) << started.error();
    loop.thread.emplace(std::move(*started));
    struct Ending {
        std::optional<support::Child>& avahi;
        OwnLoop& loop;
        ~Ending() {
            loop.done = true;
            stop(avahi);
            loop.thread->join();
        }
    } ending{avahi_, loop};

    publish(kDenTxt);
    ASSERT_TRUE(eventually("Den in the registry", [&] { return loop.lists("Den"); }));

    // More names than the list holds, each gone as soon as it was announced.
    constexpr int kFlood = 100;
    std::vector<std::optional<support::Child>*> flood;
    for (int i = 0; i < kFlood; ++i) {
        auto id = std::to_string(i);
        flood.push_back(&publish({"id=flood-" + id, "name=Flood " + id}, "Flood " + id));
    }
    for (auto* publisher : flood) {
        ASSERT_TRUE(*publisher);
        ASSERT_TRUE((*publisher)->wait_for_err_line("Established under name", kGenerous))
            << (*publisher)->err();
    }
    ASSERT_TRUE(eventually("the registry full during the flood", [&] {
        return loop.list().size() == discovery::MAX_ENTRIES;
    })) << loop.list().size();
    for (auto* publisher : flood) kill((*publisher)->pid(), SIGTERM);
    for (auto* publisher : flood) stop(*publisher);

    EXPECT_TRUE(eventually("Den alone in the registry once the flood went by", [&] {
        auto servers = loop.list();
        return servers.size() == 1 && servers[0].name == "Den";
    })) << loop.list().size();

    // Still advertised a quarter of an hour later, though Avahi had nothing new to say of it. The
    // loop sees what is still advertised anew once a second: an advert that resolves within the
    // second of the jump may be listed before it, so Den's return is waited for.
    loop.skip(discovery::MAX_AGE + 1s);
    publish({"id=attic", "name=Attic"}, "Attic Server");
    ASSERT_TRUE(eventually("Attic in the registry", [&] { return loop.lists("Attic"); }));
    EXPECT_TRUE(
        eventually("Den still listed a quarter of an hour on", [&] { return loop.lists("Den"); }));
}

}  // namespace
