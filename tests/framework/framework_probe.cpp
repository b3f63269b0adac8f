// Runs one app-lifecycle scenario on the framework and prints a line for every run and window
// event it sees, and for what the scenario checks, so the test can compare the sequence and the
// exit status.
//
//   framework_probe close | held-close | worker-exit | held-exit | held-last-window | wm-delete |
//                   setup-error | restart | worker-restart | main-timeout | build-timeout |
//                   main-panic | after-close | lifetime | nav-filter | missing-state
#include <dirent.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/immortal.h"
#include "base/main.h"
#include "base/panic.h"
#include "base/slot.h"
#include "base/thread.h"
#include "framework/app.h"
#include "framework/main_thread.h"
#include "runtime/runtime.h"
#include "support/main_loop.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Default delay of after_delay, so it is the pause between holding a close or an exit and asking
// for it again.
constexpr unsigned kRetryDelayMs = 300;
// Every wait of the probe ends; the test's own deadline is longer.
constexpr auto kWaitLimit = 20s;

// Called from workers as well as the main thread: the newline goes out in the same fputs, so two
// threads' lines do not mix. The flush keeps lines from being lost when a scenario ends by a
// panic, and keeps them ahead of the exit hook in main, which writes to the descriptor directly
// and bypasses stdio's buffer.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Works for a result of any value type, since it uses just the truth test and error(); the test
// compares the returned text word for word.
std::string error_of(const auto& result) {
    return result ? std::string("ok") : result.error();
}

// One shot: G_SOURCE_REMOVE makes GLib drop the source, which then calls drop_timer to free the
// job. Freeing it here as well would delete it twice. Being noexcept, it never lets an exception
// unwind through GLib's C frames.
gboolean run_timer(gpointer data) noexcept {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void drop_timer(gpointer data) noexcept {
    delete static_cast<std::function<void()>*>(data);
}

// Runs the job once on the thread that iterates GLib's default main context. The heap copy belongs
// to the timeout source from here on and is freed by drop_timer, so what the job captures must be
// held by value or outlive the delay.
void after_delay(std::function<void()> job, unsigned ms = kRetryDelayMs) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_timer, new std::function<void()>(std::move(job)),
                       drop_timer);
}

// A flag one thread raises and another waits for, at most kWaitLimit.
class Flag {
  public:
    // A raised flag is never lowered, so a wait that starts after the raise returns at once.
    // Notifying after the lock is released spares the woken thread from blocking on the mutex
    // again.
    void raise() {
        {
            std::lock_guard lock(mutex_);
            raised_ = true;
        }
        cv_.notify_all();
    }
    // False means the limit passed without a raise. The predicate covers spurious wake-ups and a
    // raise that came before the wait.
    bool wait() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kWaitLimit, [&] { return raised_; });
    }
    // Looks without blocking, for loops that have something else to do between looks, such as
    // moving the runtime's clock.
    bool raised() {
        std::lock_guard lock(mutex_);
        return raised_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool raised_ = false;
};

// Panics when the window is missing or refuses, so that a broken scenario ends at once instead of
// idling until the test's deadline. Calls from coroutines go through post_main to reach the main
// thread.
void close_main(const framework::AppHandle& app) {
    auto main = app.get_window("main");
    if (!main) base::panic("the probe has no main window to close");
    if (auto closed = main->close(); !closed) base::panic("close failed: " + closed.error());
}

// The test matches these texts exactly, and drops lines by the prefixes "window resized", "window
// moved", "window focused" and "window scale-changed"; a changed prefix would let those
// unpredictable events into the compared sequence.
std::string window_line(const framework::WindowEvent& event) {
    using Kind = framework::WindowEvent::Kind;
    switch (event.kind()) {
        case Kind::Resized:
            return "window resized " + std::to_string(event.size().width) + "x" +
                   std::to_string(event.size().height);
        case Kind::Moved:
            return "window moved " + std::to_string(event.position().x) + "," +
                   std::to_string(event.position().y);
        case Kind::Focused:
            return std::string("window focused ") + (event.focused() ? "true" : "false");
        case Kind::CloseRequested:
            return "window close-requested";
        case Kind::Destroyed:
            return "window destroyed";
        case Kind::ScaleFactorChanged:
            return "window scale-changed " + std::to_string(event.scale_factor());
    }
    return "window ?";
}

