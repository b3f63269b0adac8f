#pragma once

// The WebKit web context behind the engine's browsers (main thread): its web processes, its
// network process and its storage, made once, when the first browser is built.

typedef struct _WebKitWebContext WebKitWebContext;

#include <string>

namespace engine {

struct ContextOptions {
    // Web processes run in WebKit's own sandbox (bubblewrap).
    bool sandbox = false;
    // The setuid helper the program found; WebKit's sandbox has no use for it.
    std::string sandbox_helper_path;
    // Cookies, storage and caches go here; empty: nothing on disk.
    std::string profile_dir;
};

// A new context (the caller's reference), with the sandbox posture applied and reported in one
// line.
WebKitWebContext* make_web_context(const ContextOptions& options);

}  // namespace engine
