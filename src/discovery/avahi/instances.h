#pragma once

// What the service browser reported of each service, merged per full instance name. Avahi reports
// a service once per interface and protocol, and each resolver gives one address: a service is
// one advert with the addresses of all its instances, and it is gone only when its last instance
// is.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "discovery/advert/advert.h"

namespace discovery::avahi {

// Where one instance of a service was seen: the library's interface index and protocol.
struct Where {
    int interface = 0;
    int protocol = 0;

    auto operator<=>(const Where&) const = default;
};

struct Removed {
    std::string full_name;
};

// What one report means for the whole service: nothing to tell, the service as it now stands, or
// its end.
using Report = std::variant<std::monostate, ResolvedService, Removed>;

// As many names as the registry holds.
inline constexpr std::size_t MAX_SERVICES = MAX_ENTRIES;

class InstanceTable {
  public:
    // A new instance of `name`. A new name at capacity makes room by forgetting the service
    // reported least recently, whose name is returned (its resolvers must go).
    std::optional<std::string> appeared(const std::string& name, Where where);
    // One instance resolved: its addresses replace that instance's earlier ones; the port and
    // the TXT properties are the latest resolve's. Nothing for an instance not known.
    Report resolved(const std::string& name, Where where, ResolvedService one);
    // One instance gone: the end of the service with its last instance, else the service as the
    // others give it, when any of them has resolved.
    Report vanished(const std::string& name, Where where);

    std::size_t size() const { return services_.size(); }

  private:
    struct Service {
        // Addresses by instance; none until that instance resolved.
        std::map<Where, std::optional<std::vector<Address>>> instances;
        std::uint16_t port = 0;
        std::vector<TxtProperty> txt;
        std::uint64_t touched = 0;  // the latest report about it, by `tick_`
    };

    static ResolvedService merged(const std::string& name, const Service& service);

    std::map<std::string, Service> services_;
    std::uint64_t tick_ = 0;
};

}  // namespace discovery::avahi
