/*
 * Brings the engine up and takes it down again. `start` settles everything that can fail first
 * (cache directories, helper path, payload layout, sandbox posture) and returns the error before
 * `cef_initialize` is reached; only then does it fill the settings and initialise. `INITIALIZED`
 * links the two ends: `start` sets it on success, and `shutdown` acts only if it can clear it.
 */
#include "host/cef/bootstrap/bootstrap.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/immortal.h"
#include "base/io.h"
#include "base/main.h"
#include "base/text.h"
#include "config/build_config.h"
#include "engine/engine.h"
#include "host/cef/bootstrap/app.h"
#include "host/cef/sandbox/sandbox.h"

namespace host::cef::bootstrap {

std::atomic<bool> INITIALIZED{false};

namespace {

namespace fs = std::filesystem;

constexpr base::Switch DEVTOOLS{"MIRN_DESKTOP_DEVTOOLS"};
constexpr char kHelperName[] = "mirn-desktop-cef-helper";
constexpr int kHandedToRunningInstance = CEF_RESULT_CODE_HANDED_TO_RUNNING_INSTANCE;

// Paths are raw bytes here, while the settings and the log take UTF-8, so invalid bytes are
// replaced.
std::string text_of(const fs::path& path) {
    return base::to_utf8_lossy(path.native());
}

// The view points into the environment itself, so it holds only while the variable is unchanged. A
// variable set to nothing gives an empty view, not none.
std::optional<std::string_view> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string_view(value);
}

// The process's arguments as the engine takes them; they must outlive the engine.
cef_main_args_t main_args() {
    struct Args {
        std::vector<std::string> text = base::arguments();
        std::vector<char*> pointers;
    };
    static base::Immortal<Args> store;
    Args& args = store.get();
    // Filled on the first call only. The pointers lead into the strings of `text`, so that vector
    // must not change afterwards.
    if (args.pointers.empty()) {
        for (auto& arg : args.text) args.pointers.push_back(arg.data());
        // The array ends in a null pointer that the count leaves out: three arguments give four
        // pointers and a count of 3.
        args.pointers.push_back(nullptr);
    }
    return {static_cast<int>(args.text.size()), args.pointers.data()};
}

// Engine settings whose strings are cleared when it goes.
struct Settings {
    cef_settings_t value{};
    // The engine reads `size` to tell which layout of the structure the caller was built with.
    Settings() { value.size = sizeof(cef_settings_t); }
    // A copy would hold the same string buffers, and both destructors would clear them.
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    ~Settings() {
        // Must name each string field that `start` sets; a newly used one has to be added here or
        // its buffer leaks.
        for (cef_string_t* s :
             {&value.sandbox_helper_path, &value.browser_subprocess_path, &value.root_cache_path,
              &value.cache_path, &value.resources_dir_path, &value.locales_dir_path}) {
            cef_string_utf16_clear(s);
        }
    }
    static void set(cef_string_t& field, const std::string& utf8) {
        cef_string_utf8_to_utf16(utf8.data(), utf8.size(), &field);
    }
};

}  // namespace

base::Result<void> start(const std::function<void()>& mark_run_clean) {
    (void)cef_api_hash(CEF_API_VERSION, 0);

    auto cache = cache_dirs(env("XDG_CACHE_HOME"), env("HOME"), build_config::APP_IDENTIFIER);
    if (!cache) return std::move(cache).take_error();
    // Done before the engine starts, so that the directories get their private mode from here and
    // not whatever mode the engine would choose.
    if (auto created = create_private_dirs(cache->profile); !created) return created;

    auto dir = exe_dir();
    if (!dir) return std::move(dir).take_error();
    fs::path helper = *dir / kHelperName;

    auto layout = Layout::resolve();
    if (!layout) return std::move(layout).take_error();
    // Needs the layout first: the posture depends on the payload directory and on whether it is
    // packaged.
    auto posture = sandbox::resolve(layout->dir, layout->packaged);
    if (!posture) return std::move(posture).take_error();
    if (posture->kind == sandbox::Sandbox::AllowedOff) {
        std::string banner = sandbox::banner();
        banner.pop_back();  // log_line ends the last line
        base::log_line(banner);
    }

    Settings settings;
    cef_settings_t& s = settings.value;
    // The setting is a negative: 1 turns the engine's sandbox off.
    s.no_sandbox = posture->engine_sandboxed() ? 0 : 1;
    // The engine takes the setuid helper from here, not from CHROME_DEVEL_SANDBOX: threads run
    // already, and changing the environment under them is not safe.
    if (posture->kind == sandbox::Sandbox::SetuidHelper)
        Settings::set(s.sandbox_helper_path, text_of(posture->helper));
    Settings::set(s.browser_subprocess_path, text_of(helper));
    // The engine runs its message loop on a thread of its own, so no external pump is wanted.
    s.multi_threaded_message_loop = 1;
    s.external_message_pump = 0;
    s.windowless_rendering_enabled = 1;
    // Zero keeps switches from the command line in force; `merge_switch` preserves their lists.
    s.command_line_args_disabled = 0;
    Settings::set(s.root_cache_path, text_of(cache->root));
    // The engine requires the profile directory to be the root cache directory or lie inside it.
    Settings::set(s.cache_path, text_of(cache->profile));
    s.persist_session_cookies = 0;
    s.log_severity = LOGSEVERITY_WARNING;
    s.log_items = LOG_ITEMS_DEFAULT;
    Settings::set(s.resources_dir_path, text_of(layout->dir));
    Settings::set(s.locales_dir_path, text_of(layout->locales));
    s.remote_debugging_port = 0;  // the engine has no remote debugger
    s.background_color = 0;

    cef_main_args_t args = main_args();
    cef_app_t* app = new_app();
    int ok = cef_initialize(&args, &s, app, nullptr);
    app->base.release(&app->base);  // the engine holds its own reference while it runs

    if (!ok) {
        // The exit code tells a hand-off, which is a normal outcome, from a real failure.
        int code = cef_get_exit_code();
        base::log_line("mirn: cef_initialize failed, chromium exit code ", std::to_string(code));
        if (code == kHandedToRunningInstance) {
            base::log_line(
                "mirn desktop player is already running; this launch was handed to it. The "
                "window that is already open keeps running untouched.");
            // Has to come before the exit, which does not return to the caller.
            if (mark_run_clean) mark_run_clean();
            std::exit(0);
        }
        return base::err("cef_initialize failed (chromium exit code " + std::to_string(code) + ")");
    }

    // Set only after success, so `shutdown` does nothing after a failed start.
    INITIALIZED.exchange(true);
    base::log_line("mirn: cef initialized (", version(), "), helper ", text_of(helper),
                   ", payload ", text_of(layout->dir), ", sandbox ", posture->describe());
    if (DEVTOOLS.present()) base::log_line(NO_REMOTE_DEBUGGER);
    return {};
}

std::string version() {
    // The running engine's, which names the renderer library this process uses.
    const char* running = cef_version_text();
    std::string_view text = running ? std::string_view(running) : std::string_view();
    // A null or empty text ends here as well.
    if (text.empty() || !base::is_valid_utf8(text)) return "unknown";
    return std::string(text);
}

void shutdown() {
    // The exchange lets one caller through, even when two arrive at once; later calls find false
    // and return.
    if (!INITIALIZED.exchange(false)) return;
    cef_shutdown();
    base::log_line("mirn: cef shutdown");
}

}  // namespace host::cef::bootstrap
