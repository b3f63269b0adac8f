// The browse loop over synthetic adverts and over a system bus that is not there: what reaches the
// registry and the page, the 30 s retries and the pruning that goes on meanwhile, on an injected
// clock. ctest points the system bus at a socket that does not exist (DBUS_SYSTEM_BUS_ADDRESS).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/commands.h"
#include "discovery/discovery.h"
#include "events/events.h"
#include "state/desktop_state.h"

namespace {

using namespace std::chrono_literals;
using discovery::Browser;
using json::Value;

// A clock that moves only when the loop sleeps, or when the test moves it.
struct FakeTime {
    discovery::Instant now = discovery::Clock::now();
    std::vector<discovery::Clock::duration> sleeps;
    std::function<void()> on_sleep;

    discovery::Timing timing() {
        return discovery::Timing{
            .now = [this] { return now; },
            .sleep =
                [this](discovery::Clock::duration d) {
                    if (on_sleep) on_sleep();
                    sleeps.push_back(d);
                    now += d;
                },
        };
    }
};

struct Fixture {
    std::shared_ptr<discovery::DiscoveryRegistry> registry =
        std::make_shared<discovery::DiscoveryRegistry>();
    std::shared_ptr<events::EventPump> pump = std::make_shared<events::EventPump>();
    FakeTime time;
    Browser browser{registry, pump, time.timing()};
    discovery::Instant drained = time.now;

    // The "discovery-changed" value the page would get next, if any.
    std::optional<Value> rung() {
        drained += 1s;  // past the pump's per-name interval
        for (auto& [name, value] : pump->drain_shell(drained)) {
            if (name == "discovery-changed") return value;
        }
        return std::nullopt;
    }
};

Value changed(std::uint64_t count, std::uint64_t revision) {
    return Value{{"count", count}, {"revision", revision}};
}

discovery::ResolvedService advert(std::string full_name, std::vector<discovery::TxtProperty> txt,
                                  std::uint16_t port = 8096) {
    discovery::ResolvedService s;
    s.full_name = std::move(full_name);
    s.port = port;
    s.addresses = {discovery::Ipv4{10, 0, 0, 9}};
    s.txt = std::move(txt);
    return s;
}

TEST(Browser, EachChangeRingsOnceWithTheNextRevision) {
    Fixture f;
    f.browser.resolved(advert("den", {{"id", "ABC"}, {"name", "Den"}}));
    EXPECT_EQ(f.rung(), changed(1, 1));
    ASSERT_EQ(f.registry->snapshot(f.time.now).size(), 1u);
    EXPECT_EQ(f.registry->snapshot(f.time.now)[0].server_id, "abc");

    // The same advert again: nothing to tell, but the entry is fresh again.
    f.time.now += 100s;
    f.browser.resolved(advert("den", {{"id", "ABC"}, {"name", "Den"}}));
    EXPECT_EQ(f.rung(), std::nullopt);
    EXPECT_EQ(f.registry->snapshot(f.time.now)[0].last_seen_ms, 0u);

    f.browser.resolved(advert("den", {{"id", "ABC"}, {"name", "Den"}, {"ver", "2"}}));
    EXPECT_EQ(f.rung(), changed(1, 2));
    // No usable port: ignored, whatever else it says.
    f.browser.resolved(advert("other", {{"name", "Other"}, {"port", "0"}}, 0));
    EXPECT_EQ(f.rung(), std::nullopt);
    f.browser.removed("other");
    EXPECT_EQ(f.rung(), std::nullopt);
    f.browser.resolved(advert("second", {}));
    f.browser.removed("den");
    EXPECT_EQ(f.rung(), changed(1, 4));  // the page gets the latest of the two
    f.browser.removed("second");
    EXPECT_EQ(f.rung(), changed(0, 5));
    EXPECT_EQ(f.registry->revision(), 5u);
}

TEST(Browser, PrunesAtMostOnceASecondAndRingsTheCountLeft) {
    Fixture f;
    const auto start = f.time.now;
    f.browser.resolved(advert("old", {}));
    f.time.now += 10s;
    f.browser.resolved(advert("young", {}));
    ASSERT_EQ(f.rung(), changed(2, 2));

    f.time.now = start + 900s - 1ms;
    f.browser.prune_if_due(f.time.now);
    EXPECT_EQ(f.rung(), std::nullopt);
    // The next prune is due a second after that one, not before.
    f.time.now = start + 900s;
    f.browser.prune_if_due(f.time.now);
    EXPECT_EQ(f.registry->snapshot(f.time.now).size(), 1u);
    EXPECT_EQ(f.rung(), std::nullopt);
    f.time.now = start + 901s;
    f.browser.prune_if_due(f.time.now);
    EXPECT_EQ(f.rung(), changed(1, 3));
}

TEST(Browser, WithoutADaemonItRetriesEvery30SecondsAndEntriesStillAgeOut) {
    struct Nobody : discovery::avahi::Daemon::Listener {
        void resolved(const discovery::ResolvedService&) override {}
        void removed(const std::string&) override {}
    } nobody;
    auto probe = discovery::avahi::Daemon::connect(nobody);
    ASSERT_FALSE(probe) << "an avahi-daemon answered on the system bus; this test needs none";
    EXPECT_NE(probe.error().find("avahi-daemon"), std::string::npos) << probe.error();

    Fixture f;
    const auto start = f.time.now;
    f.browser.resolved(advert("den", {}));
    ASSERT_EQ(f.rung(), changed(1, 1));
    std::optional<discovery::Instant> pruned_at;
    f.time.on_sleep = [&] {
        if (!pruned_at && f.registry->revision() == 2) pruned_at = f.time.now;
    };

    int attempts = 0;
    while (!pruned_at) {
        ASSERT_LT(attempts, 40) << "waited for the entry to age out while retrying";
        auto before = f.time.now;
        f.time.sleeps.clear();
        f.browser.run_daemon();
        ++attempts;
        // One failed connection, then 30 s in steps of at most a second.
        EXPECT_EQ(f.time.now - before, 30s);
        EXPECT_EQ(f.time.sleeps.size(), 30u);
        for (auto d : f.time.sleeps) EXPECT_LE(d, 1s);
    }
    EXPECT_EQ(*pruned_at, start + 900s);
    EXPECT_EQ(attempts, 31);  // the 31st starts at 900 s
    EXPECT_EQ(f.rung(), changed(0, 2));
}

TEST(DiscoveryList, AnswersTheRegistrysServersAsJson) {
    DesktopState state(std::make_shared<events::EventPump>(), nullptr,
                       std::make_shared<discovery::DiscoveryRegistry>());
    EXPECT_EQ(discovery::discovery_list(state), Value::array());
    EXPECT_EQ(state.discovery->revision(), 0u);

    discovery::DiscoveredServer den;
    den.name = "Den";
    den.port = 8096;
    ASSERT_TRUE(state.discovery->record("den", den, discovery::Clock::now() - 2s));
    auto list = discovery::discovery_list(state);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "Den");
    EXPECT_GE(list[0]["lastSeenMs"].get<std::uint64_t>(), 2000u);
    EXPECT_EQ(list[0]["advertisedLanUrl"], nullptr);
}

}  // namespace
