#pragma once

// The "mirn-app" scheme: the page bundle compiled into the program, served from memory to the
// engine at "mirn-app://localhost/". A path that names no asset and has no extension falls back
// to "index.html" (client-side routes of the page); traversal attempts serve "index.html" too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct _cef_scheme_handler_factory_t;

namespace host::cef::assets {

// One response, complete before the engine reads it.
struct Body {
    std::uint16_t status = 200;
    std::string mime;
    std::optional<std::string> csp;  // the Content-Security-Policy header
    std::string bytes;
    std::size_t position = 0;  // how many bytes `read` delivered
};

// 404, "text/plain", "not found".
Body not_found();

// The asset path a request URL names: the URL's path without its leading "/"s, or
// "index.html" for the root, an unparsable URL and any ".." piece (also as "%2e%2e" or between
// backslashes). Query and fragment are not part of it.
std::string asset_path(std::string_view url);

// The response to a request for `url` (empty: no request), from the bridge configuration's
// assets; not found without one.
Body respond(std::string_view url);

// AppSchemeFactory: a new factory with one reference, the caller's.
_cef_scheme_handler_factory_t* new_app_scheme_factory();

}  // namespace host::cef::assets
