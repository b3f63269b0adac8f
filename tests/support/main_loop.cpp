/*
 * Turns GLib's default main context by hand, or checks a condition from a loop that something else
 * turns. The blocking functions run on the calling thread and take turns without waiting inside
 * GLib. `when` instead returns at once and leaves a heap-held check to a GLib timeout, which
 * reports through `then` exactly once.
 */
#include "support/main_loop.h"

#include <glib.h>

#include <memory>
#include <thread>
#include <utility>

namespace support {
namespace {

// One `when`, until it has called its `then`.
struct When {
    std::string what;
    std::function<bool()> done;
    std::function<void(base::Result<void>)> then;
    std::chrono::milliseconds limit;
    std::chrono::steady_clock::time_point end;
};

// Checks once; true while the check goes on.
bool check(When& w) {
    if (w.done()) {
        w.then({});
        return false;
    }
    // Tested after `done`, so a condition that came true late, but before this check, still counts
    // as success.
    if (std::chrono::steady_clock::now() >= w.end) {
        w.then(gave_up(w.what, w.limit));
        return false;
    }
    return true;
}

gboolean check_again(gpointer data) noexcept {
    return check(*static_cast<When*>(data)) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void drop_when(gpointer data) noexcept {
    delete static_cast<When*>(data);
}

bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        // A blocking turn could sleep past `end`, so the loop only polls.
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::source_location where) {
    if (turn_until(done, limit)) return true;
    report_give_up(limit, where);
    return false;
}

void pump_for(std::chrono::milliseconds time) {
    turn_until([] { return false; }, time);
}

void drain() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

void when(std::string what, std::function<bool()> done,
          std::function<void(base::Result<void>)> then, std::chrono::milliseconds limit,
          std::chrono::milliseconds every) {
    auto w = std::make_unique<When>(When{std::move(what), std::move(done), std::move(then), limit,
                                         std::chrono::steady_clock::now() + limit});
    // A condition that already holds calls `then` before `when` returns, and no timer is made.
    if (!check(*w)) return;
    // The source owns the check from here; GLib calls drop_when once the source is removed.
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(every.count()), check_again,
                       w.release(), drop_when);
}

}  // namespace support
