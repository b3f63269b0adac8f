#pragma once

// WebKit's side of the scheme pipeline (main thread). Every registered scheme becomes a WebKit
// URI scheme whose requests go to the program's handlers; the page's fetch and XMLHttpRequest
// calls to a CSP-bypassing scheme come from the web-process extension as user messages instead
// (WebKit would block them under a strict page policy) and meet the same handlers, with the
// frame and the Origin the extension reported for the calling document.

#include <memory>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserMessage WebKitUserMessage;

namespace engine {

class BrowserCore;
class Schemes;

// At the context's creation, before any web process: the URI schemes, their security flags and
// the extension (with the CSP-bypassing schemes it routes).
void attach_schemes(WebKitWebContext* context, const std::shared_ptr<Schemes>& schemes);

// A message of the extension for this browser's page; false when it is not one.
bool on_extension_message(BrowserCore& core, WebKitUserMessage* message);

// The serialised origin of a URL: "scheme://host" with ":port" unless it is the scheme's
// default, for web schemes and schemes registered standard; "null" for everything else.
std::string origin_of_url(const std::string& url, const Schemes* schemes);

// Where the extension lies: beside the engine library.
std::string extension_directory();

}  // namespace engine
