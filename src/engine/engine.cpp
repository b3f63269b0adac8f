// The engine's life: API selection, initialisation, sub-processes and shutdown.
//
// Lock order: `Engine::lifecycle` (held for a whole cef_initialize or cef_shutdown, never by an
// engine thread) before `Engine::state` (held briefly; guards which engine runs) before the
// factories' own mutex. No program code runs under `state`; the renderer's locks are never taken
// under it.

#include "engine/engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/browser.h"
#include "engine/command_line.h"
#include "engine/log.h"
#include "engine/loop.h"
#include "engine/main_queue.h"
#include "engine/object.h"
#include "engine/resource.h"
#include "engine/schemes.h"
#include "engine/single_instance.h"
#include "engine/switches.h"
#include "engine/test_control.h"
#include "engine/text.h"
#include "engine/version.h"

namespace engine {
namespace {

// How web content is confined, from the settings; the page renderer applies it to its web
// processes.
enum class Sandbox { Off, UserNamespaces, SetuidHelper };

struct Settings {
    Sandbox sandbox = Sandbox::Off;
    std::string sandbox_helper_path;
    std::string browser_subprocess_path;
    bool windowless_rendering = false;
    std::string root_cache_path;
    std::string cache_path;
    bool persist_session_cookies = false;
    std::string resources_dir_path;
    std::string locales_dir_path;
    int remote_debugging_port = 0;
    cef_color_t background_color = 0;
    cef_log_severity_t log_severity = LOGSEVERITY_DEFAULT;
};

Settings read_settings(const cef_settings_t& in) {
    Settings out;
    out.sandbox_helper_path = to_utf8(&in.sandbox_helper_path);
    // `no_sandbox` wins even when a helper path is given. Otherwise an empty path selects user
    // namespaces and any other path the setuid helper.
    if (in.no_sandbox)
        out.sandbox = Sandbox::Off;
    else
        out.sandbox =
            out.sandbox_helper_path.empty() ? Sandbox::UserNamespaces : Sandbox::SetuidHelper;
    out.browser_subprocess_path = to_utf8(&in.browser_subprocess_path);
    out.windowless_rendering = in.windowless_rendering_enabled != 0;
    out.root_cache_path = to_utf8(&in.root_cache_path);
    out.cache_path = to_utf8(&in.cache_path);
    // A root of "/p" with no cache path makes "/p" the profile directory too. With both empty it
    // stays empty, and the renderer keeps nothing on disk.
    if (out.cache_path.empty()) out.cache_path = out.root_cache_path;
    out.persist_session_cookies = in.persist_session_cookies != 0;
    out.resources_dir_path = to_utf8(&in.resources_dir_path);
    out.locales_dir_path = to_utf8(&in.locales_dir_path);
    out.remote_debugging_port = in.remote_debugging_port;
    out.background_color = in.background_color;
    out.log_severity = in.log_severity;
    return out;
}

// Everything that exists while the engine runs. The destructor takes down whatever was built,
// in order, so every failed step of cef_initialize and cef_shutdown end the same way.
struct Running {
    Settings settings;
    Ref<cef_app_t> app;
    Ref<cef_command_line_t> command_line;  // the browser process's, after the app edited it
    std::vector<CustomScheme> schemes_registered;
    std::shared_ptr<Schemes> schemes;  // their requests in flight
    Ref<cef_browser_process_handler_t> handler;
    std::unique_ptr<Loop> ui;
    std::unique_ptr<Loop> io;
    std::unique_ptr<Instance> instance;
    std::shared_ptr<Renderer> renderer;

