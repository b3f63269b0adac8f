// Runs one app-lifecycle scenario on the framework and prints a line for every run and window
// event it sees, so the test can compare the sequence and the exit status.
//
//   framework_probe close | held-close | worker-exit | held-exit | held-last-window | wm-delete |
//                   setup-error | restart
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "base/main.h"
#include "base/panic.h"
#include "base/thread.h"
#include "framework/app.h"

namespace {

constexpr unsigned kRetryDelayMs = 300;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

gboolean run_timer(gpointer data) noexcept {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void drop_timer(gpointer data) noexcept {
    delete static_cast<std::function<void()>*>(data);
}

void after_delay(std::function<void()> job) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, kRetryDelayMs, run_timer,
                       new std::function<void()>(std::move(job)), drop_timer);
}

void close_main(const framework::AppHandle& app) {
    auto main = app.get_window("main");
    if (!main) base::panic("the probe has no main window to close");
    if (auto closed = main->close(); !closed) base::panic("close failed: " + closed.error());
}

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

struct Probe {
    std::string scenario;
    int close_requests = 0;  // main thread only
    int exit_requests = 0;

    void on_ready(const framework::AppHandle& app) {
        if (scenario == "close" || scenario == "held-close" || scenario == "held-last-window") {
            close_main(app);
        } else if (scenario == "worker-exit") {
            base::spawn_detached({.name = "probe-exit"}, [app] { app.exit(3); });
        } else if (scenario == "held-exit") {
            app.exit(5);
        } else if (scenario == "restart") {
            if (std::getenv("PROBE_RESTARTED")) {
                say("restarted");
                close_main(app);
            } else {
                say("restarting");
                app.restart({{"PROBE_RESTARTED", "1"}});
            }
        }
    }

    void on_close_requested(const framework::AppHandle& app, const framework::WindowEvent& event) {
        if (scenario != "held-close" || ++close_requests > 1) return;
        event.prevent_close();
        after_delay([app] {
            if (app.get_window("main")) say("still open");
            close_main(app);
        });
    }

    void on_exit_requested(const framework::AppHandle& app, const framework::RunEvent& event) {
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
                say("run exit-requested" +
                    (event.exit_code() ? " " + std::to_string(*event.exit_code()) : ""));
                on_exit_requested(app, event);
                break;
            case Kind::Exit:
                say("run exit");
                break;
            case Kind::WindowEvent: {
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
                           auto main = framework::WindowBuilder(app, "main", "about:blank")
                                           .title("probe")
                                           .inner_size(640, 480)
                                           .build();
                           if (!main) return std::move(main).take_error();
                           return {};
                       })
                       .build(framework::Context(std::move(config), framework::Assets()));
        if (!app) base::panic("the probe app failed to build: " + app.error());
        app->run([probe](const framework::AppHandle& handle, const framework::RunEvent& event) {
            probe->on_event(handle, event);
        });
    });
}