// The slot a worker holds while it asks for the restart; the exit handlers and an exit hook take
// it too, as the player slot is taken at exit.
base::Slot<int>& exit_slot() {
    // Built on first use, which in the worker-restart scenario comes after the exit hook that
    // locks it was registered. Exit handlers run in reverse order, so a plain static's destructor
    // would run before that hook.
    static base::Immortal<base::Slot<int>> slot;
    return slot.get();
}

std::string link_target(const std::string& path) {
    char buf[4096];
    // readlink does not terminate the text, so the string is built from the returned length. A
    // link that cannot be read gives an empty string, which callers treat as no match.
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Descriptors of `pid` other than the standard streams and a pidfd; -1 when it cannot be read.
int other_descriptors(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    int count = 0;
    while (dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || name == "0" || name == "1" || name == "2") continue;
        // A descriptor that closes between readdir and this call has an empty target and is still
        // counted; report_relauncher polls, so the next look corrects it.
        if (link_target(dir + "/" + name) == "anon_inode:[pidfd]") continue;
        ++count;
    }
    closedir(d);
    return count;
}

// The restart's relauncher: a child of this process running this program's image.
pid_t find_relauncher() {
    std::string exe = link_target("/proc/self/exe");
    DIR* d = opendir("/proc");
    if (!d) return -1;
    pid_t found = -1;
    while (dirent* entry = readdir(d)) {
        // Entries that are not processes, such as "self" or "meminfo", turn into 0 and are
        // skipped.
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name stands in parentheses and may itself hold spaces or a ')', so parsing
        // starts after the last one: "42 (a) b) S 7 ..." yields state S and parent 7. A process
        // that ended meanwhile leaves the text empty and is skipped here.
        auto paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) != 2) continue;
        // Both conditions are needed: this process may have other children, such as WebKit's
        // helpers, and other instances of this program may be running under other parents.
        if (ppid != getpid() || link_target("/proc/" + std::to_string(pid) + "/exe") != exe) {
            continue;
        }
        found = pid;
        break;
    }
    closedir(d);
    return found;
}

// Exit hook of the restarting process: the relauncher, already started, must hold nothing of
// ours while it waits for us to end.
void report_relauncher() {
    // Stays -1 while no relauncher is found, which the message below tells apart from one that
    // holds a positive number of descriptors.
    int held = -1;
    auto free = support::wait_until(
        "a relauncher that holds no other descriptors",
        [&] {
            pid_t pid = find_relauncher();
            held = pid > 0 ? other_descriptors(pid) : -1;
            return held == 0;
        },
        10s, 10ms);
    say(free ? std::string("relauncher holds no other descriptors")
        : held < 0
            ? free.error() + ": relauncher not found"
            : free.error() + ": relauncher holds " + std::to_string(held) + " other descriptors");
}

// A call's result that reports where it is destroyed.
struct Traced {
    // Starts armed, and a move hands the duty to report to the new object, so however often the
    // framework moves the result, one line is printed, by the last holder.
    Traced() = default;
    Traced(Traced&& other) noexcept : armed(std::exchange(other.armed, false)) {}
    Traced& operator=(Traced&&) = delete;
    ~Traced() {
        if (armed)
            say(std::string("result dropped on the ") +
                (base::is_main_thread() ? "main thread" : "calling thread"));
    }
    bool armed = true;
};

// The webview in the window's box.
WebKitWebView* webview_of(const framework::Window& window) {
    // The caller owns the returned list but not the widgets in it, so only the list is freed. The
    // view is borrowed from the window; an empty box gives null.
    GList* children = gtk_container_get_children(GTK_CONTAINER(window.default_vbox()));
    auto* view = children ? WEBKIT_WEB_VIEW(children->data) : nullptr;
    g_list_free(children);
    return view;
}

// Finalisation of the toplevel and the webview of each lifetime round; the weak references point
// here, so the flags outlive every object they watch.
std::atomic<bool> g_toplevel_finalised[3];
// Indexed by the round number, 1 or 2, hence three elements.
std::atomic<bool> g_webview_finalised[3];

// The object is already being torn down when GLib calls this, so its pointer is left unnamed and
// just the flag is touched.
void on_finalised(gpointer data, GObject*) noexcept {
    static_cast<std::atomic<bool>*>(data)->store(true);
}

