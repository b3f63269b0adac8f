/*
 * Keeps the map of advertised servers and turns each edit into an optional `Change`, so that
 * callers announce only what altered the set or a description. `record`, `remove` and `prune` draw
 * the next revision from `changed` while they still hold the entries lock, which keeps revisions
 * in the order of the edits. `snapshot` copies under the same lock and sorts after releasing it.
 * When the lock cannot be had, the operations do nothing and report nothing.
 */
#include "discovery/registry/registry.h"

#include <algorithm>
#include <tuple>

namespace discovery {

json::Value DiscoveredServer::to_json() const {
    json::Value lan_url = nullptr;
    if (advertised_lan_url) lan_url = *advertised_lan_url;
    return json::Value{
        {"serverId", server_id},
        {"name", name},
        {"version", version},
        {"port", port},
        {"tls", tls},
        {"advertisedLanUrl", std::move(lan_url)},
        {"addresses", addresses},
        {"lastSeenMs", last_seen_ms},
    };
}

bool DiscoveredServer::same_description(const DiscoveredServer& other) const {
    return std::tie(server_id, name, version, port, tls, advertised_lan_url, addresses) ==
           std::tie(other.server_id, other.name, other.version, other.port, other.tls,
                    other.advertised_lan_url, other.addresses);
}

Clock::duration age_at(Instant last_seen, Instant now) {
    // A sighting taken after `now` was read would otherwise give a negative age, which `snapshot`
    // would cast to a huge unsigned number.
    return last_seen > now ? Clock::duration::zero() : now - last_seen;
}

std::optional<std::pair<std::string, Instant>> evict_stalest(const Entries& entries) {
    // The map is in byte order of the names, so the first of equal sightings is the smaller name.
    auto stalest = std::min_element(entries.begin(), entries.end(), [](auto& a, auto& b) {
        return a.second.last_seen < b.second.last_seen;
    });
    if (stalest == entries.end()) return std::nullopt;
    return std::pair{stalest->first, stalest->second.last_seen};
}

Change DiscoveryRegistry::changed(std::size_t count) {
    return Change{revision_.fetch_add(1) + 1, count};
}

std::optional<Change> DiscoveryRegistry::record(std::string_view name, DiscoveredServer server,
                                                Instant seen) {
    auto entries = entries_.lock();
    if (!entries) return std::nullopt;
    auto found = entries->find(name);
    bool change = true;
    if (found != entries->end()) {
        // Compared before the move below empties `server`. An identical advert still renews the
        // sighting but reports no change.
        change = !found->second.server.same_description(server);
        found->second = Entry{std::move(server), seen};
    } else {
        if (entries->size() >= MAX_ENTRIES) {
            auto stalest = evict_stalest(*entries);
            // At capacity the map is not empty, so `stalest` holds a value. With equal instants
            // the newcomer is dropped; otherwise the count stays 64 and the swap is one change.
            if (!(stalest->second < seen)) return std::nullopt;
            entries->erase(stalest->first);
        }
        entries->emplace(std::string(name), Entry{std::move(server), seen});
    }
    if (!change) return std::nullopt;
    return changed(entries->size());
}

std::optional<Change> DiscoveryRegistry::remove(std::string_view name) {
    auto entries = entries_.lock();
    if (!entries) return std::nullopt;
    auto found = entries->find(name);
    if (found == entries->end()) return std::nullopt;
    entries->erase(found);
    return changed(entries->size());
}

std::optional<Change> DiscoveryRegistry::prune(Instant now) {
    auto entries = entries_.lock();
    if (!entries) return std::nullopt;
    auto removed = std::erase_if(*entries, [now](const auto& item) {
        return age_at(item.second.last_seen, now) >= MAX_AGE;
    });
    if (removed == 0) return std::nullopt;
    return changed(entries->size());
}

std::vector<DiscoveredServer> DiscoveryRegistry::snapshot(Instant now) {
    std::vector<DiscoveredServer> servers;
    {
        auto entries = entries_.lock();
        if (!entries) return servers;
        for (const auto& [name, entry] : *entries) {
            auto age = age_at(entry.last_seen, now);
            // The same limit as in `prune`: an entry exactly 900 s old is hidden even before a
            // prune has removed it.
            if (age >= MAX_AGE) continue;
            servers.push_back(entry.server);
            servers.back().last_seen_ms = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
        }
    }
    // Byte order: std::string compares its characters as unsigned char.
    std::stable_sort(servers.begin(), servers.end(), [](const auto& a, const auto& b) {
        // Servers sharing a name still come out in a fixed order, decided by id and then
        // addresses.
        return std::tie(a.name, a.server_id, a.addresses) <
               std::tie(b.name, b.server_id, b.addresses);
    });
    return servers;
}

}  // namespace discovery
