// Before any thread starts (GLib reads XDG_DATA_HOME once, and nothing may change the
// environment while threads read it): the data directories under the build tree, no proxy between
// the client and the loopback cloud, and the fake xdg-open first on PATH with its log in a
// scratch directory, so that the sign-in's system browser is the tests' own.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/fake_opener.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    char scratch[] = "/tmp/mirn-auth-test-XXXXXX";
    if (!mkdtemp(scratch)) return 2;
    const std::filesystem::path dir(scratch);
    for (const auto& [name, value] : support::FakeOpener(dir / "opened").env())
        setenv(name.c_str(), value.c_str(), 1);
    setenv("XDG_DATA_HOME", MIRN_AUTH_TEST_DATA_HOME, 1);
    setenv("no_proxy", "*", 1);
    setenv("NO_PROXY", "*", 1);

    int status = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}
