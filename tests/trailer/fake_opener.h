#pragma once

// The trailer tests run with a fake `xdg-open` first on PATH (tests/trailer/CMakeLists.txt): it
// appends its argument to a file named after its parent, the test process.

#include <unistd.h>

#include <cstdlib>
#include <string>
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

}  // namespace trailer_test
