#pragma once

// Held by DesktopState's release slot; the session commands fill it.

#include <map>
#include <string>

namespace commands {

// The release call the page registered for the quit-time teardown. The URL and headers may carry
// the page's credentials: never print them.
struct ActiveRelease {
    std::string url;
    std::map<std::string, std::string> headers;
};

}  // namespace commands
