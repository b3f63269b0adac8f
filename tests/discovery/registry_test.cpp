// The discovery registry with injected instants: what counts as a change, eviction at 64 entries,
// ageing at 900 s, the list's order and its JSON.
#include "discovery/registry/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using discovery::Change;
using discovery::DiscoveredServer;
using discovery::DiscoveryRegistry;
using json::Value;

// Each time given to a registry is this instant plus a fixed offset, so an age of 900 s is reached
// without sleeping and the results do not depend on how fast a test runs.
const discovery::Instant kStart = discovery::Clock::now();

// Two calls with the same arguments give equal descriptions, which the re-sighting tests rely on.
// tls, advertised_lan_url and last_seen_ms keep the struct's own defaults.
DiscoveredServer server(std::string name, std::string id = "id",
                        std::vector<std::string> addresses = {"10.0.0.2"}) {
    DiscoveredServer s;
    s.server_id = std::move(id);
    s.name = std::move(name);
    s.version = "1.0";
    s.port = 8096;
    s.addresses = std::move(addresses);
    return s;
}

std::vector<std::string> names_of(const std::vector<DiscoveredServer>& list) {
    std::vector<std::string> names;
    for (const auto& s : list) names.push_back(s.name);
    return names;
}

// Each row changes a single field of a stored server, so a field left out of the registry's
// comparison fails under its own label.
TEST(Registry, ASightingIsAChangeWhenItsNameIsNewOrAnyFieldDiffers) {
    struct Case {
        const char* field;
        std::function<void(DiscoveredServer&)> edit;
    };
    // The two advertisedLanUrl rows keep unset and empty apart: going from no URL to an empty one
    // also counts as a change.
    const Case cases[] = {
        {"serverId", [](auto& s) { s.server_id = "other"; }},
        {"name", [](auto& s) { s.name = "Other"; }},
        {"version", [](auto& s) { s.version = "1.1"; }},
        {"port", [](auto& s) { s.port = 8097; }},
        {"tls", [](auto& s) { s.tls = true; }},
        {"advertisedLanUrl set", [](auto& s) { s.advertised_lan_url = "https://a.example/"; }},
        {"advertisedLanUrl empty", [](auto& s) { s.advertised_lan_url = ""; }},
        {"addresses added", [](auto& s) { s.addresses.push_back("10.0.0.3"); }},
        {"addresses replaced", [](auto& s) { s.addresses = {"10.0.0.20"}; }},
        {"addresses emptied", [](auto& s) { s.addresses.clear(); }},
    };
    for (const auto& c : cases) {
        // A fresh registry for each row makes the expected revisions start again from 1.
        DiscoveryRegistry registry;
        // Change holds the new revision first and the number of entries second, so the first
        // sighting gives {1, 1}.
        ASSERT_EQ(registry.record("den", server("Den"), kStart), (Change{1, 1})) << c.field;
        auto changed = server("Den");
        c.edit(changed);
        EXPECT_EQ(registry.record("den", changed, kStart + 1s), (Change{2, 1})) << c.field;
        // Repeating the edited description shows that the second call stored it. Had it only
        // reported the difference, this call would report it again.
        EXPECT_EQ(registry.record("den", changed, kStart + 2s), std::nullopt) << c.field;
        EXPECT_EQ(registry.revision(), 2u) << c.field;
    }
}

TEST(Registry, AnUnchangedSightingReportsNothingButResetsTheAge) {
    DiscoveryRegistry registry;
    auto den = server("Den");
    den.last_seen_ms = 5;  // not part of the description
    ASSERT_TRUE(registry.record("den", den, kStart));
    EXPECT_EQ(registry.snapshot(kStart + 600s).at(0).last_seen_ms, 600000u);

    // This sighting does not carry the 5 set above, yet it is no change, because last_seen_ms
    // stays out of the comparison.
    EXPECT_EQ(registry.record("den", server("Den"), kStart + 600s), std::nullopt);
    EXPECT_EQ(registry.revision(), 1u);
    EXPECT_EQ(registry.snapshot(kStart + 600s).at(0).last_seen_ms, 0u);
    // Seen again 600 s later, it outlives the first sighting's 900 s.
    EXPECT_EQ(registry.prune(kStart + 1000s), std::nullopt);
    // At 1000 s the entry is 400 s old, counted from the second sighting.
    EXPECT_EQ(registry.snapshot(kStart + 1000s).size(), 1u);
}

