#pragma once

// Which page the program shows: a media server's web UI given on the command line or in the
// environment, or the embedded bundle; and the origin rules the navigation policy applies.
//
// A leaf both programs link (the engine's switch policy reads the server URL in each): it needs
// only `url` and `base`, and takes the framework's asset names from the constants-only
// framework/names.h without linking the framework.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "url/url.h"

// The server URL as the user gave it (first `--url`, else MIRN_DESKTOP_SERVER_URL), trimmed;
// none when absent or empty. An empty `--url` value does not fall back to the variable.
std::optional<std::string> raw_server_url();

// The same lookup over explicit inputs: `args` after the program name, and the variable's value
// (none when unset).
std::optional<std::string> server_url_from(const std::vector<std::string>& args,
                                           std::optional<std::string_view> env_value);

// The server URL parsed as the page to show: only an http or https URL, whose origin is a tuple
// (an opaque origin, "null", would be the one every sandboxed frame of any site has, and the
// command bridge trusts the page origin). The error quotes `text` and names what is wrong.
base::Result<url::Url> parse_server_url(std::string_view text);

// Whether a navigation to `target` stays on the configured `server`'s origin; an http page may
// move to https on its host, never the other way.
bool same_origin(const url::Url& target, const url::Url& server);

enum class BundledNavigation { Asset, Web, Other };

// How a navigation away from the embedded bundle is classified.
BundledNavigation bundled_navigation(const url::Url& target);
