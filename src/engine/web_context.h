#pragma once

// The WebKit web context behind the engine's browsers (main thread): its web processes, its
// network process and its storage, made once, when the first browser is built.

typedef struct _WebKitWebContext WebKitWebContext;

#include <memory>
#include <string>

#include "engine/switches.h"

namespace engine {

class Schemes;

struct ContextOptions {
    // Web processes run in WebKit's own sandbox (bubblewrap).
    bool sandbox = false;
    // The setuid helper the program found; WebKit's sandbox has no use for it.
    std::string sandbox_helper_path;
    // Cookies, storage and caches go here; empty: nothing on disk.
    std::string profile_dir;
    // The custom schemes, served through WebKit's URI schemes and the extension's route.
    std::shared_ptr<Schemes> schemes;
    // What the command line turns off: spell checking, stored credentials and pings are the
    // context's; the features each page's own settings.
    Switches switches;
};

// A new context (the caller's reference), with the sandbox posture and the switches applied and
// each reported in one line (the switches only when they turn something off).
WebKitWebContext* make_web_context(const ContextOptions& options);

}  // namespace engine
