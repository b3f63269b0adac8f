#include "engine/navigation.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <string>

#include "engine/browser.h"
#include "engine/frames.h"
#include "engine/main_queue.h"
#include "engine/resource.h"

namespace engine {
namespace {

// One WebKit decision; refused when dropped unanswered (a closed browser, a stopped engine).
struct Pending {
    WebKitPolicyDecision* decision;
    std::atomic<bool> answered{false};
    explicit Pending(WebKitPolicyDecision* d) : decision(WEBKIT_POLICY_DECISION(g_object_ref(d))) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() {
        bool done = answered.load();
        post_main([d = decision, done] {
            if (!done) webkit_policy_decision_ignore(d);
            g_object_unref(d);
        });
    }
    void answer(bool go_on) {
        if (answered.exchange(true)) return;
        post_main([d = decision, go_on] {
            if (go_on)
                webkit_policy_decision_use(d);
            else
                webkit_policy_decision_ignore(d);
        });
    }
};

void header_entry(const char* name, const char* value, gpointer data) {
    static_cast<HeaderList*>(data)->emplace_back(name, value);
}

}  // namespace

bool decide_navigation(BrowserCore& core, WebKitPolicyDecision* decision) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    if (!request) return false;
    HttpRequest r;
    if (const char* uri = webkit_uri_request_get_uri(request)) r.url = uri;
    if (const char* method = webkit_uri_request_get_http_method(request)) r.method = method;
    if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request))
        soup_message_headers_foreach(headers, &header_entry, &r.headers);
    bool gesture = webkit_navigation_action_is_user_gesture(action);
    bool redirect = webkit_navigation_action_is_redirect(action);
    // WebKit does not say which frame navigates. The engine's own loads and the frames' own
    // navigate events name it; history steps and redirects while the main frame's load runs
    // are the main frame's; anything else (a frame's src, a parent moving its frame) counts as
    // a sub-frame's, whose identity is not known before its document starts.
    FrameTable::Origin origin;
    if (auto hinted = core.frames->take_hint(r.url)) {
        origin = std::move(*hinted);
    } else {
        WebKitNavigationType type = webkit_navigation_action_get_navigation_type(action);
        origin.main = type == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD ||
                      type == WEBKIT_NAVIGATION_TYPE_RELOAD ||
                      (redirect && core.frames->main_loading());
    }
    auto pending = std::make_shared<Pending>(decision);
    core.report_navigation(std::move(origin), std::move(r), gesture, redirect,
                           [pending](bool go_on) { pending->answer(go_on); });
    return true;
}

}  // namespace engine