    Running() = default;
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
        // No browser callback from here on. The IO thread posts to the UI thread: it stops
        // first. Callbacks in flight finish.
        if (renderer) renderer->stop();
        // Comes before the IO loop is stopped and freed, as `Schemes` was given that loop as a raw
        // pointer.
        if (schemes) schemes->stop();
        if (io) io->stop();
        if (ui) ui->stop();
        // Both engine threads have ended by now, so state that belonged to the UI thread can be
        // dropped on this one without a race.
        if (renderer) renderer->release();
        renderer.reset();
        // `listen` ran with this context pushed, so it is pushed again for the teardown. This must
        // precede freeing `ui`, to which the relaunch callback given to the instance holds a raw
        // pointer. A start that failed before the loops were made skips this block.
        if (io) {
            g_main_context_push_thread_default(io->context());
            instance.reset();
            g_main_context_pop_thread_default(io->context());
        }
        io.reset();
        ui.reset();
        // The program's objects go after the threads and the instance that could still have called
        // them.
        handler.reset();
        command_line.reset();
        app.reset();
    }
};

struct Engine {
    std::atomic<int> api_version{0};  // 0 until cef_api_hash selected one
    std::atomic<int> exit_code{0};
    std::mutex lifecycle;
    std::mutex state;
    std::unique_ptr<Running> running;  // guarded by `state`; replaced under `lifecycle` too
    SchemeFactories factories;
};

// Never destroyed: calls may still arrive from exit hooks and other threads at exit.
Engine& the_engine() {
    static Engine* engine = new Engine;
    return *engine;
}

// Set while this thread runs cef_initialize or cef_shutdown, whose callbacks must not re-enter.
thread_local bool t_in_lifecycle = false;

// A scope, so that early returns clear the flag as well. The flag is per thread: a call from
// another thread is not refused by it but waits for `lifecycle`.
struct LifecycleScope {
    LifecycleScope() { t_in_lifecycle = true; }
    ~LifecycleScope() { t_in_lifecycle = false; }
    LifecycleScope(const LifecycleScope&) = delete;
    LifecycleScope& operator=(const LifecycleScope&) = delete;
};

// Records the code for cef_get_exit_code and returns 0, the failure result of cef_initialize, so a
// failed step is a single return statement.
int fail(int code) {
    the_engine().exit_code.store(code);
    return 0;
}

bool api_selected(const char* function) {
    if (the_engine().api_version.load() == CEF_API_VERSION) return true;
    log("cef_api_hash(", std::to_string(CEF_API_VERSION), ", 0) must come before ", function);
    return false;
}

// Creates `path` and its missing parents with mode 0700; existing directories stay as they are.
bool make_private_dirs(const std::string& path) {
    std::string prefix;
    std::size_t at = 0;
    // Visits each prefix that ends before a slash or at the end of the text. For "/a/b" these are
    // "", "/a" and "/a/b", the first of which is skipped. In "a//b" the prefix "a/" is skipped
    // too, as "a" was handled the step before.
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        prefix = path.substr(0, slash);
        at = slash + 1;
        if (prefix.empty() || prefix.back() == '/') continue;
        // Creating first and looking only on failure leaves no gap in which another process could
        // create the directory between a check and the mkdir. `stat` follows links, so a link to a
        // directory is accepted; a plain file in the way is logged as ENOTDIR instead of the
        // misleading EEXIST.
        if (mkdir(prefix.c_str(), 0700) == 0) continue;
        int code = errno;
        struct stat st {};
        if (code == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (code == EEXIST) code = ENOTDIR;
        log("cannot create the cache directory ", prefix, ": ", error_text(code));
        return false;
    }
    return true;
}

std::string working_directory() {
    // The error_code overload does not throw when the directory was deleted; an empty text then
    // stands for unknown.
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    return ec ? std::string() : cwd;
}

std::string ascii_lower(std::string text) {
    // Works on the ASCII range, not the locale: "App" becomes "app", while bytes of UTF-8
    // sequences stay as they are.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Runs on the IO thread for each launch handed over; the callback runs on the UI thread.
std::function<void(Relaunch)> relaunch_delivery(Loop* ui, Ref<cef_browser_process_handler_t> h) {
    // `ui` is a raw pointer that `~Running` keeps valid until the IO thread has stopped and the
    // instance is gone. The handler is captured by reference count, so a task still queued on the
    // UI thread keeps it alive.
    return [ui, h](Relaunch launch) {
        ui->post([h, launch = std::move(launch)] {
            if (!h || !h->on_already_running_app_relaunch) return;
            Ref<cef_command_line_t> line = CommandLine::from_args(launch.args);
            cef_string_t cwd = make_string(launch.cwd);
            // `leak` gives the reference to the program, which releases it as the C API requires.
            // `cwd` stays ours and is cleared after the call.
            h->on_already_running_app_relaunch(h.get(), line.leak(), &cwd);
            cef_string_utf16_clear(&cwd);
        });
    };
}

int initialize(const cef_main_args_t* args, const cef_settings_t* settings, cef_app_t* app,
               void* sandbox_info) {
    Engine& engine = the_engine();
    // Refused before the lock is tried. A callback on this thread would lock a mutex its own
    // thread already holds, and an engine thread would wait for a shutdown that is itself waiting
    // for that thread to end.
    if (t_in_lifecycle || on_engine_thread()) {
        log("cef_initialize cannot run inside the engine's start-up, shutdown or threads");
        return fail(CEF_RESULT_CODE_INIT_FAILED);
    }
    if (!api_selected("cef_initialize")) return fail(CEF_RESULT_CODE_INIT_FAILED);
    std::lock_guard lifecycle(engine.lifecycle);
    LifecycleScope scope;
    {
        // `state` may be let go after the check: `running` is set and taken only with `lifecycle`
        // held, so the answer stays true until this function returns.
        std::lock_guard state(engine.state);
        if (engine.running) {
            log("cef_initialize called while the engine runs");
            return fail(CEF_RESULT_CODE_INIT_FAILED);
        }
    }
    // A different size means that the program was built with another layout of the structure, so
    // no other field is read before this check.
    if (!settings || settings->size != sizeof(cef_settings_t)) {
        log("cef_initialize needs settings with size ", std::to_string(sizeof(cef_settings_t)));
        return fail(CEF_RESULT_CODE_INIT_FAILED);
    }
    if (sandbox_info) {
        log("cef_initialize takes no sandbox information");
        return fail(CEF_RESULT_CODE_INIT_FAILED);
    }
    if (!settings->multi_threaded_message_loop || settings->external_message_pump) {
        log("the engine runs only with its own threads: multi_threaded_message_loop 1, "
            "external_message_pump 0");
        return fail(CEF_RESULT_CODE_INIT_FAILED);
    }
    if (std::optional<int> forced = test_control::integer(test_control::INIT_FAIL)) {
        log("cef_initialize fails with exit code ", std::to_string(*forced), " as ",
            test_control::INIT_FAIL, " asks");
        return fail(*forced);
    }

    // From here a failed step just returns: `~Running` takes down what was built so far. It runs
    // while `lifecycle` and the scope still hold, as both were declared earlier, so another
    // thread's start cannot overlap the teardown.
    auto running = std::make_unique<Running>();
    running->settings = read_settings(*settings);
    const Settings& s = running->settings;
    std::vector<std::string> argv = main_args(args);
    // With the arguments disabled the line keeps only the program name, and the app's hook can
    // still append switches. `argv` itself stays whole for the instance claim below.
    running->command_line = CommandLine::from_args(argv, settings->command_line_args_disabled);
    Ref<cef_app_t> app_ref = Ref<cef_app_t>::retain(app);
    // The null process type marks the browser process; `execute_process` passes the type's name
    // here.
    if (app && app->on_before_command_line_processing)
        app->on_before_command_line_processing(app, nullptr, running->command_line.share());
    running->schemes_registered = collect_custom_schemes(app);

    if (!s.root_cache_path.empty() && !make_private_dirs(s.root_cache_path))
        return fail(CEF_RESULT_CODE_INIT_FAILED);
    if (!s.cache_path.empty() && !make_private_dirs(s.cache_path))
        return fail(CEF_RESULT_CODE_INIT_FAILED);
    if (!s.root_cache_path.empty()) {
        // The claim comes before any thread is started, so a launch that does not get the instance
        // ends here with the claim's own exit code. Without a root cache path there is no claim,
        // and no relaunch is received.
        Instance::Claim claim = Instance::claim(s.root_cache_path, {argv, working_directory()});
        if (!claim.instance) return fail(claim.exit_code);
        running->instance = std::move(claim.instance);
    }

    if (app && app->get_browser_process_handler)
        running->handler =
            Ref<cef_browser_process_handler_t>::adopt(app->get_browser_process_handler(app));
    running->ui = std::make_unique<Loop>("mirn-engine-ui");
    running->io = std::make_unique<Loop>("mirn-engine-io");
    // The IO thread's sources are made on its context before it runs.
    g_main_context_push_thread_default(running->io->context());
    if (running->instance)
        running->instance->listen(running->io->context(),
                                  relaunch_delivery(running->ui.get(), running->handler));
    g_main_context_pop_thread_default(running->io->context());
    // The UI loop starts first because IO sources post to it. If it fails, the IO loop is not
    // started at all.
    if (!running->ui->start() || !running->io->start()) return fail(CEF_RESULT_CODE_INIT_FAILED);
    if (s.remote_debugging_port != 0)
        log("remote_debugging_port ", std::to_string(s.remote_debugging_port),
            ": this engine has no remote debugger, so nothing listens there");
    RendererSettings renderer;
    // The two confined modes both become true here; the helper path tells them apart, being empty
    // for user namespaces.
    renderer.sandbox = s.sandbox != Sandbox::Off;
    renderer.sandbox_helper_path = s.sandbox_helper_path;
    renderer.profile_dir = s.cache_path;
    renderer.background_color = s.background_color;
    renderer.windowless_rendering = s.windowless_rendering;
    renderer.log_severity = s.log_severity;
    // Read after the app's hook ran, so switches it appended count as well.
    renderer.switches = Switches::from(*CommandLine::from(running->command_line.get()));
    running->schemes = std::make_shared<Schemes>(running->schemes_registered, &engine.factories,
                                                 running->io.get());
    renderer.schemes = running->schemes;
    running->renderer = std::make_shared<Renderer>(std::move(renderer), running->ui.get(),
                                                   std::this_thread::get_id());
    // The first page's web process starts now, not when its browser is made.
    if (on_main_thread()) running->renderer->warm_up();

    running->app = std::move(app_ref);
    // Taken before the move below empties `running`. The raw pointer stays valid to the end of
    // this function, since a shutdown on another thread has to wait for `lifecycle`.
    Loop* ui = running->ui.get();
    Ref<cef_browser_process_handler_t> handler = running->handler;
    {
        std::lock_guard state(engine.state);
        engine.running = std::move(running);
    }
    // Clears the code that an earlier failed attempt may have left.
    engine.exit_code.store(CEF_RESULT_CODE_NORMAL_EXIT);
    // After publishing: the callback may already use engine functions.
    if (handler) {
        ui->post([h = std::move(handler)] {
            if (h->on_context_initialized) h->on_context_initialized(h.get());
        });
    }
    return 1;
}

void shutdown() {
    Engine& engine = the_engine();
    if (t_in_lifecycle || on_engine_thread()) {
        log("cef_shutdown cannot run inside the engine's start-up, shutdown or threads");
        return;
    }
    std::lock_guard lifecycle(engine.lifecycle);
    LifecycleScope scope;
    // Taken out under `state` but destroyed outside it. Teardown waits for callbacks in flight,
    // and one that calls cef_register_scheme_handler_factory needs `state`: holding it here would
    // deadlock. With the pointer gone, such a call finds no engine and returns 0.
    std::unique_ptr<Running> running;
    {
        std::lock_guard state(engine.state);
        running = std::move(engine.running);
    }
    if (!running) {
        log("cef_shutdown called without a running engine");
        return;
    }
    running.reset();
    // Released once the IO thread, which serves their requests, has ended.
    for (auto& factory : engine.factories.take_all()) factory.reset();
}

int execute_process(const cef_main_args_t* args, cef_app_t* app, void* sandbox_info) {
    if (!api_selected("cef_execute_process")) return CEF_RESULT_CODE_INIT_FAILED;
    if (sandbox_info) {
        log("cef_execute_process takes no sandbox information");
        return CEF_RESULT_CODE_INIT_FAILED;
    }
    Ref<cef_command_line_t> line = CommandLine::from_args(main_args(args));
    std::optional<std::string> type = CommandLine::from(line.get())->value("type");
    // -1 tells the program that this is the browser process and it should go on with its own
    // start. That covers a missing switch and a bare "--type", whose value is empty; "--type=x"
    // goes on as a sub-process.
    if (!type || type->empty()) return -1;
    if (app && app->on_before_command_line_processing) {
        cef_string_t process_type = make_string(*type);
        app->on_before_command_line_processing(app, &process_type, line.share());
        cef_string_utf16_clear(&process_type);
    }
    // Registered as in the browser process; nothing in a sub-process serves them.
    (void)collect_custom_schemes(app);
    return test_control::integer(test_control::EXECUTE_RESULT).value_or(0);
}

int create_browser(const cef_window_info_t* window_info, cef_client_t* client,
                   const cef_string_t* url, const cef_browser_settings_t* settings,
                   cef_dictionary_value_t* extra_info, cef_request_context_t* request_context) {
    if (!api_selected("cef_browser_host_create_browser")) return 0;
    if (extra_info || request_context) {
        log("cef_browser_host_create_browser takes no extra information and no request context");
        return 0;
    }
    // The shared pointer is copied under `state` and used after it, so the renderer's own lock is
    // not taken inside. The copy also keeps the renderer alive if a shutdown begins meanwhile.
    std::shared_ptr<Renderer> renderer;
    {
        std::lock_guard state(the_engine().state);
        if (the_engine().running) renderer = the_engine().running->renderer;
    }
    if (!renderer) {
        log("cef_browser_host_create_browser called without a running engine");
        return 0;
    }
    return renderer->create_browser(window_info, client, url, settings);
}

int register_factory(const cef_string_t* scheme_name, const cef_string_t* domain_name,
                     cef_scheme_handler_factory_t* factory) {
    Engine& engine = the_engine();
    std::string scheme = ascii_lower(to_utf8(scheme_name));
    std::string domain = ascii_lower(to_utf8(domain_name));
    // Declared outside the locked block, so the factory that was replaced is released after
    // `state` is free; that release may run the program's code.
    Ref<cef_scheme_handler_factory_t> replaced;
    {
        // Held across both the check and the put. Shutdown empties `running` under the same lock
        // before it takes all factories, so a factory is either stored in time to be taken or
        // refused here.
        std::lock_guard state(engine.state);
        if (!engine.running) return 0;
        bool known = false;
        for (const auto& registered : engine.running->schemes_registered)
            known |= registered.name == scheme;
        // Only schemes collected from the app during cef_initialize can have a factory.
        if (!known) return 0;
        replaced = engine.factories.put(std::move(scheme), std::move(domain),
                                        Ref<cef_scheme_handler_factory_t>::retain(factory));
    }
    return 1;
}

}  // namespace
}  // namespace engine

