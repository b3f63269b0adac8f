/*
 * Polls whether the shell is busy and matches a held idle inhibitor to the answer. spawn starts a
 * detached thread on run, whose loop owns the Watcher, so leaving the loop destroys it and
 * withdraws any inhibitor.
 */
#include "wakelock/wakelock.h"

#include <thread>

#include "base/io.h"
#include "base/thread.h"
#include "state/desktop_state.h"

namespace wakelock {

void Watcher::cycle(bool busy) {
    if (!busy) {
        held_.reset();
        return;
    }
    if (held_) return;
    auto taken = linux::Held::take(bus_address_);
    if (taken) {
        held_.emplace(std::move(*taken));
        return;
    }
    if (reported_) return;
    reported_ = true;
    base::log_line("mirn: could not keep the display awake (", taken.error(),
                   "); retrying while playback continues");
}

void spawn(const framework::AppHandle& app, Options options) {
    // The lambda owns its values because the detached thread can outlive the caller's arguments.
    auto thread = base::spawn_thread({.name = "mirn-wakelock"},
                                     [app, options = std::move(options)] { run(app, options); });
    if (!thread) {
        base::log_line("mirn: could not start the keep-awake watcher: ", thread.error());
        return;
    }
    thread->detach();
}

void run(const framework::AppHandle& app, const Options& options) {
    Watcher watcher(options.bus_address);
    for (;;) {
        {
            // Scoped so that the state handle is gone before the sleep.
            auto state = app.try_state<DesktopState>();
            if (!state) return;  // the watcher releases what it holds
            watcher.cycle(!state_is_idle(*state));
        }
        // Counted from the end of the cycle, so slow bus calls stretch the interval beyond the
        // period.
        std::this_thread::sleep_for(options.period);
    }
}

}  // namespace wakelock
