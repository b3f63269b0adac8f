#pragma once

// The media servers seen on the local network: one entry per advertised service instance, at most
// 64, each with the instant of its latest sighting, and a revision that grows with every change.
// The discovery thread is the only writer; `discovery_list` reads through `snapshot`.
//
// Lock order: the entries slot only, for one operation at a time, never together with another
// lock; callers announce a change after the operation returned.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/slot.h"
#include "json/json.h"

namespace discovery {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Entries older than this leave the list and the registry.
inline constexpr std::chrono::seconds MAX_AGE{900};
inline constexpr std::size_t MAX_ENTRIES = 64;

// One server as the page receives it.
struct DiscoveredServer {
    std::string server_id;                          // "serverId"
    std::string name;                               // "name"
    std::string version;                            // "version"
    std::uint16_t port = 0;                         // "port", never 0 once recorded
    bool tls = false;                               // "tls"
    std::optional<std::string> advertised_lan_url;  // "advertisedLanUrl", null when none
    std::vector<std::string> addresses;             // "addresses", sorted, no duplicates
    std::uint64_t last_seen_ms = 0;                 // "lastSeenMs", set by `snapshot` only

    // Every key, in the page's order.
    json::Value to_json() const;
    // The same server, whatever `last_seen_ms` says.
    bool same_description(const DiscoveredServer& other) const;
};

struct Entry {
    DiscoveredServer server;
    Instant last_seen;
};

using Entries = std::map<std::string, Entry, std::less<>>;

// What a changing operation reports: the revision it left behind and the entries now stored.
struct Change {
    std::uint64_t revision = 0;
    std::uint64_t count = 0;

    bool operator==(const Change&) const = default;
};

// The age of a sighting at `now`: zero when the sighting is later.
Clock::duration age_at(Instant last_seen, Instant now);

// The name and sighting of the entry seen longest ago (the smaller name among equal sightings);
// none when there are no entries.
std::optional<std::pair<std::string, Instant>> evict_stalest(const Entries& entries);

class DiscoveryRegistry {
  public:
    DiscoveryRegistry() = default;
    DiscoveryRegistry(const DiscoveryRegistry&) = delete;
    DiscoveryRegistry& operator=(const DiscoveryRegistry&) = delete;

    // One sighting of `name`. A change when the name is new or its description differs; a new
    // name at capacity evicts the stalest entry, or is dropped when that one is no older.
    std::optional<Change> record(std::string_view name, DiscoveredServer server, Instant seen);
    std::optional<Change> remove(std::string_view name);
    // Removes every entry MAX_AGE old or older.
    std::optional<Change> prune(Instant now);
    // The servers younger than MAX_AGE with their age, sorted by name, server id and addresses.
    std::vector<DiscoveredServer> snapshot(Instant now);

    std::uint64_t revision() const { return revision_.load(); }

  private:
    // A change that left `count` entries: the next revision, taken under the entries lock.
    Change changed(std::size_t count);

    base::Slot<Entries> entries_;
    std::atomic<std::uint64_t> revision_{0};
};

}  // namespace discovery
