#pragma once

// One resolved advert of a media server, and the server description the browser derives from it.
// Everything here reads outside input: the adverts come from anyone on the local network.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "discovery/registry/registry.h"

namespace discovery {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;
using Address = std::variant<Ipv4, Ipv6>;

// One TXT string split at its first "=": the value is absent when there is no "=".
struct TxtProperty {
    std::string key;
    std::optional<std::string> value;  // raw bytes
};

// A resolved service as the service browser hands it over.
struct ResolvedService {
    std::string full_name;
    std::uint16_t port = 0;          // from the SRV record
    std::vector<Address> addresses;  // every address resolved, either family
    std::vector<TxtProperty> txt;    // in the order the service browser delivers them
};

// TXT values longer than this count as absent.
inline constexpr std::size_t MAX_TXT_VALUE = 255;

struct Advert {
    std::string full_name;
    std::vector<Ipv4> addresses;                    // IPv6 addresses are dropped
    std::map<std::string, std::string> properties;  // keys with A-Z lower-cased; later keys win
    std::uint16_t port = 0;

    static Advert from_resolved(const ResolvedService& service);

    // The value of `key` (any ASCII case) trimmed of Unicode white space; none when missing,
    // empty or longer than MAX_TXT_VALUE bytes.
    std::optional<std::string> txt(std::string_view key) const;
};

// An unsigned 16-bit decimal: an optional "+", then digits only.
std::optional<std::uint16_t> parse_port(std::string_view text);

// `value` when it is an https address of a plain host name, without user information or control
// characters, that still names that host with "/health" appended; none otherwise.
std::optional<std::string> accept_lan_url(std::string_view value);

// What the registry stores of an advert; none when the advert names no usable port.
std::optional<DiscoveredServer> describe(const Advert& advert);

}  // namespace discovery
