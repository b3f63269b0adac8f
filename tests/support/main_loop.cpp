#include "support/main_loop.h"

#include <glib.h>

#include <thread>

namespace support {
namespace {

bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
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

}  // namespace support