TEST(Registry, RemovingReportsTheEntriesLeftAndNothingForUnknownNames) {
    DiscoveryRegistry registry;
    ASSERT_TRUE(registry.record("a", server("A"), kStart));
    ASSERT_TRUE(registry.record("b", server("B"), kStart));
    EXPECT_EQ(registry.remove("missing"), std::nullopt);
    // The two sightings took revisions 1 and 2, so this removal is revision 3 and leaves one
    // entry.
    EXPECT_EQ(registry.remove("a"), (Change{3, 1}));
    EXPECT_EQ(registry.remove("a"), std::nullopt);
    // The two removals that found nothing used up no revision, so this one is 4.
    EXPECT_EQ(registry.remove("b"), (Change{4, 0}));
    EXPECT_TRUE(registry.snapshot(kStart).empty());
    EXPECT_EQ(registry.revision(), 4u);  // never reset
}

// Pads to two digits so that text order matches number order for 0 to 63. Unpadded, "s10" would
// sort before "s9", and the tie-break test depends on the smaller name.
std::string numbered(int i) {
    return (i < 10 ? "s0" : "s") + std::to_string(i);
}

TEST(Registry, ANewNameAtCapacityEvictsTheStalestEntry) {
    DiscoveryRegistry registry;
    // Sightings lie one second apart, from s00 at kStart to s63 at kStart + 63 s, so s00 alone is
    // the stalest.
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(registry.record(numbered(i), server(numbered(i)), kStart + i * 1s));
    }
    ASSERT_EQ(registry.revision(), 64u);

    // One change: the eviction and the new entry together.
    EXPECT_EQ(registry.record("new", server("new"), kStart + 100s), (Change{65, 64}));
    // The size stays at 64 because s00 left as the new name came in.
    auto names = names_of(registry.snapshot(kStart + 100s));
    EXPECT_EQ(names.size(), 64u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "s00"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "new"), 1);

    // A re-sighting of a stored name never evicts.
    EXPECT_EQ(registry.record("s01", server("s01"), kStart + 101s), std::nullopt);
    EXPECT_EQ(registry.snapshot(kStart + 101s).size(), 64u);
}

TEST(Registry, EvictionTakesTheSmallerNameOfEqualSightingsAndNeverANewerOne) {
    // "b" goes in before "a", so insertion order alone would not give the expected answer.
    discovery::Entries few;
    few.emplace("b", discovery::Entry{server("b"), kStart});
    few.emplace("a", discovery::Entry{server("a"), kStart});
    few.emplace("c", discovery::Entry{server("c"), kStart + 1s});
    auto stalest = discovery::evict_stalest(few);
    ASSERT_TRUE(stalest);
    EXPECT_EQ(stalest->first, "a");
    EXPECT_EQ(stalest->second, kStart);
    EXPECT_EQ(discovery::evict_stalest({}), std::nullopt);

    // s00 and s01 share the oldest sighting.
    DiscoveryRegistry registry;
    // The offset is max(i - 1, 0) seconds: 0 for both s00 and s01, 1 for s02, and 62 for s63. Only
    // the name can decide between the first two.
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(
            registry.record(numbered(i), server(numbered(i)), kStart + std::max(i - 1, 0) * 1s));
    }
    EXPECT_TRUE(registry.record("x", server("x"), kStart + 200s));
    auto names = names_of(registry.snapshot(kStart + 200s));
    EXPECT_EQ(std::count(names.begin(), names.end(), "s00"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "s01"), 1);

    // A new name seen no later than the stalest entry is dropped: nothing changes.
    auto revision = registry.revision();
    // After s00 has gone, s01 is the stalest, seen at kStart. "late" carries that same instant, so
    // a newcomer must be strictly later than the stalest entry to displace it.
    EXPECT_EQ(registry.record("late", server("late"), kStart), std::nullopt);
    EXPECT_EQ(registry.revision(), revision);
    names = names_of(registry.snapshot(kStart + 200s));
    EXPECT_EQ(std::count(names.begin(), names.end(), "late"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "s01"), 1);
}

