#pragma once

// The trailer tests run with the fake `xdg-open` first on PATH, a log for each test process
// (tests/trailer/CMakeLists.txt).

#include <algorithm>
#include <chrono>
#include <source_location>
#include <string>
#include <vector>

#include "support/fake_opener.h"
#include "support/wait.h"

namespace trailer_test {

// The fake opener comes first on PATH (ctest's environment for these tests): no test may start the
// real one.
inline bool fake_opener_first() {
    return support::FakeOpener::of_this_process().ok();
}

// What the fake opener was given by this process so far, one URL per call.
inline std::vector<std::string> opened() {
    auto opener = support::FakeOpener::of_this_process();
    return opener ? opener->opened() : std::vector<std::string>{};
}

// Repeats `ask` (a request the user makes) until the fake opener was given `url`: the system
// browser starts at most once a second, so a request soon after another one is refused. False at
// the deadline, after saying where it waited (support/wait.h).
template <class Ask>
bool opened_on_asking(const std::string& url, Ask ask,
                      std::source_location where = std::source_location::current()) {
    int checks = 0;
    return support::eventually(
        [&] {
            // Asked again every tenth look.
            if (checks++ % 10 == 0) ask();
            auto seen = opened();
            return std::find(seen.begin(), seen.end(), url) != seen.end();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(30), where);
}

}  // namespace trailer_test
