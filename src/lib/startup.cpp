/*
 * Brings the shell up in a fixed order and then gives the thread to the event loop. run() makes
 * the framework context on a thread of its own, opens the crash records, creates the shared state
 * and builds the app with setup() as its setup step. setup() starts the browser engine, picks the
 * page, makes the main window, installs the IPC bridge and the document hook, opens the page and
 * then spawns the background services. startup_prologue() comes before run(), because it leaves
 * the relaunch flag that setup() reads. Most failed steps of setup() end it with their error.
 */
#include "lib/startup.h"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "assets/assets.h"
#include "base/env.h"
#include "base/io.h"
#include "base/panic.h"
#include "base/text.h"
#include "base/thread.h"
#include "commands/commands.h"
#include "config/build_config.h"
#include "crash/crash.h"
#include "discovery/discovery.h"
#include "events/events.h"
#include "host/cef/bootstrap/bootstrap.h"
#include "host/cef/host/host.h"
#include "host/cef/ipc/ipc.h"
#include "host/cef/nav/nav.h"
#include "host/cef/schemes/schemes.h"
#include "host/cef/surface/surface.h"
#include "lib/app_config.h"
#include "lib/bridge.h"
#include "lib/browser_ops/browser_ops.h"
#include "lib/shutdown.h"
#include "lib/test_video.h"
#include "paint_fallback/paint_fallback.h"
#include "render/linux/surface_stack.h"
#include "runtime/runtime.h"
#include "server_url/server_url.h"
#include "state/desktop_state.h"
#include "update/update.h"
#include "wakelock/wakelock.h"
#include "window_state/window_state.h"

namespace shell {
namespace {

constexpr base::Switch RELAUNCHED{"MIRN_DESKTOP_RELAUNCHED"};
constexpr base::Switch TRACE_LAYOUT{"MIRN_DESKTOP_TRACE_LAYOUT"};
constexpr base::Switch TEST_LAYER{"MIRN_DESKTOP_TEST_LAYER"};
constexpr base::Switch TEST_VIDEO{"MIRN_DESKTOP_TEST_VIDEO"};

// Set once by the prologue, before any thread exists.
bool g_relaunched = false;

// 8 * 1024 * 1024 = 8388608 bytes for the thread that runs app_context(), whatever the default
// thread stack is.
constexpr std::size_t kContextStack = std::size_t{8} * 1024 * 1024;

// The page to open, with the origin the IPC bridge is installed for.
struct PageTarget {
    std::string url;
    std::string origin;
    bool bundled;  // no server URL: the embedded bundle
};

// Picks the page and tells the navigation code which remote belongs to it, so the two agree. A
// server URL that does not parse is an error and does not fall back to the bundle; set_remote is
// not reached in that case.
base::Result<PageTarget> page_target() {
    auto server = raw_server_url();
    if (!server) {
        host::cef::nav::set_remote(std::nullopt);
        return PageTarget{std::string(host::cef::ipc::APP_ORIGIN) + "/", host::cef::ipc::APP_ORIGIN,
                          true};
    }
    auto parsed = parse_server_url(*server);
    if (!parsed) return std::move(parsed).take_error();
    PageTarget target{parsed->href(), parsed->origin(), false};
    host::cef::nav::set_remote(*parsed);
    return target;
}

// How long a document about to commit waits for the old document's player to go, well inside
// the engine's wait for on_load_start (past which the document would commit without its scripts).
constexpr auto kDocumentPlayerWait = std::chrono::milliseconds(500);

// The main frame's document went (engine UI thread): its player is no one's from now on, so no
// command of the next document reaches it; it is destroyed on the blocking pool, and the next
// document waits a little for that, so that it hears nothing of the old player either.
void on_document_gone(const framework::AppHandle& app) {
    // The pool task below takes a copy of this pointer, so the state outlives this call even if
    // the wait gives up first.
    std::shared_ptr<DesktopState> state = app.state<DesktopState>();
    if (state->player_closing.load()) return;  // the close has the player
    commands::leave_document(*state);
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;  // guarded by mutex
    };
    // Shared with the task and not on this stack: after a timeout this function returns while the
    // task still has the flag to set.
    auto done = std::make_shared<Done>();
    runtime::spawn_blocking([state, done] {
        commands::drop_stale_player(*state);
        {
            // Set under the mutex, so the change cannot fall between the waiter's test of the flag
            // and its going to sleep, which would lose the notification.
            std::lock_guard lock(done->mutex);
            done->done = true;
        }
        done->cv.notify_all();
    });
    std::unique_lock lock(done->mutex);
    // The predicate covers a task that finished before the wait began as well as spurious wakeups.
    // The result is false only if the flag is still unset after 500 ms; the destroy then goes on
    // in the pool while the next document proceeds.
    if (!done->cv.wait_for(lock, kDocumentPlayerWait, [&] { return done->done; })) {
        base::log_line("mirn: the player of the page that went is still closing");
    }
}

// Evaluates the probe script every 4 s on a detached thread, the first time after 4 s. The loop
// has no end, and a failed evaluation is logged without stopping it.
void start_layout_probe(framework::Window main) {
    std::string probe = assets::text(std::string(assets::SHELL_PREFIX) + "/layout_probe.js");
    base::spawn_detached({}, [main = std::move(main), probe = std::move(probe)] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(4));
            if (auto evaluated = main.eval(probe); !evaluated) {
                base::log_line("[page] eval failed: ", evaluated.error());
            }
        }
    });
}

}  // namespace

