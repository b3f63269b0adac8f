#pragma once

// Navigations of a browser's frames (main thread): each one asks the program's
// on_before_browse on the UI thread and goes on or stops with its answer.

typedef struct _WebKitPolicyDecision WebKitPolicyDecision;

namespace engine {

class BrowserCore;

// A navigation-action decision; true when the engine took it (and answers it later).
bool decide_navigation(BrowserCore& core, WebKitPolicyDecision* decision);

}  // namespace engine