extern "C" {

CEF_EXPORT const char* cef_version_text(void) {
    return engine::version_text();
}

CEF_EXPORT const char* cef_api_hash(int version, int entry) {
    if (version != CEF_API_VERSION) {
        engine::log("API version ", std::to_string(version), " is not offered; this engine offers ",
                    std::to_string(CEF_API_VERSION));
        return nullptr;
    }
    int none = 0;
    // Only the first successful call changes the value, from 0. The version is selected whatever
    // `entry` is, though an entry other than 0 gets null back.
    engine::the_engine().api_version.compare_exchange_strong(none, version);
    return entry == 0 ? MIRN_ENGINE_API_HASH : nullptr;
}

CEF_EXPORT int cef_initialize(const cef_main_args_t* args, const cef_settings_t* settings,
                              cef_app_t* application, void* sandbox_info) {
    // The caller is C code, which an exception must not reach, so the entry points that do real
    // work go through `nothrow`.
    return engine::nothrow(
        [&] { return engine::initialize(args, settings, application, sandbox_info); });
}

CEF_EXPORT int cef_get_exit_code(void) {
    return engine::the_engine().exit_code.load();
}

CEF_EXPORT void cef_shutdown(void) {
    engine::nothrow([] { engine::shutdown(); });
}

CEF_EXPORT int cef_execute_process(const cef_main_args_t* args, cef_app_t* application,
                                   void* sandbox_info) {
    return engine::nothrow(
        [&] { return engine::execute_process(args, application, sandbox_info); });
}

CEF_EXPORT int cef_register_scheme_handler_factory(const cef_string_t* scheme_name,
                                                   const cef_string_t* domain_name,
                                                   cef_scheme_handler_factory_t* factory) {
    return engine::nothrow(
        [&] { return engine::register_factory(scheme_name, domain_name, factory); });
}

CEF_EXPORT int cef_browser_host_create_browser(const cef_window_info_t* window_info,
                                               cef_client_t* client, const cef_string_t* url,
                                               const cef_browser_settings_t* settings,
                                               cef_dictionary_value_t* extra_info,
                                               cef_request_context_t* request_context) {
    return engine::nothrow([&] {
        return engine::create_browser(window_info, client, url, settings, extra_info,
                                      request_context);
    });
}

}  // extern "C"
