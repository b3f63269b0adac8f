#pragma once

// The trailer tests run with a fake `xdg-open` first on PATH (tests/trailer/CMakeLists.txt): it
// appends its argument to a file named after its parent, the test process.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"

namespace trailer_test {

// The fake opener comes first on PATH (ctest's environment for these tests): no test may start the
// real one.
inline bool fake_opener_first() {
    const char* path = std::getenv("PATH");
    return path && std::string(path).starts_with(std::string(FAKE_OPENER_BIN) + ":");
}

// What the fake opener was given by this process so far, one URL per call.
inline std::vector<std::string> opened() {
    return support::split_lines(
        support::read_text(std::string(FAKE_OPENER_LOG_DIR) + "/" + std::to_string(getpid())));
}

// Repeats `ask` (a request the user makes) until the fake opener was given `url`: the system
// browser starts at most once a second, so a request soon after another one is refused. False at
// the deadline.
template <class Ask>
bool opened_on_asking(const std::string& url, Ask ask) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        ask();
        for (int i = 0; i < 10; ++i) {
            auto seen = opened();
            if (std::find(seen.begin(), seen.end(), url) != seen.end()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    }
    return false;
}

}  // namespace trailer_test