// The arguments are taken by value because the coroutine's frame keeps them after the spawning
// function has returned. The line is printed before the flag is raised: the main thread waits for
// the flag, so this line comes ahead of what it prints next.
asio::awaitable<void> build_second_async(framework::AppHandle app, std::shared_ptr<Flag> done) {
    auto built = co_await framework::WindowBuilder(app, "second", "about:blank")
                     .title("second")
                     .build_async();
    say("async build: " + error_of(built));
    done->raise();
}

// The job and its caller signal each other: the job raises `started` and then blocks the main
// thread until `left` is raised, which happens here after the call has timed out. Its result
// therefore comes into being when nobody is waiting for it.
asio::awaitable<void> slow_call(framework::AppHandle app, std::shared_ptr<Flag> started,
                                std::shared_ptr<Flag> left) {
    auto job = [started, left] {
        started->raise();
        if (!left->wait()) base::panic("the slow job's caller never left");
        return Traced();
    };
    auto r = co_await framework::call_main_async("probe slow job", std::move(job), 5s);
    // Printed before `left` lets the job go on, which fixes the order: first the time-out line,
    // then the line of the dropped result.
    say("slow job: " + error_of(r));
    left->raise();
    // Queued behind the job that still occupies the main thread, so the close events follow the
    // dropped result.
    framework::post_main([app] { close_main(app); });
}

// The time-out is far beyond the test's deadline of a minute, so an answer in time can only come
// from the panic itself being reported. The close posted afterwards needs a main loop that
// survived it.
asio::awaitable<void> panic_in_task(framework::AppHandle app) {
    auto job = []() -> int { base::panic("the probe's task job panics"); };
    auto r = co_await framework::call_main_async("probe task job", std::move(job), 10min);
    say("panicking task job: " + error_of(r));
    framework::post_main([app] { close_main(app); });
}

// Builds "second" and closes it again, then waits for its toplevel and webview to be finalised.
void lifetime_round(const framework::AppHandle& app, int round) {
    // Each round uses the same label, so round 2 also needs round 1's window to have let go of it.
    auto second = framework::WindowBuilder(app, "second", "about:blank").title("second").build();
    if (!second) base::panic("second window: " + second.error());
    auto* top = &g_toplevel_finalised[round];
    auto* view = &g_webview_finalised[round];
    // Weak references do not keep their objects alive. They are set before the close, while both
    // objects surely exist.
    g_object_weak_ref(G_OBJECT(second->gtk_window()), on_finalised, top);
    g_object_weak_ref(G_OBJECT(webview_of(*second)), on_finalised, view);
    if (auto closed = second->close(); !closed) base::panic("close: " + closed.error());
    support::when(
        "the second window's toplevel and webview to be finalised",
        [top, view] { return top->load() && view->load(); },
        [app, round, top, view](base::Result<void> finalised) {
            // On a time-out the line names what is left: if just the webview remains, it ends in
            // ", still alive: webview".
            say("round " + std::to_string(round) + ": " +
                (finalised
                     ? std::string("toplevel and webview finalised")
                     : finalised.error() + ", still alive:" + (top->load() ? "" : " toplevel") +
                           (view->load() ? "" : " webview")));
            if (round == 1) return lifetime_round(app, 2);
            close_main(app);
        },
        kWaitLimit);
}

// Shortens a URI to the first tag it contains, so "data:text/html,allowed" becomes "allowed".
// Without a tag the whole text comes back, and null becomes an empty string.
std::string tag_of(const char* uri) {
    std::string text = uri ? uri : "";
    for (const char* tag : {"allowed", "unknown", "panic"}) {
        if (text.find(tag) != std::string::npos) return tag;
    }
    return text;
}

// Main thread only: the tag of the last page committed.
std::string g_committed;

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) noexcept {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    // The window's first page, about:blank, commits too; keeping to data: pages leaves it out of
    // the compared lines.
    if (!uri || std::string(uri).rfind("data:", 0) != 0) return;
    g_committed = tag_of(uri);
    say("committed " + g_committed);
}

// Matches by substring. about:blank must be allowed because the main window starts on it and the
// filter is installed before that window is built.
framework::NavigationDecision probe_filter(const framework::Navigation& navigation) {
    using Decision = framework::NavigationDecision;
    const std::string& url = navigation.url;
    if (url == "about:blank" || url.find("allowed") != std::string::npos) return Decision::Allow;
    // A cast number instead of a named answer, to see that whatever is not Allow keeps the page
    // from loading; the test expects the view to stay on the allowed page.
    if (url.find("unknown") != std::string::npos) return static_cast<Decision>(7);
    if (url.find("panic") != std::string::npos) base::panic("the probe's filter panics");
    return Decision::Refuse;
}

