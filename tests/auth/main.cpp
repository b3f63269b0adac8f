// Before any thread starts (GLib reads XDG_DATA_HOME once, and nothing may change the
// environment while threads read it): the data directories under the build tree, no proxy between
// the client and the loopback cloud, and a fake xdg-open first on PATH, so that the sign-in's
// system browser is the tests' own.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr char kFakeOpener[] = R"(#!/bin/sh
dir="$MIRN_TEST_OPENER_DIR"
printf '%s\n' "$1" >> "$dir/opened"
if [ -p "$dir/release" ]; then read -r _ < "$dir/release"; fi
status=$(cat "$dir/status" 2>/dev/null)
exit "${status:-0}"
)";

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    char scratch[] = "/tmp/mirn-auth-test-XXXXXX";
    if (!mkdtemp(scratch)) return 2;
    const std::filesystem::path dir(scratch);
    const auto program = dir / "xdg-open";
    std::ofstream(program) << kFakeOpener;
    chmod(program.c_str(), 0755);
    const char* path = getenv("PATH");
    setenv("PATH", (dir.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    setenv("MIRN_TEST_OPENER_DIR", scratch, 1);
    setenv("XDG_DATA_HOME", MIRN_AUTH_TEST_DATA_HOME, 1);
    setenv("no_proxy", "*", 1);
    setenv("NO_PROXY", "*", 1);

    int status = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}
