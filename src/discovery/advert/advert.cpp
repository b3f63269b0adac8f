#include "discovery/advert/advert.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "url/url.h"

namespace discovery {
namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kDefaultName = "mirn server";

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string dotted(const Ipv4& address) {
    std::string out;
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (i) out += '.';
        out += std::to_string(address[i]);
    }
    return out;
}

// A host of lower-case letters, digits, dots and dashes only; none for anything else (an IPv6
// literal, an opaque host, no host).
std::optional<std::string> plain_host(const url::Url& url) {
    if (!url.host) return std::nullopt;
    std::string host = ascii_lower(*url.host);
    if (host.empty()) return std::nullopt;
    bool plain = std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
    if (!plain) return std::nullopt;
    return host;
}

// C0 controls, DEL and C1 controls (U+0080 to U+009F, two bytes in UTF-8). The URL parser drops
// tabs and line feeds silently, so a value holding them would pass its checks and still reach the
// opener as it came.
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

}  // namespace

Advert Advert::from_resolved(const ResolvedService& service) {
    Advert advert;
    advert.full_name = service.full_name;
    advert.port = service.port;
    for (const auto& address : service.addresses) {
        if (const auto* v4 = std::get_if<Ipv4>(&address)) advert.addresses.push_back(*v4);
    }
    for (const auto& property : service.txt) {
        std::string value;
        if (property.value && base::is_valid_utf8(*property.value)) value = *property.value;
        advert.properties.insert_or_assign(ascii_lower(property.key), std::move(value));
    }
    return advert;
}

std::optional<std::string> Advert::txt(std::string_view key) const {
    auto found = properties.find(ascii_lower(key));
    if (found == properties.end()) return std::nullopt;
    std::string_view value = base::trim_unicode(found->second);
    if (value.empty() || value.size() > MAX_TXT_VALUE) return std::nullopt;
    return std::string(value);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<std::string> accept_lan_url(std::string_view value) {
    if (!value.starts_with(kHttps) || has_control(value)) return std::nullopt;
    // User information before the host is refused before any parser reads it: parsers disagree on
    // where it ends.
    std::string_view authority = value.substr(kHttps.size());
    authority = authority.substr(0, authority.find('/'));
    if (authority.find('@') != std::string_view::npos) return std::nullopt;

    auto parsed = url::parse(value);
    if (!parsed || !parsed->username.empty() || !parsed->password.empty()) return std::nullopt;
    auto host = plain_host(*parsed);
    if (!host) return std::nullopt;

    // The page appends "/health" to this address: it must still name the same host.
    std::string_view base = value;
    while (base.ends_with('/')) base.remove_suffix(1);
    auto health = url::parse(std::string(base) + "/health");
    if (!health || !health->host || ascii_lower(*health->host) != *host) return std::nullopt;
    return std::string(value);
}

std::optional<DiscoveredServer> describe(const Advert& advert) {
    DiscoveredServer server;
    server.port = advert.port;
    if (auto text = advert.txt("port")) {
        if (auto port = parse_port(*text); port && *port != 0) server.port = *port;
    }
    if (server.port == 0) return std::nullopt;

    server.server_id = ascii_lower(advert.txt("id").value_or(""));
    server.tls = advert.txt("tls") == "1";
    for (const auto& address : advert.addresses) server.addresses.push_back(dotted(address));
    std::sort(server.addresses.begin(), server.addresses.end());
    server.addresses.erase(std::unique(server.addresses.begin(), server.addresses.end()),
                           server.addresses.end());
    if (!server.server_id.empty()) {
        if (auto lan_url = advert.txt("lanUrl"))
            server.advertised_lan_url = accept_lan_url(*lan_url);
    }
    server.name = advert.txt("name").value_or(std::string(kDefaultName));
    server.version = advert.txt("ver").value_or("");
    return server;
}

}  // namespace discovery
