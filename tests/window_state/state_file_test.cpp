// Runs with XDG_DATA_HOME pointing into the build tree (set by CTest), so the application data
// directory never lands in the user's home.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "framework/testing/testing.h"
#include "window_state/window_state.h"

namespace {

namespace fs = std::filesystem;

// The identifier chooses the directory below the data directory, and an empty one leaves the
// application without any.
framework::AppHandle app_with_identifier(std::string identifier) {
    framework::Config config;
    config.product_name = "mirn-desktop";
    config.identifier = std::move(identifier);
    return framework::testing::headless_app(framework::Context(config, framework::Assets()));
}

class StateFile : public testing::Test {
  protected:
    void SetUp() override {
        const char* data = std::getenv("XDG_DATA_HOME");
        if (!data || !*data) GTEST_SKIP() << "needs XDG_DATA_HOME (set when run by CTest)";
        // The process id keeps test processes that run side by side out of each other's
        // directories. The path is only named here, not created.
        root_ = fs::path(data) / ("state-file-" + std::to_string(getpid()));
    }
    void TearDown() override {
        std::error_code ec;
        // TearDown runs after a skip as well, and root_ is then still empty. The error code
        // overload keeps a failed removal from throwing.
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    // Identifier whose directory lies under this test's own root.
    std::string identifier(const std::string& rest) const {
        // The slash makes the identifier a relative path: with process id 42, "blocker/app"
        // becomes "state-file-42/blocker/app".
        return root_.filename().string() + "/" + rest;
    }
    fs::path root_;
};

TEST_F(StateFile, CreatesTheDirectoryWithParentsEveryCall) {
    auto app = app_with_identifier(identifier("nested/org.example.mirn"));
    auto dir = app.app_data_dir();
    ASSERT_TRUE(dir) << dir.error();

    for (int call = 0; call < 2; ++call) {
        auto file = window_state::state_file(app);
        ASSERT_TRUE(file) << file.error();
        EXPECT_EQ(*file, *dir / "window.json");
        EXPECT_TRUE(fs::is_directory(*dir));
        fs::remove_all(root_);  // the second call must make it again
    }

    // The mask can be read only by setting it, so it is put back at once.
    mode_t mask = umask(0);
    umask(mask);
    auto file = window_state::state_file(app);
    ASSERT_TRUE(file) << file.error();
    struct stat info {};
    ASSERT_EQ(stat(dir->c_str(), &info), 0);
    // The directory gets the ordinary mode: a mask of 022 gives 0755. Comparing with 07777 also
    // requires the set-id and sticky bits to be clear.
    EXPECT_EQ(info.st_mode & 07777, 0777 & ~mask);
}

TEST_F(StateFile, Errors) {
    auto unnamed = window_state::state_file(app_with_identifier(""));
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error(), "no app data directory: the application has no identifier");

    // A regular file stands where a parent directory is needed, so creating the path below it
    // fails with ENOTDIR.
    fs::create_directories(root_);
    { std::ofstream(root_ / "blocker") << "x"; }
    auto app = app_with_identifier(identifier("blocker/app"));
    auto blocked = window_state::state_file(app);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(),
              "could not create " + (root_ / "blocker/app").string() + ": Not a directory");
}

}  // namespace
