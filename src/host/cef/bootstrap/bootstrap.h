#pragma once

// Engine start-up and shutdown in mirn-desktop: where the engine payload lies, the cache
// directories, the sandbox posture, the settings, and the hand-off of a second launch to the
// instance that already runs. Free of GTK and of the framework (the app object both programs
// share is in app.h).

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace host::cef::bootstrap {

// Starts the engine, once, on the main thread. A launch the engine hands to the instance already
// running prints the hand-off notice, calls `mark_run_clean` and exits with status 0 inside.
base::Result<void> start(const std::function<void()>& mark_run_clean);
// The version text of the engine that runs: its own version and its renderer's ("unknown" when
// it gives none that is UTF-8).
std::string version();
// Set once the engine initialised; cleared by the one shutdown.
extern std::atomic<bool> INITIALIZED;
// At exit: shuts the engine down if it initialised and was not shut down yet, and logs
// "mirn: cef shutdown" then.
void shutdown();

// Where the engine payload lies.
struct Layout {
    std::filesystem::path dir;      // holds "icudtl.dat", maybe the setuid "chrome-sandbox"
    std::filesystem::path locales;  // dir / "locales"
    bool packaged = false;          // false: found beside the executable (development layout)

    // From MIRN_DESKTOP_CEF_DIR and the running executable's place.
    static base::Result<Layout> resolve();
    // The same from explicit inputs: the executable's directory and the variable (none: unset).
    static base::Result<Layout> resolve_in(const std::filesystem::path& exe_dir,
                                           std::optional<std::string_view> cef_dir);
    // `dir` (canonicalised when possible) when it holds a regular file "icudtl.dat".
    static std::optional<Layout> at(const std::filesystem::path& dir, bool packaged);
};

// The running executable's directory ("current_exe: ..." or "current_exe has no parent").
base::Result<std::filesystem::path> exe_dir();

// The engine's root cache directory and its profile directory inside.
struct CacheDirs {
    std::filesystem::path root;     // <cache base>/<application identifier>/cef
    std::filesystem::path profile;  // root / "default"
};
// From XDG_CACHE_HOME (ignored when empty) or HOME ("no HOME" when neither gives a base).
base::Result<CacheDirs> cache_dirs(std::optional<std::string_view> xdg_cache_home,
                                   std::optional<std::string_view> home,
                                   std::string_view app_identifier);
// Creates `dir` and its missing parents with mode 0700 (they hold the server's cookies and
// storage); directories that exist stay as they are. The error is "cef cache dir: " and why.
base::Result<void> create_private_dirs(const std::filesystem::path& dir);

// What MIRN_DESKTOP_DEVTOOLS gets once the engine started, in place of a port: the engine has no
// remote debugger (engine.h), while the key that opens the page's inspector works whenever the
// variable is set.
inline constexpr char NO_REMOTE_DEBUGGER[] =
    "mirn: cef devtools were requested (MIRN_DESKTOP_DEVTOOLS), but this engine has no remote "
    "debugger; Ctrl+Shift+I opens the page's inspector in a window of its own";

}  // namespace host::cef::bootstrap
