#pragma once

// The fake `xdg-open` of the tests (support/fake-bin/xdg-open), so that no test starts a real
// browser: first on PATH, it notes each URL in its log, can wait until the test lets it go, and
// exits with the status the test chose. A test process that starts it itself gets PATH from ctest's
// ENVIRONMENT (MIRN_FAKE_OPENER_BIN first) or from its main before any thread; a child program
// gets PATH and the log from env().

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace support {

class FakeOpener {
  public:
    // One whose log is `log`.
    explicit FakeOpener(std::filesystem::path log) : log_(std::move(log)) {}
    // The one this process starts: the log MIRN_TEST_OPENER_LOG names, or else "opened.<this
    // process's id>" in the working directory. An error when PATH does not start with the fake, so
    // that a test run outside ctest cannot start the real one.
    static base::Result<FakeOpener> of_this_process();

    // PATH (this process's) with the fake first, and the log: for a child's environment.
    std::vector<base::EnvVar> env() const;
    const std::filesystem::path& log() const { return log_; }

    // The URLs it was started with, in order.
    std::vector<std::string> opened() const;
    // Exit status of the next starts.
    void set_status(int status) const;
    // The next starts wait until release(), which blocks until one of them waits.
    base::Result<void> hold() const;
    base::Result<void> release() const;
    // Forgets the starts, holds nothing and exits with 0 again.
    void forget() const;

  private:
    std::filesystem::path next_to_log(const char* suffix) const;

    std::filesystem::path log_;
};

// The directory that holds the fake.
std::filesystem::path fake_opener_bin();

}  // namespace support
