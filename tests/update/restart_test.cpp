// An AppImage install updated and restarted for real: the probe (a framework app on the test's
// update host) checks, downloads ahead, verifies and installs over a temporary $APPIMAGE, and its
// restart executes the new file, a stub that records its arguments and environment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/child.h"
#include "update/rig.h"

namespace {

using namespace update_test;
namespace fs = std::filesystem;

// Every test gets its own key pair, scratch directory and update host, since gtest builds a new
// fixture object for each one. SetUp must run before run_probe, which dereferences signer_ and
// scratch_.
class Restart : public ::testing::Test {
  protected:
    void SetUp() override {
        auto signer = Signer::make();
        ASSERT_TRUE(signer) << signer.error();
        signer_ = *signer;
        auto scratch = support::ScratchDir::create();
        ASSERT_TRUE(scratch);
        scratch_.emplace(std::move(scratch).value());
        // The AppImage gets a folder of its own, so a listing of that folder after the install
        // shows nothing but what the install put or left there.
        appimage_ = scratch_->path() / "apps/mirn-desktop.AppImage";
        fs::create_directories(appimage_.parent_path());
        std::ofstream(appimage_) << "the old AppImage";
        // An uncommon mode: 0751 is not what a newly created file would get, so finding it again
        // after the install shows that it was carried over from the old file.
        chmod(appimage_.c_str(), 0751);
    }

    // Offers `package` for this AppImage install and runs the probe on it.
    support::Child run_probe(const std::string& package) {
        // The trusted comment has to name the offered version and the AppImage platform, for
        // example "mirn-desktop 0.1.20 linux-x86_64-appimage" on an x86_64 machine.
        auto signature = signer_->sign(package, comment_for(kNext, platform(true)));
        EXPECT_TRUE(signature) << signature.error();
        // The manifest needs the package's URL, which serve_package returns when it registers the
        // route, so both routes exist before the probe starts.
        host_.serve_manifest(manifest({.platform = platform(true),
                                       .url = host_.serve_package("mirn.AppImage", package),
                                       .signature = signature.value_or(""),
                                       .size = package.size()}));
        // APPIMAGE names the file to be replaced and the three UPDATE_PROBE_ variables point the
        // probe at this host and key. The two proxy variables keep a proxy set on the machine from
        // standing between the probe and the loopback host.
        auto child = support::Child::spawn({.program = MIRN_RESTART_PROBE,
                                            .args = {"--url", "mirn-app://localhost/"},
                                            .env = {{"APPIMAGE", appimage_.string()},
                                                    {"UPDATE_PROBE_ENDPOINT", host_.endpoint()},
                                                    {"UPDATE_PROBE_CA", host_.server.ca_file()},
                                                    {"UPDATE_PROBE_KEY", signer_->pubkey()},
                                                    {"no_proxy", "*"},
                                                    {"NO_PROXY", "*"}}},
                                           scratch_->path());
        EXPECT_TRUE(child) << child.error();
        return std::move(child).value();
    }

    // The permission bits with set-id and sticky bits, without the file type. If stat fails, the
    // zeroed struct gives 0, which no test here expects.
    mode_t mode() const {
        struct stat info {};
        stat(appimage_.c_str(), &info);
        return info.st_mode & 07777;
    }

    std::shared_ptr<Signer> signer_;
    std::optional<support::ScratchDir> scratch_;
    fs::path appimage_;
    Host host_;
};

TEST_F(Restart, TheNewAppImageIsStartedWithTheRelaunchMark) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    const fs::path record = scratch_->path() / "record.txt";
    // The braces send both commands through one redirection, so the arguments come first in the
    // record and the environment follows in the same file.
    const std::string stub = "#!/bin/sh\n{ echo \"args:$*\"; env; } > '" + record.string() + "'\n";
    auto probe = run_probe(stub);

    // The first line alone would only show that echo has run. Waiting for a PWD= line as well
    // makes sure that output of env has arrived before the record is examined.
    auto recorded = eventually(
        [&] {
            return support::read_text(record).find("args:") == 0 &&
                   support::read_text(record).find("\nPWD=") != std::string::npos;
        },
        "the new program's record");
    ASSERT_TRUE(recorded) << recorded.error() << "\nprobe out:\n"
                          << probe.out() << "\nprobe err:\n"
                          << probe.err();
    auto status = probe.wait(30s);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 0);

    EXPECT_EQ(support::read_text(appimage_), stub);
    EXPECT_EQ(mode(), 0751u);
    std::vector<std::string> siblings;
    // Any temporary or backup file left beside the AppImage would show up as a second name.
    for (const auto& entry : fs::directory_iterator(appimage_.parent_path()))
        siblings.push_back(entry.path().filename());
    EXPECT_EQ(siblings, std::vector<std::string>{"mirn-desktop.AppImage"});

    auto lines = support::split_lines(support::read_text(record));
    ASSERT_FALSE(lines.empty());
    // The new program gets the arguments the probe itself was started with.
    EXPECT_EQ(lines[0], "args:--url mirn-app://localhost/");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "MIRN_DESKTOP_RELAUNCHED=1"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "APPIMAGE=" + appimage_.string()), lines.end());

    // The check answers while the download ahead is at its start, hence received 0 and no total.
    // The probe then waits for the offer before it installs, for at most 3000 rounds of 10 ms.
    EXPECT_EQ(
        probe.out_lines(),
        (std::vector<std::string>{
            R"(check answered {"state":"downloading","version":"0.1.20","received":0,"total":null})",
            "install answered null"}));
    std::vector<std::string> update_lines;
    for (const auto& line : probe.err_lines())
        if (line.starts_with("mirn-update: ")) update_lines.push_back(line);
    EXPECT_EQ(update_lines,
              (std::vector<std::string>{
                  "mirn-update: state=checking",
                  "mirn-update: state=downloading version=0.1.20 received=0 total=None",
                  "mirn-update: state=available version=0.1.20 needs_authorization=false",
                  "mirn-update: state=ready version=0.1.20"}));
}

// The package passes every check of signature and size, so the install succeeds and the file is
// replaced. Only executing it fails, because the text has neither an ELF header nor a "#!" line.
TEST_F(Restart, ASuccessorThatCannotBeExecutedIsReported) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    auto probe = run_probe("signed, but no program");
    auto status = probe.wait(60s);
    ASSERT_TRUE(status) << status.error() << "\n" << probe.err();
    // The failed restart does not change the exit status of the probe.
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(support::read_text(appimage_), "signed, but no program");
    const std::string expected =
        "mirn: restart failed: cannot execute \"" + appimage_.string() + "\": Exec format error";
    // The line is polled for even though the probe has ended, so a message that reaches the
    // captured standard error late still counts.
    auto logged = eventually(
        [&] {
            auto lines = probe.err_lines();
            return std::find(lines.begin(), lines.end(), expected) != lines.end();
        },
        "the relauncher's line");
    EXPECT_TRUE(logged) << logged.error() << "\n" << probe.err();
}

}  // namespace
