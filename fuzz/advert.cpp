// A resolved advert as anyone on the LAN can send it: what the browser derives from it is always a
// server the page can be given (a port, texts of valid UTF-8 within their bounds, sorted
// addresses), and a LAN URL only when it is an https address of a plain host.
//
// Input: two bytes of SRV port (big-endian), one byte n, n % 8 IPv4 addresses of four bytes, then
// the TXT strings separated by NUL bytes, each split at its first "=".

#include "discovery/advert/advert.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "check.h"
#include "json/json.h"
#include "url/url.h"

namespace {

bool plain_host(const std::string& value) {
    auto parsed = url::parse(value);
    if (!parsed || !parsed->host || parsed->host->empty()) return false;
    return std::all_of(parsed->host->begin(), parsed->host->end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

void check_text(std::string_view what, const std::string& text, bool may_be_empty) {
    if (!base::is_valid_utf8(text)) fuzz::fail(what, "not UTF-8");
    if (text.size() > discovery::MAX_TXT_VALUE) fuzz::fail(what, "longer than 255 bytes");
    if (!may_be_empty && text.empty()) fuzz::fail(what, "empty");
    if (base::trim_unicode(text) != text) fuzz::fail(what, "not trimmed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.size() < 3) return 0;
    discovery::ResolvedService service;
    service.full_name = "fuzz._mirn._tcp.local.";
    service.port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    std::size_t count = data[2] % 8;
    input.remove_prefix(3);
    for (std::size_t i = 0; i < count && input.size() >= 4; ++i) {
        discovery::Ipv4 address;
        std::copy_n(input.begin(), 4, address.begin());
        service.addresses.push_back(address);
        input.remove_prefix(4);
    }
    while (!input.empty()) {
        auto end = input.find('\0');
        std::string_view item = input.substr(0, end);
        auto equals = item.find('=');
        if (equals == std::string_view::npos) {
            service.txt.push_back({std::string(item), std::nullopt});
        } else {
            service.txt.push_back(
                {std::string(item.substr(0, equals)), std::string(item.substr(equals + 1))});
            if (auto kept = discovery::accept_lan_url(item.substr(equals + 1));
                kept && *kept != item.substr(equals + 1)) {
                fuzz::fail("a LAN URL was kept changed", base::quoted(*kept));
            }
        }
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }

    auto server = discovery::describe(discovery::Advert::from_resolved(service));
    if (!server) return 0;
    if (server->port == 0) fuzz::fail("a server without a port");
    check_text("name", server->name, false);
    check_text("version", server->version, true);
    check_text("serverId", server->server_id, true);
    if (std::any_of(server->server_id.begin(), server->server_id.end(),
                    [](char c) { return c >= 'A' && c <= 'Z'; })) {
        fuzz::fail("serverId not lower-cased", base::quoted(server->server_id));
    }
    if (!std::is_sorted(server->addresses.begin(), server->addresses.end()) ||
        std::adjacent_find(server->addresses.begin(), server->addresses.end()) !=
            server->addresses.end()) {
        fuzz::fail("addresses not sorted and unique");
    }
    if (const auto& lan = server->advertised_lan_url) {
        check_text("advertisedLanUrl", *lan, false);
        if (server->server_id.empty()) fuzz::fail("a LAN URL without a serverId");
        if (!lan->starts_with("https://") || !plain_host(*lan))
            fuzz::fail("a LAN URL that is not https on a plain host", base::quoted(*lan));
        if (lan->substr(8, lan->find('/', 8) - 8).find('@') != std::string::npos)
            fuzz::fail("a LAN URL with user information", base::quoted(*lan));
    }
    auto text = json::to_compact(server->to_json());
    if (!text) fuzz::fail("the server cannot be written", text.error());
    auto again = json::parse_strict(*text);
    if (!again || *again != server->to_json()) fuzz::fail("the server does not read back", *text);
    return 0;
}
