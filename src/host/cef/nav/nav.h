#pragma once

// The navigation policy: which server the page may stay on, what the browser follows, hands to
// the system browser or drops, and the browser's request handler that applies it.

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>

#include "url/url.h"

struct _cef_request_handler_t;

namespace host::cef::nav {

// The configured server URL, or none for the embedded bundle; the first value set stays.
void set_remote(std::optional<url::Url> remote);
// Null until set; then points at the value (itself empty for the embedded bundle).
const std::optional<url::Url>* remote();

enum class Decision { Allow, OpenExternally, Refuse };
const char* text_of(Decision decision);

// What the browser does with a navigation to `url` while showing `server` (none: the bundle).
// Pure.
Decision decide(std::string_view url, const std::optional<url::Url>& server);
// `decide` for a navigation of one frame: a sub-frame goes to the system browser only after a
// user gesture (a page's iframe of another site loading by itself opens nothing); without one
// its OpenExternally becomes Refuse. Main-frame navigations, redirects included, keep `decide`.
Decision decide_in_frame(std::string_view url, const std::optional<url::Url>& server,
                         bool main_frame, bool user_gesture);
// Acts on `decide`: an Allow answers false; anything else is logged ("mirn: cef refused a
// navigation (...)"), an OpenExternally first goes to the system browser, and the answer is true
// (cancel).
bool apply(std::string_view url, const std::optional<url::Url>& server);
// `apply` with `decide_in_frame`.
bool apply_in_frame(std::string_view url, const std::optional<url::Url>& server, bool main_frame,
                    bool user_gesture);

// The reloads of the page after its render process ended: at most LIMIT in any WINDOW, so a page
// that takes its process down each time it loads is not loaded for ever.
class ReloadBudget {
  public:
    static constexpr std::size_t LIMIT = 3;
    static constexpr std::chrono::seconds WINDOW{60};
    // Whether a reload at `now` stays within the budget; it counts when it does.
    bool take(std::chrono::steady_clock::time_point now);

  private:
    std::deque<std::chrono::steady_clock::time_point> taken_;
};

// What the program does when the main frame's document goes: set once by the setup, before the
// browser exists (the first value set stays). It runs on the engine's UI thread, where a
// document about to commit waits for it (bounded, engine/engine.h).
void on_document_gone(std::function<void()> hook);
// The main frame's next document is about to commit (its on_load_start): the hook runs, except
// for the run's first document, which replaces none.
void main_document_starts();
// The main frame's web process ended: its document is gone; the hook runs.
void main_document_ended();

// A new request handler (`MirnRequestHandler`) with one reference, the caller's.
_cef_request_handler_t* new_request_handler();

}  // namespace host::cef::nav