void startup_prologue() {
    if (RELAUNCHED.present()) {
        g_relaunched = true;
        // Changing the environment while another thread reads it is undefined, hence the early
        // place of this call.
        unsetenv(RELAUNCHED.name());
    }
}

// Tells whether the process's mallinfo is the executable's own: it looks the symbol up in the
// global search order and compares the load base of the object holding it with the base of the
// object holding this very function.
const char* mallinfo_guard_line() {
    void* found = dlsym(RTLD_DEFAULT, "mallinfo");
    if (!found) return "mirn: mallinfo guard NOT active: mallinfo is unresolved";
    Dl_info symbol{}, self{};
    // dladdr gives 0 when it finds no object for an address; that counts as not ours, so the guard
    // is reported active only on proof.
    bool ours = dladdr(found, &symbol) &&
                dladdr(reinterpret_cast<void*>(&mallinfo_guard_line), &self) &&
                symbol.dli_fbase == self.dli_fbase;
    return ours ? "mirn: mallinfo guard active"
                : "mirn: mallinfo guard NOT active: mallinfo resolves outside the executable, so a "
                  "malloc heap over 2 GiB will crash CEF's memory dump (ticket 74cc552b)";
}

base::Result<void> setup(const framework::AppHandle& app) {
    if (auto started = host::cef::bootstrap::start(crash::mark_clean_exit); !started)
        return started;
    // Without a crash context no handler is installed. A failed install is logged and start-up
    // goes on, unlike the engine start above.
    if (crash::context()) {
        if (auto installed = crash::unix::install(std::nullopt); !installed)
            base::log_line("mirn: ", installed.error());
    }
    base::log_line(mallinfo_guard_line());

    // Settled before the window exists: the origin goes to the IPC bridge and the URL to the
    // browser surface further down.
    auto target = page_target();
    if (!target) return std::move(target).take_error();
    // Before any page exists: the player's sources follow it.
    app.state<DesktopState>()->bundled_page.store(target->bundled);

    auto bridge = bridge_script();
    if (!bridge) return std::move(bridge).take_error();
    // The framework's webview is never seen (the browser engine shows the page): with no URL it
    // is made only if the layout trace evaluates in it, so no web or network process of its own
    // starts beside the engine's.
    auto main = framework::WindowBuilder(app, "main", "")
                    .title("mirn")
                    .inner_size(1440, 900)
                    .min_inner_size(960, 600)
                    .decorations(false)
                    .transparent(true)
                    .initialization_script(*bridge)
                    .on_navigation([](const framework::Navigation& navigation) {
                        // The webview may load its blank document and nothing else.
                        return navigation.url == "about:blank"
                                   ? framework::NavigationDecision::Allow
                                   : framework::NavigationDecision::Refuse;
                    })
                    .build();
    if (!main) return std::move(main).take_error();

    window_state::restore(app, *main);
    paint_fallback::init(app, build_config::VERSION,
                         base::to_utf8_lossy(host::cef::bootstrap::version()));
    if (g_relaunched) (void)main->set_focus();  // a lost focus request is harmless
    if (TRACE_LAYOUT.present()) start_layout_probe(*main);
    main->on_window_event(
        [app](const framework::WindowEvent& event) { on_main_window_event(app, event); });

    render::linux::set_browser_ops(browser_ops());
    if (auto opaque = render::linux::make_window_opaque(*main); !opaque) return opaque;
    if (TEST_LAYER.equals("1")) {
        if (auto installed = render::linux::install_test_layer(*main); !installed) return installed;
    }
    auto ipc_bridge = bridge_script();
    if (!ipc_bridge) return std::move(ipc_bridge).take_error();
    // The bridge and the document hook are both in place before surface::create opens the page, so
    // the first document already finds them.
    if (auto installed = host::cef::ipc::install(app, *main, target->origin, *ipc_bridge);
        !installed) {
        return installed;
    }
    host::cef::nav::on_document_gone([app] { on_document_gone(app); });
    auto view = render::linux::cef_view_state(*main);
    if (!view) return std::move(view).take_error();
    // Needs the view state taken from the window just above, which is why the window and its
    // surface stack come first.
    if (auto created = host::cef::surface::create(target->url, *view); !created) return created;
    host::cef::surface::arm_first_paint_watchdog(app);
    if (auto video = TEST_VIDEO.value()) start_test_video(app, base::to_utf8_lossy(*video));

    // One host shared by the app's managed state and the event service, which sends through it
    // what the pump holds.
    auto cef_host = std::make_shared<host::cef::host::CefHost>(*main);
    app.manage(cef_host);
    events::spawn(cef_host, app.state<DesktopState>()->pump);
    update::spawn(app);
    discovery::spawn(app);
    wakelock::spawn(app);
    return {};
}

