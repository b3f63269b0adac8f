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

// As many services as the registry holds are listed: resolved and reported.
inline constexpr std::size_t MAX_LISTED = MAX_ENTRIES;
// Services still advertised beyond those wait, by name and instances only, for a place; past this
// many a new name is not taken in. A burst of names thus never pushes out a listed one, and a
// service that waited is listed once a place is free, without being advertised anew.
inline constexpr std::size_t MAX_WAITING = 1024;

// A service that got a place in the list: its instances are to be resolved now.
struct Listed {
    std::string name;
    std::vector<Where> instances;
};

class InstanceTable {
  public:
    // A new instance of `name`; true when it is to be resolved now, that is when its service is
    // listed. A new name is listed while there is a place, waits otherwise, and is dropped when
    // MAX_WAITING names wait already.
    bool appeared(const std::string& name, Where where);
    // One instance of a listed service resolved: its addresses replace that instance's earlier
    // ones; the port and the TXT properties are the latest resolve's. Nothing for an instance
    // not known or a service not listed.
    Report resolved(const std::string& name, Where where, ResolvedService one);
    // One instance gone: the end of the service with its last instance, else the service as the
    // others give it, when it is listed and any of them has resolved. A listed service that ends
    // frees its place (see `list_waiting`).
    Report vanished(const std::string& name, Where where);
    // When a place is free, the service that has waited longest takes it and is returned.
    std::optional<Listed> list_waiting();
    // Every listed service that has resolved, as it now stands.
    std::vector<ResolvedService> current() const;

    // Names taken in, listed or waiting.
    std::size_t size() const { return services_.size(); }
    std::size_t listed() const { return listed_; }

  private:
    struct Service {
        // Addresses by instance; none until that instance resolved.
        std::map<Where, std::optional<std::vector<Address>>> instances;
        std::uint16_t port = 0;
        std::vector<TxtProperty> txt;
        bool listed = false;
        std::uint64_t arrived = 0;  // when it was taken in, by `tick_`: the order of waiting
    };

    static ResolvedService merged(const std::string& name, const Service& service);

    std::map<std::string, Service> services_;
    std::size_t listed_ = 0;
    std::uint64_t tick_ = 0;
};

}  // namespace discovery::avahi
