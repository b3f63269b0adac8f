#include "discovery/avahi/instances.h"

#include <algorithm>
#include <utility>

namespace discovery::avahi {

std::optional<std::string> InstanceTable::appeared(const std::string& name, Where where) {
    std::optional<std::string> evicted;
    auto found = services_.find(name);
    if (found == services_.end()) {
        if (services_.size() >= MAX_SERVICES) {
            auto stalest = std::min_element(
                services_.begin(), services_.end(),
                [](auto& a, auto& b) { return a.second.touched < b.second.touched; });
            evicted = stalest->first;
            services_.erase(stalest);
        }
        found = services_.emplace(name, Service{}).first;
    }
    found->second.instances.try_emplace(where);
    found->second.touched = ++tick_;
    return evicted;
}

Report InstanceTable::resolved(const std::string& name, Where where, ResolvedService one) {
    auto found = services_.find(name);
    if (found == services_.end()) return {};
    Service& service = found->second;
    auto instance = service.instances.find(where);
    if (instance == service.instances.end()) return {};
    instance->second = std::move(one.addresses);
    service.port = one.port;
    service.txt = std::move(one.txt);
    service.touched = ++tick_;
    return merged(name, service);
}

Report InstanceTable::vanished(const std::string& name, Where where) {
    auto found = services_.find(name);
    if (found == services_.end()) return {};
    Service& service = found->second;
    if (service.instances.erase(where) == 0) return {};
    if (service.instances.empty()) {
        services_.erase(found);
        return Removed{name};
    }
    service.touched = ++tick_;
    bool any_resolved =
        std::any_of(service.instances.begin(), service.instances.end(),
                    [](const auto& instance) { return instance.second.has_value(); });
    if (!any_resolved) return {};
    return merged(name, service);
}

ResolvedService InstanceTable::merged(const std::string& name, const Service& service) {
    ResolvedService out;
    out.full_name = name;
    out.port = service.port;
    out.txt = service.txt;
    for (const auto& [where, addresses] : service.instances) {
        if (addresses)
            out.addresses.insert(out.addresses.end(), addresses->begin(), addresses->end());
    }
    return out;
}

}  // namespace discovery::avahi
