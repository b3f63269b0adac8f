/*
 * Merges sightings per interface and protocol into one entry per service name and rations how many
 * entries are listed. A name enters through `appeared`, gains addresses through `resolved` and
 * leaves through `vanished`; a place freed there is not refilled by itself, so `list_waiting` has
 * to be called afterwards. `listed_` must equal the number of entries whose `listed` flag is set,
 * since the capacity tests rest on it.
 */
#include "discovery/avahi/instances.h"

#include <algorithm>
#include <utility>

namespace discovery::avahi {
namespace {

template <class Instances>
bool any_resolved(const Instances& instances) {
    return std::any_of(instances.begin(), instances.end(),
                       [](const auto& instance) { return instance.second.has_value(); });
}

}  // namespace

bool InstanceTable::appeared(const std::string& name, Where where) {
    auto found = services_.find(name);
    if (found == services_.end()) {
        bool listed = listed_ < MAX_LISTED;
        // The waiting count is derived: with 64 listed and 1088 names held, 1088 - 64 = 1024 wait,
        // and the next new name is refused.
        if (!listed && services_.size() - listed_ >= MAX_WAITING) return false;
        Service service;
        service.listed = listed;
        service.arrived = ++tick_;
        found = services_.emplace(name, std::move(service)).first;
        if (listed) ++listed_;
    }
    // A repeated sighting leaves the addresses this instance already resolved to untouched.
    found->second.instances.try_emplace(where);
    return found->second.listed;
}

Report InstanceTable::resolved(const std::string& name, Where where, ResolvedService one) {
    auto found = services_.find(name);
    if (found == services_.end() || !found->second.listed) return {};
    Service& service = found->second;
    auto instance = service.instances.find(where);
    // A late resolve must not bring back an instance that has vanished.
    if (instance == service.instances.end()) return {};
    instance->second = std::move(one.addresses);
    service.port = one.port;
    service.txt = std::move(one.txt);
    return merged(name, service);
}

Report InstanceTable::vanished(const std::string& name, Where where) {
    auto found = services_.find(name);
    if (found == services_.end()) return {};
    Service& service = found->second;
    if (service.instances.erase(where) == 0) return {};
    if (service.instances.empty()) {
        bool listed = service.listed;
        services_.erase(found);
        if (!listed) return {};  // never reported
        --listed_;
        return Removed{name};
    }
    if (!service.listed || !any_resolved(service.instances)) return {};
    return merged(name, service);
}

std::optional<Listed> InstanceTable::list_waiting() {
    if (listed_ >= MAX_LISTED) return std::nullopt;
    auto next = services_.end();
    for (auto it = services_.begin(); it != services_.end(); ++it) {
        // Ticks are unique, so the smallest one names the longest waiter without ties.
        if (!it->second.listed &&
            (next == services_.end() || it->second.arrived < next->second.arrived))
            next = it;
    }
    if (next == services_.end()) return std::nullopt;
    next->second.listed = true;
    ++listed_;
    Listed out{next->first, {}};
    for (const auto& [where, addresses] : next->second.instances) out.instances.push_back(where);
    return out;
}

std::vector<ResolvedService> InstanceTable::current() const {
    std::vector<ResolvedService> out;
    for (const auto& [name, service] : services_) {
        if (service.listed && any_resolved(service.instances)) out.push_back(merged(name, service));
    }
    return out;
}

ResolvedService InstanceTable::merged(const std::string& name, const Service& service) {
    ResolvedService out;
    out.full_name = name;
    out.port = service.port;
    out.txt = service.txt;
    for (const auto& [where, addresses] : service.instances) {
        // Instances without a resolve yet add nothing; an address given by two instances appears
        // twice here.
        if (addresses)
            out.addresses.insert(out.addresses.end(), addresses->begin(), addresses->end());
    }
    return out;
}

}  // namespace discovery::avahi
