/*
 * Checks that an atomic file write replaces its target whole, applies the umask to the requested
 * mode and leaves no other name behind. The fixture gives each test its own directory, and the
 * tests write into it through base::write_file_atomic. They then list the directory, so a
 * left-over temporary shows up as an extra name.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/wait.h"

namespace {

namespace fs = std::filesystem;

class AtomicWrite : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/mirn-file-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_))
            out.push_back(entry.path().filename());
        return out;
    }

    fs::path dir_;
};

TEST_F(AtomicWrite, ReplacesWithTheModeAskedForNarrowedByTheUmaskAndLeavesNoTemporary) {
    const fs::path file = dir_ / "state.json";
    auto mode = [&file] {
        struct stat info {};
        EXPECT_EQ(::stat(file.c_str(), &info), 0);
        return info.st_mode & 0777;
    };
    // 0666 & ~0077 gives 0600. The umask belongs to the whole process, so the old value is put
    // back below.
    const mode_t old_mask = ::umask(0077);
    ASSERT_TRUE(base::write_file_atomic(file, "first", 0666));
    EXPECT_EQ(mode(), 0600u);  // the user's umask holds
    ::umask(0);
    ASSERT_TRUE(base::write_file_atomic(file, "second", 0600));
    EXPECT_EQ(mode(), 0600u);  // and never widens a private file
    ::umask(old_mask);

    EXPECT_EQ(*base::read_small_file(file, 64), "second");
    EXPECT_EQ(names(), std::vector<std::string>{"state.json"});
}

TEST_F(AtomicWrite, ConcurrentWritersEachLeaveAWholeFile) {
    const fs::path file = dir_ / "state.json";
    std::vector<support::Pending<void>> writers;
    for (int i = 0; i < 8; ++i) {
        writers.push_back(support::on_thread([&file, i] {
            const std::string body(4096, static_cast<char>('a' + i));
            // A failed ASSERT leaves only this lambda, ending this writer while the others go on.
            for (int n = 0; n < 50; ++n) ASSERT_TRUE(base::write_file_atomic(file, body, 0600));
        }));
    }
    for (auto& writer : writers) writer.get();

    auto text = base::read_small_file(file, 8192);
    ASSERT_TRUE(text) << text.error();
    ASSERT_EQ(text->size(), 4096u);
    // Each writer repeats one letter, so any character unlike the first means two bodies were
    // mixed.
    EXPECT_EQ(text->find_first_not_of(text->front()), std::string::npos) << "a mix of writers";
    EXPECT_EQ(names(), std::vector<std::string>{"state.json"});
}

TEST_F(AtomicWrite, FailureSaysWhyAndLeavesNothing) {
    auto written = base::write_file_atomic(dir_ / "missing" / "state.json", "x", 0600);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "No such file or directory");

    // A directory under the name cannot be replaced by a file.
    fs::create_directory(dir_ / "taken");
    written = base::write_file_atomic(dir_ / "taken", "x", 0600);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Is a directory");
    EXPECT_EQ(names(), std::vector<std::string>{"taken"});
}

}  // namespace