void run() {
    // Filled by the other thread through a captured reference. The join below ends that thread
    // before the value is read, so no lock is needed.
    std::optional<framework::Context> context;
    auto context_thread = base::spawn_thread({.name = "mirn-context", .stack_size = kContextStack},
                                             [&] { context.emplace(app_context()); });
    if (!context_thread) base::fatal("unable to create thread with 8MiB stack");
    // Either sign of failure ends the process with status 101: the thread did not end normally, or
    // it left the context empty.
    if (!context_thread->join() || !context) {
        base::log_line("mirn: the generated application context failed during its creation");
        std::exit(101);
    }

    // Reads the identifier while the context is still here; build() below moves it away.
    crash::init(context->config().identifier, host::cef::bootstrap::version());

    auto pump = std::make_shared<events::EventPump>();
    auto updates = std::make_shared<update::UpdateManager>();
    auto registry = std::make_shared<discovery::DiscoveryRegistry>();
    auto state = std::make_shared<DesktopState>(pump, updates, registry);

    // The state is managed before setup() can run, because setup() asks the app for it.
    auto app = framework::Builder()
                   .plugin_updater(context->config().updater)
                   .manage(state)
                   .invoke_handler(commands::dispatch_command)
                   .setup(setup)
                   .build(std::move(*context));
    if (!app) base::fatal("the mirn desktop shell failed to start: " + app.error());
    app->run(on_run_event);
}

}  // namespace shell