// Serves just as a type to ask the app's state for; main registers no state of it.
struct Missing {};

// Drives one scenario from the events it is handed: Ready starts it, and the first close or exit
// request may be held and asked for again later. One instance is shared by the setup and run
// callbacks in main.
struct Probe {
    std::string scenario;
    int close_requests = 0;  // main thread only
    int exit_requests = 0;

    // The relaunched process gets the same scenario argument, so the extra variable is what tells
    // it apart. Without that check it would restart again without end.
    bool restarting() const {
        return (scenario == "restart" || scenario == "worker-restart") &&
               !std::getenv("PROBE_RESTARTED");
    }

    // wm-delete matches no branch: its window just waits for the test to close it. setup-error
    // does not get this far.
    void on_ready(const framework::AppHandle& app) {
        if (scenario == "close" || scenario == "held-close" || scenario == "held-last-window") {
            close_main(app);
        } else if (scenario == "worker-exit") {
            // Asks for the exit off the main thread; the code 3 must come back as the process's
            // status.
            base::spawn_detached({.name = "probe-exit"}, [app] { app.exit(3); });
        } else if (scenario == "held-exit") {
            // on_exit_requested holds this request and later asks with 0, so the 5 must not show
            // up in the exit status.
            app.exit(5);
        } else if (scenario == "restart" || scenario == "worker-restart") {
            ready_restart(app);
        } else if (scenario == "main-timeout") {
            ready_main_timeout(app);
        } else if (scenario == "build-timeout") {
            ready_build_timeout(app);
        } else if (scenario == "main-panic") {
            // Covers the blocking call from a worker first, then the awaiting one. The task is
            // spawned after the first answer is printed, so the two lines have a fixed order, and
            // it is the task that closes the window.
            base::spawn_detached({.name = "probe-panic"}, [app] {
                auto job = []() -> int { base::panic("the probe's job panics"); };
                auto r = framework::call_main(framework::Late::Drop, "probe job", job, 10min);
                say("panicking job: " + error_of(r));
                runtime::spawn(panic_in_task(app));
            });
        } else if (scenario == "after-close") {
            ready_after_close(app);
        } else if (scenario == "lifetime") {
            lifetime_round(app, 1);
        } else if (scenario == "nav-filter") {
            ready_nav_filter(app);
        } else if (scenario == "missing-state") {
            // The missing state has to end the whole process from within the worker. The lines
            // below are printed only if it does not, and the test expects none of them.
            auto worker = base::spawn_thread({.name = "probe-state"}, [app] {
                (void)app.state<Missing>();
                say("state returned");
            });
            if (!worker) base::panic(worker.error());
            say(worker->join() ? "worker returned" : "worker ended by a panic");
            close_main(app);
        }
    }

    void ready_restart(const framework::AppHandle& app) {
        if (!restarting()) {
            say("restarted");
            close_main(app);
            return;
        }
        say("restarting");
        // Exit hooks run in reverse order of registration: the slot hook below first, if
        // registered, then this one, and last the "atexit ran" hook that main registered before
        // the app existed.
        std::atexit(report_relauncher);
        if (scenario == "restart") {
            app.restart({{"PROBE_RESTARTED", "1"}});
            return;
        }
        std::atexit([] {
            auto guard = exit_slot().lock();
            say("atexit took the slot");
        });
        // The slot stays locked for the whole restart call and is released when the lambda
        // returns. If restart waited for the exit to finish, the exit handlers would block on the
        // slot and neither side could go on.
        base::spawn_detached({.name = "probe-restart"}, [app] {
            auto guard = exit_slot().lock();
            app.restart({{"PROBE_RESTARTED", "1"}});
        });
    }

