#pragma once

// The navigation policy's configuration: which server the page may stay on.

#include <optional>

#include "url/url.h"

namespace host::cef::nav {

// The configured server URL, or none for the embedded bundle; the first value set stays.
void set_remote(std::optional<url::Url> remote);
// Null until set; then points at the value (itself empty for the embedded bundle).
const std::optional<url::Url>* remote();

}  // namespace host::cef::nav
