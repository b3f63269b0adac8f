#pragma once

// The engine's own page for a document that could not be shown (main thread): opaque, so it
// reads over whatever the program draws under a transparent page, with the URL, what went wrong
// and a button that loads the URL again.

#include <string>

namespace engine {

// The engine's name of a net error code ("ERR_CONNECTION_REFUSED"); "ERR_FAILED" for one it does
// not name.
const char* net_error_name(int code);

// The page for `url` whose load failed with net error `code` and the renderer's `message`.
std::string load_error_page(const std::string& url, int code, const std::string& message);

// The page for `url` that the server answered with HTTP `status` and no body.
std::string http_error_page(const std::string& url, int status);

}  // namespace engine