    // A job whose caller timed out before it ran does nothing; one that was running when its
    // caller left has its result dropped on the main thread.
    void ready_main_timeout(const framework::AppHandle& app) {
        auto queued = std::make_shared<Flag>();
        base::spawn_detached({.name = "probe-queued"}, [queued] {
            auto job = [] {
                say("late job ran");
                return 1;
            };
            // The main thread sits in the wait below, so it cannot take the job within the 200 ms.
            // The job stays queued until on_ready returns, and "late job ran" would then show that
            // it ran after all.
            auto r = framework::call_main(framework::Late::Drop, "probe queued job", job, 200ms);
            say("queued job: " + error_of(r));
            queued->raise();
        });
        if (!queued->wait()) base::panic("the queued call did not time out");

        // The slow job holds the main thread until its caller has left, which the runtime's
        // clock, moved past the time-out once the job runs, makes it do.
        auto started = std::make_shared<Flag>();
        auto left = std::make_shared<Flag>();
        runtime::spawn(slow_call(app, started, left));
        base::spawn_detached({.name = "probe-clock"}, [started, left] {
            // The clock may move only once the job runs; moved earlier, the call would time out
            // while still queued, which is the case above.
            if (!started->wait()) return;
            auto moved = support::wait_until(
                "the slow job's caller to leave",
                [&] {
                    if (left->raised()) return true;
                    // One step of 6 s exceeds the call's 5 s time-out. It is repeated every 20 ms
                    // until the caller reports having left, as a single step could come before the
                    // call's timer is set.
                    runtime::Clock::advance(6s);
                    return false;
                },
                kWaitLimit, 20ms);
            if (!moved) say(moved.error());
        });
    }

    // A build whose caller timed out before the main thread took it leaves no window, and the
    // label is free for the next build.
    void ready_build_timeout(const framework::AppHandle& app) {
        auto done = std::make_shared<Flag>();
        // on_ready is still running on the main thread, so the build cannot be taken there before
        // its caller gives up.
        runtime::spawn(build_second_async(app, done));
        // The main thread stays busy while the runtime's clock runs past the build's time-out.
        auto moved = support::wait_until(
            "the build to time out",
            [&] {
                if (done->raised()) return true;
                // Repeated until the coroutine raises `done`, since an early step may come before
                // its timer exists.
                runtime::Clock::advance(31s);
                return false;
            },
            kWaitLimit, 20ms);
        if (!moved) say(moved.error());
        // Queued after the timed-out build.
        framework::post_main([app] {
            say(std::string("second exists: ") + (app.get_window("second") ? "yes" : "no"));
            auto second = framework::WindowBuilder(app, "second", "about:blank").build();
            say("retry: " + error_of(second));
            // Closing it before the main window gives two pairs of close-requested and destroyed,
            // and lets the main window be the last one, which starts the exit.
            if (second) (void)second->close();
            close_main(app);
        });
    }

    void ready_after_close(const framework::AppHandle& app) {
        auto second =
            framework::WindowBuilder(app, "second", "about:blank").title("second").build();
        if (!second) base::panic("second window: " + second.error());
        // The panic ends just this thread, and join reports it as a failure; the process goes on.
        auto off_main = base::spawn_thread({}, [w = *second] { (void)w.gtk_window(); });
        if (!off_main) base::panic(off_main.error());
        say(off_main->join() ? "gtk_window off the main thread: returned"
                             : "gtk_window off the main thread: panicked");
        // Registered before the close, so the destroyed event cannot be missed. The handler keeps
        // its own copy of the handle, as `second` is local to this method.
        second->on_window_event([app, w = *second](const framework::WindowEvent& event) {
            if (event.kind() != framework::WindowEvent::Kind::Destroyed) return;
            // Later, when the window is gone for good.
            after_delay([app, w] {
                say(std::string("toplevel after close: ") + (w.gtk_window() ? "set" : "null"));
                // The main thread is blocked in the join meanwhile, so the three calls must find
                // out that the window is gone without a job running there.
                auto worker = base::spawn_thread({}, [w] {
                    say("getter after close: " + error_of(w.is_fullscreen()));
                    say("request after close: " + error_of(w.set_title("gone")));
                    say("eval after close: " + error_of(w.eval("1")));
                });
                if (!worker) base::panic(worker.error());
                worker->join();
                close_main(app);
            });
        });
        (void)second->close();
    }

