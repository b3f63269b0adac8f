#pragma once

// WebKit's side of the scheme pipeline (main thread). Every registered scheme becomes a WebKit
// URI scheme whose requests go to the program's handlers; the page's fetch and XMLHttpRequest
// calls to a CSP-bypassing scheme come from the web-process extension as user messages instead
// (WebKit would block them under a strict page policy) and meet the same handlers, with the
// frame and the Origin the extension reported for the calling document.
//
// The program's document-start scripts go to the extension too: to every web process of the
// context at once, and to each web process started later in its initialization data (WebKit may
// start the one that commits the document after it was let through), until that document has
// committed.

#include <memory>
#include <string>
#include <vector>

#include "engine/browser.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserMessage WebKitUserMessage;

namespace engine {

class BrowserCore;
class Schemes;

// At the context's creation, before any web process: the URI schemes, their security flags and
// the extension (with the CSP-bypassing schemes it routes, and whether it refuses
// hyperlink-auditing pings).
void attach_schemes(WebKitWebContext* context, const std::shared_ptr<Schemes>& schemes,
                    bool refuse_pings);

// A message of the extension for this browser's page; false when it is not one.
bool on_extension_message(BrowserCore& core, WebKitUserMessage* message);

// `scripts` for the next main-frame document of `view` whose URL has the origin of `url`, and
// for no other; before that document's navigation is let through.
void send_document_start(WebKitWebView* view, const std::string& url,
                         const std::vector<Script>& scripts);
// The main frame of `view` committed a document, or `view` goes: web processes started from now
// on get none of its scripts.
void forget_document_start(WebKitWebView* view);

// The serialised origin of a URL: "scheme://host" with ":port" unless it is the scheme's
// default, for web schemes and schemes registered standard; "null" for everything else.
std::string origin_of_url(const std::string& url, const Schemes* schemes);

// Where the extension lies: beside the engine library.
std::string extension_directory();

}  // namespace engine
