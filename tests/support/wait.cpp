/*
 * A single polling loop serves both waits here; they differ in how they report giving up, one by a
 * log line with the caller's place, the other by an error naming what was awaited. `abandon`
 * prints the same line and then ends the program.
 */
#include "support/wait.h"

#include <cstdlib>
#include <string>
#include <thread>

#include "base/io.h"

namespace support {
namespace {

std::string duration(std::chrono::milliseconds limit) {
    // Whole seconds read as such: 30000 ms gives "30 s", 1500 ms gives "1500 ms".
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

bool poll(const std::function<bool()>& done, std::chrono::milliseconds limit,
          std::chrono::milliseconds every) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is checked before the clock, so even a zero limit tests it once, and it is
    // tested again after the last sleep. A wait can therefore overrun its limit by about one
    // `every`.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every, std::source_location where) {
    if (poll(done, limit, every)) return true;
    report_give_up(limit, where);
    return false;
}

base::Result<void> wait_until(std::string_view what, const std::function<bool()>& done,
                              std::chrono::milliseconds limit, std::chrono::milliseconds every) {
    if (poll(done, limit, every)) return {};
    return gave_up(what, limit);
}

base::Error gave_up(std::string_view what, std::chrono::milliseconds limit) {
    return base::err("gave up after " + duration(limit) + " waiting for " + std::string(what));
}

void report_give_up(std::chrono::milliseconds limit, const std::source_location& where) {
    // Relative to tests/, as the failures gtest prints name their files.
    std::string_view file = where.file_name();
    // The 7 is the length of "/tests/"; a path without that part is printed whole.
    if (auto at = file.rfind("/tests/"); at != std::string_view::npos) file.remove_prefix(at + 7);
    base::log_line("gave up after ", duration(limit), " waiting at ", file, ":",
                   std::to_string(where.line()));
}

void abandon(std::chrono::milliseconds limit, const std::source_location& where) {
    report_give_up(limit, where);
    base::log_line("the test program ends: what was to answer may still use what the test lent it");
    // Aborting skips destructors, so the test's frame stays in place until the process ends.
    std::abort();
}

}  // namespace support
