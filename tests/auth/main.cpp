// Before any thread starts (GLib reads XDG_DATA_HOME once, and nothing may change the
// environment while threads read it): the data directories under the build tree, no proxy between
// the client and the loopback cloud, and the fake xdg-open first on PATH with its log in a
// scratch directory, so that the sign-in's system browser is the tests' own. Also a mount namespace
// of the tests' own, where a read-only bind mount stops writes whoever runs them, root included.

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "fixture.h"
#include "support/fake_opener.h"

namespace auth_test {
std::optional<std::string> g_no_read_only_mounts = "not set up";
}

namespace {

// Writes `text` to the file `path` of /proc; false when it cannot.
bool write_proc(const char* path, const std::string& text) {
    FILE* file = std::fopen(path, "w");
    if (!file) return false;
    bool written = std::fputs(text.c_str(), file) >= 0;
    return std::fclose(file) == 0 && written;
}

// Only a single-threaded process may leave its namespaces: this runs before any thread. A user
// other than root first takes a user namespace in which it is itself, with the right to mount.
void own_mount_namespace() {
    using auth_test::g_no_read_only_mounts;
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            g_no_read_only_mounts = std::string("unshare as a user: ") + std::strerror(errno);
            return;
        }
        if (!write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map",
                        std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_proc("/proc/self/gid_map",
                        std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
            g_no_read_only_mounts = std::string("mapping the user: ") + std::strerror(errno);
            return;
        }
    } else if (unshare(CLONE_NEWNS) != 0) {
        g_no_read_only_mounts = std::string("unshare: ") + std::strerror(errno);
        return;
    }
    // Nothing mounted from here on reaches the machine's own mount table.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        g_no_read_only_mounts = std::string("making / private: ") + std::strerror(errno);
        return;
    }
    g_no_read_only_mounts.reset();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    own_mount_namespace();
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
