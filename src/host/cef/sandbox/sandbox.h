#pragma once

// The sandbox posture of the browser engine: which mechanism confines web content on this
// machine, decided once before the engine starts. Remote web content never runs unconfined unless
// the user said so (MIRN_DESKTOP_ALLOW_NO_SANDBOX) or the build is an unpackaged development
// layout. Free of GTK and of the framework: engine start-up links it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace host::cef::sandbox {

struct Sandbox {
    enum Kind {
        UserNamespaces,  // the engine's own sandbox on unprivileged user namespaces
        Flatpak,         // Flatpak confines the whole program; the engine's sandbox is off
        AllowedOff,      // no sandbox, accepted through MIRN_DESKTOP_ALLOW_NO_SANDBOX
        DevBuild,        // the payload lies beside the executable
        SetuidHelper,    // the engine's sandbox through the payload's setuid helper
    };
    Kind kind = DevBuild;
    std::filesystem::path helper = {};  // SetuidHelper only

    // The posture as the start-up line names it.
    std::string describe() const;
    // Whether the engine keeps its own sandbox on (its `no_sandbox` setting is 0).
    bool engine_sandboxed() const { return kind == UserNamespaces || kind == SetuidHelper; }
};

// What `resolve` looks at besides the payload; tests replace each.
struct Probes {
    // MIRN_DESKTOP_ALLOW_NO_SANDBOX; none when unset.
    std::optional<std::string> allow_no_sandbox = {};
    // Where "/.flatpak-info" and the "/proc/sys" limits are looked up.
    std::filesystem::path root = "/";
    // Whether a process may create an unprivileged user namespace.
    std::function<bool()> user_namespaces = {};

    // This process's environment, the real file system and `user_namespaces_work`.
    static Probes system();
};

// The posture for the payload directory `payload` (`packaged`: not the unpackaged development
// layout), or the multi-line refusal text when the machine offers no sandbox and the user did
// not accept running without one.
base::Result<Sandbox> resolve(const std::filesystem::path& payload, bool packaged);
base::Result<Sandbox> resolve(const std::filesystem::path& payload, bool packaged,
                              const Probes& probes);

// The multi-line banner printed for Sandbox::AllowedOff, ending with a line feed.
std::string banner();

// Forks a child that only tries to unshare a user namespace and exits (it must be a child: the
// kernel refuses the call in a threaded process). True when the child succeeded.
bool user_namespaces_work();

}  // namespace host::cef::sandbox
