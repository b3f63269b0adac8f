// The sandbox posture over injected probes and a root prefix for "/.flatpak-info" and the kernel's
// limits, with real setuid-helper files in a temporary payload.
#include "host/cef/sandbox/sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "support/child.h"

namespace {

namespace fs = std::filesystem;
using host::cef::sandbox::Probes;
using host::cef::sandbox::Sandbox;

// What lies at <payload>/chrome-sandbox.
enum class Helper { None, Usable, WrongOwner, NoSetuid, NoExecute, Directory };

// These three kinds of file are given an explicit owner with chown, which an ordinary user may not
// do. None writes nothing and Directory only changes the mode of a directory the test has just
// made, so those rows run without root.
bool needs_root(Helper helper) {
    return helper != Helper::None && helper != Helper::Directory;
}

// Puts the given kind of helper at the path the posture code looks at. It returns void because the
// ASSERT macros need that, and a failed one leaves only this function, so the caller has to check
// for a fatal failure itself.
void make_helper(const fs::path& payload, Helper helper) {
    fs::path path = payload / "chrome-sandbox";
    if (helper == Helper::None) return;
    if (helper == Helper::Directory) {
        fs::create_directory(path);
        // The directory gets the same mode bits as a usable helper, so only its file type can rule
        // it out.
        ASSERT_EQ(chmod(path.c_str(), 04755), 0);
        return;
    }
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the owner and mode are set.
    std::ofstream(path) << "#!/bin/sh\n";
    // Each unusable file differs from a usable one in a single property: NoSetuid has 0755 and
    // lacks the set-user-ID bit, NoExecute has 04644 and keeps that bit but has no execute bits,
    // and WrongOwner has the full 04755 but belongs to uid 1.
    mode_t mode = helper == Helper::NoSetuid ? 0755 : helper == Helper::NoExecute ? 04644 : 04755;
    uid_t owner = helper == Helper::WrongOwner ? 1 : 0;
    ASSERT_EQ(chown(path.c_str(), owner, 0), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;  // after chown, which clears set-user-ID
}

// One machine and what is expected of it. The defaults describe a packaged build outside Flatpak
// with no helper and the variable unset, so a row names only what differs from that.
struct Case {
    std::string name;
    bool packaged = true;
    // Unset and empty are different inputs: an empty value permits running without a sandbox just
    // as "yes" does, while "0" counts as not permitted.
    std::optional<std::string> allow = {};
    bool flatpak = false;
    Helper helper = Helper::None;
    std::optional<bool> namespaces = {};     // none: the probe must not run
    std::optional<Sandbox::Kind> kind = {};  // none: the refusal
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter, so a
// failing row is reported by its name.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// The rows fix an order of decision. An unpackaged build looks at the variable alone, even with a
// usable helper present. A packaged one takes Flatpak, then the helper, then namespaces, and only
// when all of these fail does the variable choose between AllowedOff and the refusal. For example,
// helper_wrong_owner passes over the helper and lands on UserNamespaces, while nothing_allow_0 is
// refused.
const Case kCases[] = {
    {.name = "unpackaged", .packaged = false, .kind = Sandbox::DevBuild},
    {.name = "unpackaged_allow_0", .packaged = false, .allow = "0", .kind = Sandbox::DevBuild},
    {.name = "unpackaged_allow_empty", .packaged = false, .allow = "", .kind = Sandbox::AllowedOff},
    {.name = "unpackaged_allow_yes",
     .packaged = false,
     .allow = "yes",
     .helper = Helper::Usable,
     .kind = Sandbox::AllowedOff},
    {.name = "flatpak_over_helper",
     .flatpak = true,
     .helper = Helper::Usable,
     .kind = Sandbox::Flatpak},
    {.name = "flatpak", .flatpak = true, .kind = Sandbox::Flatpak},
    {.name = "helper", .helper = Helper::Usable, .kind = Sandbox::SetuidHelper},
    // The variable never weakens a mechanism that works.
    {.name = "helper_allow_1",
     .allow = "1",
     .helper = Helper::Usable,
     .kind = Sandbox::SetuidHelper},
    {.name = "namespaces_allow_1",
     .allow = "1",
     .namespaces = true,
     .kind = Sandbox::UserNamespaces},
    {.name = "namespaces", .namespaces = true, .kind = Sandbox::UserNamespaces},
    {.name = "helper_wrong_owner",
     .helper = Helper::WrongOwner,
     .namespaces = true,
     .kind = Sandbox::UserNamespaces},
    {.name = "helper_without_setuid", .helper = Helper::NoSetuid, .namespaces = false},
    {.name = "helper_without_execute",
     .helper = Helper::NoExecute,
     .namespaces = true,
     .kind = Sandbox::UserNamespaces},
    {.name = "helper_is_a_directory",
     .helper = Helper::Directory,
     .namespaces = true,
     .kind = Sandbox::UserNamespaces},
    {.name = "nothing_allow_1", .allow = "1", .namespaces = false, .kind = Sandbox::AllowedOff},
    {.name = "nothing_allow_empty", .allow = "", .namespaces = false, .kind = Sandbox::AllowedOff},
    {.name = "nothing_allow_0", .allow = "0", .namespaces = false},
    {.name = "nothing", .namespaces = false},
};

class Posture : public testing::TestWithParam<Case> {};

TEST_P(Posture, FirstWorkingMechanismWins) {
    const Case& c = GetParam();
    // The skip comes before anything is created, so without root the remaining rows still run and
    // these are reported as skipped rather than failed.
    if (needs_root(c.helper) && geteuid() != 0) GTEST_SKIP() << "root-owned helper files need root";
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    fs::path payload = scratch->path() / "cef";
    // Stands in for "/", so the Flatpak marker is looked up below this directory and the machine's
    // own files do not decide the result.
    fs::path root = scratch->path() / "root";
    fs::create_directories(payload);
    fs::create_directories(root);
    if (c.flatpak) std::ofstream(root / ".flatpak-info") << "[Application]\n";
    // Without this wrapper a failed chown or chmod would be recorded but the test would go on with
    // a helper of the wrong kind.
    ASSERT_NO_FATAL_FAILURE(make_helper(payload, c.helper));

    int probes = 0;
    // The injected probe counts its calls. Where the row gives no namespace answer it says true,
    // and the count of 0 expected below then exposes a probe that ran although an earlier
    // mechanism had already decided.
    Probes injected{.allow_no_sandbox = c.allow, .root = root, .user_namespaces = [&] {
                        ++probes;
                        return c.namespaces.value_or(true);
                    }};
    auto posture = host::cef::sandbox::resolve(payload, c.packaged, injected);
    // A row with an answer expects exactly one call, so asking twice fails as well as not asking.
    EXPECT_EQ(probes, c.namespaces ? 1 : 0);
    // Only the opening line is compared here; the Refusal test checks the whole text.
    if (!c.kind) {
        ASSERT_FALSE(posture) << posture->describe();
        EXPECT_TRUE(posture.error().starts_with(
            "mirn desktop player refuses to start: the browser engine cannot be sandboxed.\n"))
            << posture.error();
        return;
    }
    ASSERT_TRUE(posture) << posture.error();
    EXPECT_EQ(posture->kind, *c.kind);
    // Flatpak counts as not engine-sandboxed, together with AllowedOff and DevBuild: of the five
    // kinds only these two expect true.
    bool sandboxed = *c.kind == Sandbox::UserNamespaces || *c.kind == Sandbox::SetuidHelper;
    EXPECT_EQ(posture->engine_sandboxed(), sandboxed);
    if (*c.kind == Sandbox::SetuidHelper) {
        EXPECT_EQ(posture->helper, payload / "chrome-sandbox");
        EXPECT_EQ(posture->describe(), "setuid helper at " + (payload / "chrome-sandbox").string());
    }
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores. The prefix makes the suite "Cases/Posture", which keeps it apart from the plain
// Posture test below, whose fixture is a different class.
INSTANTIATE_TEST_SUITE_P(Cases, Posture, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(Posture, Descriptions) {
    EXPECT_EQ(Sandbox{Sandbox::UserNamespaces}.describe(), "user namespaces");
    EXPECT_EQ(Sandbox{Sandbox::Flatpak}.describe(), "flatpak (bubblewrap + zypak)");
    EXPECT_EQ(Sandbox{Sandbox::AllowedOff}.describe(),
              "DISABLED (MIRN_DESKTOP_ALLOW_NO_SANDBOX is set)");
    EXPECT_EQ(Sandbox{Sandbox::DevBuild}.describe(), "disabled (unpackaged dev build)");
}

// The complete refusal for a helper path and a block of kernel limits. The block is either empty
// or made of whole lines that each end in a line feed, because the text after it starts with the
// blank line.
std::string refusal(const std::string& helper, const std::string& limits) {
    return "mirn desktop player refuses to start: the browser engine cannot be sandboxed.\n"
           "\n"
           "Neither mechanism is available on this system:\n"
           "  - no setuid helper at " +
           helper +
           " (expected root-owned, mode 4755)\n"
           "  - unprivileged user namespaces are refused by the kernel\n" +
           limits +
           "\n"
           "This build renders remote web content, so running it without a\n"
           "sandbox would put the whole machine behind one browser bug.\n"
           "\n"
           "How to fix it, in order of preference:\n"
           "  - install the .deb or .rpm instead of the AppImage: they ship both\n"
           "    the setuid helper and an AppArmor profile that permits namespaces\n"
           "  - or re-enable unprivileged user namespaces on this system\n"
           "  - or, understanding the risk, set MIRN_DESKTOP_ALLOW_NO_SANDBOX=1\n";
}

// Resolves three times with the same probes and adds limit files in between, so each call has to
// read the files anew.
TEST(Refusal, NamesTheHelperAndEveryReadableLimit) {
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    fs::path payload = scratch->path() / "cef";
    fs::path root = scratch->path() / "root";
    fs::create_directories(payload);
    fs::create_directories(root / "proc/sys/user");
    // Only the directories exist at first. A limit whose file is absent adds no line and is not
    // reported as an error, which is why the first refusal has an empty block.
    fs::create_directories(root / "proc/sys/kernel");
    Probes probes{.root = root, .user_namespaces = [] { return false; }};
    std::string helper = (payload / "chrome-sandbox").string();

    auto none = host::cef::sandbox::resolve(payload, true, probes);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), refusal(helper, ""));

    // This limit is written first, yet it comes second in the last refusal: the lines follow a
    // fixed order, not the order in which the files appeared.
    std::ofstream(root / "proc/sys/kernel/unprivileged_userns_clone") << "0\n";
    auto one = host::cef::sandbox::resolve(payload, true, probes);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error(), refusal(helper,
                                   "      /proc/sys/kernel/unprivileged_userns_clone = 0 (0 means "
                                   "disabled (Debian))\n"));

    // The spaces and the line feed around the value must be trimmed, since the message is expected
    // to show "= 0 (".
    std::ofstream(root / "proc/sys/user/max_user_namespaces") << "  0 \n";
    std::ofstream(root / "proc/sys/kernel/apparmor_restrict_unprivileged_userns") << "1\n";
    auto all = host::cef::sandbox::resolve(payload, true, probes);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error(),
              refusal(helper,
                      "      /proc/sys/user/max_user_namespaces = 0 (0 means disabled)\n"
                      "      /proc/sys/kernel/unprivileged_userns_clone = 0 (0 means disabled "
                      "(Debian))\n"
                      "      /proc/sys/kernel/apparmor_restrict_unprivileged_userns = 1 (1 means "
                      "an AppArmor profile is required (Ubuntu 23.10+))\n"));
}

TEST(Banner, Text) {
    // The rule is exactly 60 characters wide and the text is compared whole, so any change of
    // wording or width in the banner has to be made here too.
    std::string rule(60, '=');
    EXPECT_EQ(host::cef::sandbox::banner(),
              "\n" + rule + "\nmirn desktop: BROWSER SANDBOX DISABLED\n" + rule +
                  "\nThe browser engine sandbox is off because MIRN_DESKTOP_ALLOW_NO_SANDBOX\n"
                  "is set in this environment. Unset it to restore the sandbox, or to find\n"
                  "out whether this machine can provide one at all.\n" +
                  rule + "\n");
}

// The real probe agrees with util-linux's unshare on this machine, also while another thread runs
// (the kernel refuses a threaded process, so the probe must run in a child).
TEST(NamespaceProbe, AgreesWithUnshare) {
    // The status is 0 only if unshare entered a new user namespace and ran true in it; every other
    // outcome counts as not working.
    bool works = std::system("unshare --user true >/dev/null 2>&1") == 0;
    std::promise<void> done;
    // This thread does nothing but keep the process multi-threaded while the probe runs. The time
    // limit lets it end by itself even if the promise were never fulfilled.
    std::thread other(
        [future = done.get_future()] { (void)future.wait_for(std::chrono::seconds(30)); });
    bool probed = host::cef::sandbox::user_namespaces_work();
    // The promise has to be fulfilled before the join, or the join would wait for the thread's
    // full 30 seconds.
    done.set_value();
    other.join();
    EXPECT_EQ(probed, works);
}

}  // namespace