    void ready_nav_filter(const framework::AppHandle& app) {
        auto main = app.get_window("main");
        if (!main) base::panic("no main window");
        WebKitWebView* view = webview_of(*main);
        // Connected before the load starts, so that its commit is seen. The raw view pointer in
        // the callbacks stays valid because this scenario never closes the main window.
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
        webkit_web_view_load_uri(view, "data:text/html,allowed");
        support::when(
            "the allowed page to load", [] { return g_committed == "allowed"; },
            [view](base::Result<void> loaded) {
                if (!loaded) base::panic(loaded.error());
                webkit_web_view_load_uri(view, "data:text/html,unknown");
                // A refused load produces no commit to wait for, so a fixed pause stands in for
                // one; then the view must still show the allowed page.
                after_delay(
                    [view] {
                        say("still at " + tag_of(webkit_web_view_get_uri(view)));
                        // The filter panics on this one and ends the process, so no close is asked
                        // for and the test expects no "run exit" line.
                        webkit_web_view_load_uri(view, "data:text/html,panic");
                    },
                    500);
            },
            kWaitLimit);
    }

    void on_close_requested(const framework::AppHandle& app, const framework::WindowEvent& event) {
        // The first request makes the count 1 and is held; the second, from the timer below, makes
        // it 2 and goes through. Other scenarios leave at the first test without counting.
        if (scenario != "held-close" || ++close_requests > 1) return;
        event.prevent_close();
        after_delay([app] {
            if (app.get_window("main")) say("still open");
            close_main(app);
        });
    }

    void on_exit_requested(const framework::AppHandle& app, const framework::RunEvent& event) {
        if (scenario == "worker-restart") {
            // Blocks the main thread until the restarting worker lets go of the slot. The braces
            // end the lock here, so the exit hook can take it later. The relaunched process passes
            // here too, without contention.
            auto guard = exit_slot().lock();
            say("exit-requested took the slot");
        }
        // Same count as for closes: request 1 is held, request 2 returns here and the exit
        // proceeds. In held-last-window, request 1 is the one the last window's end brings, and
        // request 2 is the exit(0) below.
        if ((scenario != "held-exit" && scenario != "held-last-window") || ++exit_requests > 1) {
            return;
        }
        event.prevent_exit();
        after_delay([app] {
            say("still running");
            app.exit(0);
        });
    }

    void on_event(const framework::AppHandle& app, const framework::RunEvent& event) {
        using Kind = framework::RunEvent::Kind;
        switch (event.kind()) {
            case Kind::Ready:
                say("run ready");
                on_ready(app);
                break;
            case Kind::ExitRequested:
                // The code is printed only when there is one: exit(3) gives "run exit-requested
                // 3", while the end of the last window gives no number. Printing comes before
                // handling, so lines caused by the handler follow this one.
                say("run exit-requested" +
                    (event.exit_code() ? " " + std::to_string(*event.exit_code()) : ""));
                on_exit_requested(app, event);
                break;
            case Kind::Exit:
                say("run exit");
                break;
            case Kind::WindowEvent: {
                // The event carries a window event only for this kind, so it is dereferenced in
                // this branch alone.
                const auto& window_event = *event.window_event();
                say(window_line(window_event));
                if (window_event.kind() == framework::WindowEvent::Kind::CloseRequested) {
                    on_close_requested(app, window_event);
                }
                break;
            }
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    return base::guarded_main(argc, argv, [&]() -> int {
        // Registered first and so run last among the probe's hooks; the test counts this line to
        // know that a process has ended. The 11 bytes are the ten characters and the newline.
        std::atexit([] { (void)!write(STDOUT_FILENO, "atexit ran\n", 11); });
        auto probe = std::make_shared<Probe>();
        probe->scenario = argc > 1 ? argv[1] : "";

        framework::Config config;
        config.product_name = "framework-probe";
        config.identifier = "dev.mirn.test";
        auto app = framework::Builder()
                       .setup([probe](const framework::AppHandle& app) -> base::Result<void> {
                           if (probe->scenario == "setup-error") {
                               return base::err("the probe refuses to start");
                           }
                           framework::WindowBuilder main(app, "main", "about:blank");
                           main.title("probe").inner_size(640, 480);
                           // Must be set on the builder before build(), since the window starts
                           // loading its first page from there.
                           if (probe->scenario == "nav-filter") main.on_navigation(probe_filter);
                           auto built = main.build();
                           if (!built) return std::move(built).take_error();
                           return {};
                       })
                       .build(framework::Context(std::move(config), framework::Assets()));
        if (!app) base::panic("the probe app failed to build: " + app.error());
        app->run([probe](const framework::AppHandle& handle, const framework::RunEvent& event) {
            probe->on_event(handle, event);
        });
    });
}