TEST(Registry, EntriesAgeOutAt900Seconds) {
    DiscoveryRegistry registry;
    ASSERT_TRUE(registry.record("old", server("Old"), kStart));
    ASSERT_TRUE(registry.record("young", server("Young"), kStart + 10s));

    // One millisecond short of the limit, where both entries must still be listed and kept.
    auto almost = kStart + 899999ms;
    auto listed = registry.snapshot(almost);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "Old");
    EXPECT_EQ(listed[0].last_seen_ms, 899999u);
    // 899999999 us is 899999.999 ms. Rounding to the nearest would show 900000, an age at which
    // the entry is no longer listed.
    EXPECT_EQ(registry.snapshot(kStart + 899999999us).at(0).last_seen_ms, 899999u);  // truncated
    EXPECT_EQ(registry.prune(almost), std::nullopt);

    // The list leaves out an entry at exactly 900 s even though prune has not removed it yet.
    // Young is 890 s old here.
    EXPECT_EQ(names_of(registry.snapshot(kStart + 900s)), std::vector<std::string>{"Young"});
    EXPECT_EQ(registry.prune(kStart + 900s), (Change{3, 1}));
    EXPECT_EQ(registry.prune(kStart + 900s), std::nullopt);
    // Both at once: one change.
    ASSERT_TRUE(registry.record("other", server("Other"), kStart + 10s));
    // "other" took revision 4. Both entries are 1990 s old, and dropping them together costs a
    // single revision, 5.
    EXPECT_EQ(registry.prune(kStart + 2000s), (Change{5, 0}));
}

// A sighting may be stamped later than the instant the list is asked for. The age is then held at
// 0 instead of going negative, and prune keeps the entry.
TEST(Registry, ASightingLaterThanNowHasAgeZero) {
    DiscoveryRegistry registry;
    ASSERT_TRUE(registry.record("den", server("Den"), kStart + 5s));
    EXPECT_EQ(registry.snapshot(kStart).at(0).last_seen_ms, 0u);
    EXPECT_EQ(registry.prune(kStart), std::nullopt);
}

TEST(Registry, TheListIsSortedByNameThenServerIdThenAddresses) {
    DiscoveryRegistry registry;
    int n = 0;
    // The counter gives each server its own key, n0 to n6, so servers sharing the name "alpha" do
    // not replace one another.
    auto add = [&](DiscoveredServer s) {
        ASSERT_TRUE(registry.record("n" + std::to_string(n++), s, kStart));
    };
    add(server("alpha", "b"));
    add(server("alpha", "a", {"10.0.0.2", "10.0.0.3"}));
    add(server("alpha", "a", {"10.0.0.2"}));
    add(server("alpha", ""));
    add(server("Zeta"));
    add(server("alph"));
    add(server("alpha", "a", {"10.0.0.10"}));

    struct Row {
        std::string name, id;
        std::vector<std::string> addresses;
        bool operator==(const Row&) const = default;
    };
    std::vector<Row> rows;
    for (const auto& s : registry.snapshot(kStart))
        rows.push_back({s.name, s.server_id, s.addresses});
    const std::vector<Row> expected = {
        {"Zeta", "id", {"10.0.0.2"}}, {"alph", "id", {"10.0.0.2"}},
        {"alpha", "", {"10.0.0.2"}},  {"alpha", "a", {"10.0.0.10"}},
        {"alpha", "a", {"10.0.0.2"}}, {"alpha", "a", {"10.0.0.2", "10.0.0.3"}},
        {"alpha", "b", {"10.0.0.2"}},
    };
    EXPECT_EQ(rows, expected);
}

TEST(DiscoveredServer, EveryKeyIsWrittenInOrderANullLanUrlIncluded) {
    auto den = server("Den", "abc", {"10.0.0.10", "10.0.0.9"});
    den.tls = true;
    den.last_seen_ms = 1234;
    // Comparing the dumped text rather than parsed values pins the key order as well as the
    // content.
    EXPECT_EQ(den.to_json().dump(),
              R"({"serverId":"abc","name":"Den","version":"1.0","port":8096,"tls":true,)"
              R"("advertisedLanUrl":null,"addresses":["10.0.0.10","10.0.0.9"],"lastSeenMs":1234})");
    den.advertised_lan_url = "https://den.example/";
    den.addresses.clear();
    EXPECT_EQ(den.to_json()["advertisedLanUrl"], "https://den.example/");
    // With no addresses the key still holds an empty array, not null.
    EXPECT_EQ(den.to_json()["addresses"], Value::array());
}

}  // namespace
