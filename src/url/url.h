#pragma once

// URLs read the way a browser reads them (the WHATWG URL Standard's basic parser, absolute URLs
// only). Security decisions compare hosts and origins, so the parser must agree with the web
// engine on inputs such as "https://evil.example\@good.example/"; general-purpose URI libraries
// do not.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace url {

// Registers a custom scheme that the web engine treats as a standard scheme: its URLs get tuple
// origins ("scheme://host[:port]"), where the standard's generic rule would say "null". Each
// owner of such a scheme registers it at start, before URLs of it are compared.
void register_tuple_origin_scheme(std::string_view scheme);

struct Url {
    std::string scheme;                 // lower case, no ':'
    std::string username, password;     // percent-encoded as serialised
    std::optional<std::string> host;    // lower-case domain, dotted IPv4, "[v6]", or opaque host
    std::optional<std::uint16_t> port;  // explicit port; the scheme's default is never stored
    std::string path;                   // serialised path ("/a/b"), or the opaque path
    bool opaque_path = false;
    std::optional<std::string> query;     // without '?'
    std::optional<std::string> fragment;  // without '#'

    bool is_special() const;
    std::optional<std::uint16_t> port_or_default() const;
    std::string href() const;
    std::string origin() const;  // ASCII serialisation: "scheme://host[:port]" or "null"
};

// Parses an absolute URL. International hosts of special schemes are mapped to ASCII
// ("bücher.example" to "xn--bcher-kva.example") as the URL Standard's domain-to-ASCII says.
base::Result<Url> parse(std::string_view input);

// The default port of a special scheme; none for "file" and non-special schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Every "%" and two hexadecimal digits as the byte they name; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded serialisation ("a=1&b=x+y").
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace url
