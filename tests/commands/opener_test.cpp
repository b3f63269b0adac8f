// The system-browser opener: the child's environment, and, with a fake xdg-open first on PATH that
// records its arguments and environment, the answers of both forms and that no child is left
// unreaped; also the page's diagnostic line, which depends on the environment too.
#include "opener/opener.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/child.h"

namespace {

using namespace std::chrono_literals;

// scrub_child_env over an environment; "NAME=value" entries in, the same out, sorted.
std::vector<std::string> scrubbed(std::vector<std::string> env) {
    // The program and its argument are only filler: the scrubbing works on the environment, in
    // place.
    commands::ChildCommand command{"xdg-open", {"https://x.test/"}, std::move(env)};
    commands::scrub_child_env(command);
    std::sort(command.env.begin(), command.env.end());
    return command.env;
}

TEST(ScrubChildEnv, RemovesTheModuleVariablesAndKeepsTheRest) {
    std::vector<std::string> env = {"PATH=/usr/bin", "DISPLAY=:1", "HOME=/home/u"};
    for (const char* name :
         {"LD_LIBRARY_PATH", "LD_PRELOAD", "GTK_PATH", "GTK_EXE_PREFIX", "GTK_DATA_PREFIX",
          "GDK_PIXBUF_MODULE_FILE", "GDK_PIXBUF_MODULE_DIR", "GIO_MODULE_DIR",
          "GSETTINGS_SCHEMA_DIR", "GTK_IM_MODULE_FILE", "GST_REGISTRY_REUSE_PLUGIN_SCANNER",
          "GST_PLUGIN_SYSTEM_PATH_1_0", "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_SCANNER_1_0",
          "GST_PTP_HELPER_1_0"}) {
        // The value is the same for all of them and means nothing; a variable is removed because
        // of its name.
        env.push_back(std::string(name) + "=/app/x");
    }
    env.push_back("LD_PRELOAD_EXTRA=kept");  // only the exact names go
    EXPECT_EQ(scrubbed(env), (std::vector<std::string>{"DISPLAY=:1", "HOME=/home/u",
                                                       "LD_PRELOAD_EXTRA=kept", "PATH=/usr/bin"}));
}

TEST(ScrubChildEnv, DropsDataDirectoriesBelowAppdirByPlainPrefix) {
    struct Case {
        std::optional<std::string> appdir;
        std::optional<std::string> dirs;
        std::optional<std::string> result;  // the child's XDG_DATA_DIRS
    };
    // An entry is dropped when its text begins with APPDIR, with no regard to path components, so
    // /opt/app also removes /opt/apple/share. If no entry is left the variable is removed, but
    // ":/opt/app/share" still has its empty first entry and so stays set to "". An APPDIR that is
    // not UTF-8 drops nothing.
    const Case cases[] = {
        {"/tmp/.mount_x", "/tmp/.mount_x/usr/share:/usr/local/share:/usr/share",
         "/usr/local/share:/usr/share"},
        {"/tmp/.mount_x", "/tmp/.mount_x/usr/share:/tmp/.mount_x/share", std::nullopt},
        {"", "/usr/share:/usr/local/share", std::nullopt},  // every entry begins with ""
        {"/opt/app", "/opt/apple/share:/usr/share", "/usr/share"},
        {"/opt/app", "/usr/share::/usr/local/share", "/usr/share::/usr/local/share"},
        {"/opt/app", ":/opt/app/share", ""},  // one empty entry kept
        {std::nullopt, "/tmp/.mount_x/usr/share:/usr/share", "/tmp/.mount_x/usr/share:/usr/share"},
        {"/tmp/.mount_x", std::nullopt, std::nullopt},
        {"/tmp/\xff", "/tmp/\xff/share:/usr/share", "/tmp/\xff/share:/usr/share"},  // not UTF-8
    };
    for (const auto& c : cases) {
        std::vector<std::string> env = {"PATH=/usr/bin"};
        if (c.appdir) env.push_back("APPDIR=" + *c.appdir);
        if (c.dirs) env.push_back("XDG_DATA_DIRS=" + *c.dirs);
        auto out = scrubbed(env);
        std::optional<std::string> dirs;
        for (const auto& entry : out) {
            // 14 is the length of "XDG_DATA_DIRS=". The optional stays empty if the variable is
            // gone, which keeps that apart from one set to nothing.
            if (entry.starts_with("XDG_DATA_DIRS=")) dirs = entry.substr(14);
        }
        EXPECT_EQ(dirs, c.result) << c.appdir.value_or("(unset)") << " "
                                  << c.dirs.value_or("(unset)");
        // APPDIR itself is passed on.
        EXPECT_EQ(std::count(out.begin(), out.end(), "APPDIR=" + c.appdir.value_or("")),
                  c.appdir ? 1 : 0);
    }
}

// A refused start must not restart the gap. If it did, a page that kept asking would push the next
// permitted start ever further away.
TEST(StartLimit, AdmitsOneStartPerGapWhateverIsRefusedMeanwhile) {
    commands::StartLimit limit(1000ms);
    // The times are passed in by hand, so the test needs no sleeping and does not depend on how
    // fast the machine is.
    const auto zero = std::chrono::steady_clock::time_point() + 1h;
    struct Row {
        std::chrono::milliseconds at;
        bool admitted;
    };
    // The gap counts from the last admitted start and its end is included: after 0 ms, 999 ms is
    // refused and 1000 ms admitted. A second attempt at 2000 ms is refused because the first one
    // took it. After 9000 ms, 9999 ms is one millisecond too early and 10 s is right.
    const Row rows[] = {{0ms, true},     {1ms, false},    {999ms, false},  {1000ms, true},
                        {1999ms, false}, {2000ms, true},  {2000ms, false}, {2500ms, false},
                        {9000ms, true},  {9999ms, false}, {10s, true}};
    for (const Row& row : rows) {
        EXPECT_EQ(limit.admit(zero + row.at), row.admitted) << row.at.count() << " ms";
    }
}

// The numbers are raw wait statuses as Linux encodes them: the exit code in the second byte, so 4
// << 8 is exit code 4, a terminating signal in the low seven bits, and 0x80 as the flag for a core
// dump.
TEST(WaitStatusText, NamesTheExitCodeOrTheSignal) {
    EXPECT_EQ(commands::wait_status_text(4 << 8), "exit status: 4");
    EXPECT_EQ(commands::wait_status_text(0), "exit status: 0");
    EXPECT_EQ(commands::wait_status_text(SIGKILL), "signal: 9 (SIGKILL)");
    EXPECT_EQ(commands::wait_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

// A fake xdg-open first on PATH, and the probe that calls the opener. Not the shared fake
// (support/fake_opener.h): this one records every argument and its whole environment, and can be
// made to hang or to die by a signal.
class Opener : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dir = support::ScratchDir::create();
        ASSERT_TRUE(dir) << dir.error();
        // Kept in the fixture so that the directory, with the fake and its records, lasts for the
        // whole test.
        scratch_.emplace(std::move(*dir));
        bin_ = scratch_->path() / "bin";
        record_ = scratch_->path() / "record";
        std::filesystem::create_directories(bin_);
        std::filesystem::create_directories(record_);
        // The fake records its arguments, one to a line, and its environment before it looks at
        // the mode, so the records exist even when it then fails or kills itself. A mode without a
        // branch, such as "exit0", falls through to the plain success at the end.
        std::ofstream(bin_ / "xdg-open") << R"(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_OPENER_DIR/args"
env > "$FAKE_OPENER_DIR/env"
case "$FAKE_OPENER_MODE" in
  exit4) exit 4 ;;
  sleep) sleep 3; exit 0 ;;
  kill) kill -9 $$ ;;
esac
exit 0
)";
        // A newly written file is not executable, and the fake could not be started from PATH
        // without this.
        std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
    }

    // The probe's output lines with `mode` and `arg`; the fake behaves as `fake`.
    std::vector<std::string> probe(const std::vector<std::string>& args, const std::string& fake,
                                   std::vector<support::EnvVar> env = {}) {
        const char* path = std::getenv("PATH");
        // The fake's directory goes in front of the usual PATH instead of replacing it, because
        // the script itself needs env and sleep from there.
        env.push_back({"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")});
        env.push_back({"FAKE_OPENER_DIR", record_.string()});
        env.push_back({"FAKE_OPENER_MODE", fake});
        // Each call starts a new process, so the limit of one start per second does not carry over
        // from one call to the next and the tests can run several in a row.
        auto child = support::Child::spawn({COMMANDS_PROBE, args, env}, scratch_->path());
        EXPECT_TRUE(child) << child.error();
        if (!child) return {};
        // This has to exceed the time the probe may spend itself, which includes up to 10 seconds
        // of waiting for its children to be reaped.
        auto status = child->wait(30s);
        EXPECT_TRUE(status && *status == 0) << (status ? "" : status.error()) << child->err();
        // Holds the error output of the latest run only, so a test must look at it before it calls
        // the probe again.
        err_ = child->err();
        return child->out_lines();
    }

    // Reads what the fake wrote. The probe ends only after its children have gone or its wait for
    // them has run out, so after "children: none" the records are complete.
    std::vector<std::string> recorded(const std::string& file) {
        return support::split_lines(support::read_text(record_ / file));
    }
    // The records are not cleared between runs, so this tells whether the fake has run at any time
    // in the current test.
    bool ran() { return std::filesystem::exists(record_ / "args"); }

    std::optional<support::ScratchDir> scratch_;
    std::filesystem::path bin_, record_;
    std::string err_;
};

// The scheme must be written in lower case at the very start of the text, so an upper-case scheme
// and a leading space are refused as well. The missing record shows that the refusal comes before
// any child is started.
TEST_F(Opener, RefusesAnythingButHttpUrlsWithoutStartingAChild) {
    for (const char* url :
         {"mailto:someone@example.com", "file:///etc/passwd", "HTTP://example.com/",
          " https://example.com/", "javascript:alert(1)"}) {
        EXPECT_EQ(probe({"spawn", url}, "exit0"),
                  (std::vector<std::string>{"error: only http(s) URLs can be opened externally",
                                            "children: none"}))
            << url;
        EXPECT_FALSE(ran()) << url;
    }
}

TEST_F(Opener, StartsTheHandlerWithTheUrlAloneUnderTheScrubbedEnvironment) {
    // The space, the ampersand and the dollar sign would be split or expanded by a shell. The
    // record must show the text unchanged and as a single argument.
    const std::string url = "https://example.test/a path?q=1&r=$HOME";
    // LD_PRELOAD is set but empty and must still be gone in the child, since removal goes by name
    // and not by value. The probe itself starts under these variables, so their values must not
    // keep it from loading.
    std::vector<support::EnvVar> env = {
        {"LD_PRELOAD", ""},
        {"LD_LIBRARY_PATH", "/nonexistent"},
        {"GTK_PATH", "/app/gtk"},
        {"GIO_MODULE_DIR", "/app/gio"},
        {"GST_PLUGIN_SYSTEM_PATH_1_0", "/app/gst"},
        {"DISPLAY", ":77"},
        {"APPDIR", "/tmp/.mount_x"},
        {"XDG_DATA_DIRS", "/tmp/.mount_x/usr/share:/usr/local/share:/usr/share"},
    };
    EXPECT_EQ(probe({"spawn", url}, "exit0", env),
              (std::vector<std::string>{"ok", "children: none"}));
    EXPECT_EQ(recorded("args"), std::vector<std::string>{url});
    auto child_env = recorded("env");
    auto has = [&](const std::string& entry) {
        return std::find(child_env.begin(), child_env.end(), entry) != child_env.end();
    };
    // Looks for the name with its equals sign, so a longer name with the same beginning does not
    // count. PATH is checked this way because its value differs from machine to machine.
    auto named = [&](const std::string& name) {
        return std::any_of(child_env.begin(), child_env.end(),
                           [&](const std::string& e) { return e.starts_with(name + "="); });
    };
    for (const char* gone : {"LD_PRELOAD", "LD_LIBRARY_PATH", "GTK_PATH", "GIO_MODULE_DIR",
                             "GST_PLUGIN_SYSTEM_PATH_1_0"}) {
        EXPECT_FALSE(named(gone)) << gone;
    }
    EXPECT_TRUE(has("DISPLAY=:77"));
    EXPECT_TRUE(named("PATH"));
    EXPECT_TRUE(has("APPDIR=/tmp/.mount_x"));
    EXPECT_TRUE(has("XDG_DATA_DIRS=/usr/local/share:/usr/share"));
}

// The answer covers the handler's end only while the opener is still checking on it. A handler
// that fails in that time gives an error that names the exit code or the signal.
TEST_F(Opener, TheWaitingFormReportsHowTheHandlerEndedAndEveryChildIsReaped) {
    struct Case {
        std::string fake;
        std::string answer;
    };
    const Case cases[] = {
        {"exit0", "ok"},
        {"exit4",
         "error: the system browser handler exited with exit status: 4 before opening the link"},
        {"kill",
         "error: the system browser handler exited with signal: 9 (SIGKILL) before opening the "
         "link"},
        // Still running after its 20 checks: success, and the reaper takes it over.
        {"sleep", "ok"},
    };
    for (const auto& c : cases) {
        // In the "sleep" case the answer comes while the fake is still running. The probe then
        // waits up to 10 seconds for its children, enough for the 3 seconds the fake sleeps, and
        // "children: none" shows that it was reaped.
        EXPECT_EQ(probe({"checked", "http://example.test/"}, c.fake),
                  (std::vector<std::string>{c.answer, "children: none"}))
            << c.fake;
    }
    // The form that does not wait leaves nothing behind either, however the handler ends.
    for (const char* fake : {"exit4", "kill", "sleep"}) {
        // The answer is "ok" even for a handler that fails, because it only says that the handler
        // was started.
        EXPECT_EQ(probe({"spawn", "http://example.test/"}, fake),
                  (std::vector<std::string>{"ok", "children: none"}))
            << fake;
    }
}

TEST_F(Opener, AMissingHandlerIsTheSystemsNotFoundError) {
    std::filesystem::remove(bin_ / "xdg-open");
    // PATH holds nothing but the emptied directory, so an xdg-open installed on the machine cannot
    // be found. That is why this test starts the probe directly: the fixture's own call would add
    // the usual PATH again.
    std::vector<support::EnvVar> env = {{"PATH", bin_.string()}};
    auto child = support::Child::spawn({COMMANDS_PROBE, {"checked", "https://example.test/"}, env},
                                       scratch_->path());
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(child->wait(30s));
    EXPECT_EQ(child->out_lines(),
              (std::vector<std::string>{
                  "error: could not open the system browser: No such file or directory",
                  "children: none"}));
}

// Both URLs go to one process, since the limit holds within a process.
TEST_F(Opener, ASecondStartWithinASecondIsRefusedAndLoggedWithoutItsUrl) {
    EXPECT_EQ(
        probe({"spawn", "https://example.test/first", "https://example.test/second"}, "exit0"),
        (std::vector<std::string>{"ok", std::string("error: ") + commands::OPEN_TOO_SOON,
                                  "children: none"}));
    // The fake overwrites its record on each run, so a second start would have left the second URL
    // here.
    EXPECT_EQ(recorded("args"), std::vector<std::string>{"https://example.test/first"});
    EXPECT_NE(err_.find(std::string("mirn: refused to start the system browser: ") +
                        commands::OPEN_TOO_SOON + "\n"),
              std::string::npos)
        << err_;
    // The refusal is logged, but the address the page asked for must not end up in the log.
    EXPECT_EQ(err_.find("/second"), std::string::npos) << err_;
}

// The fake sleeps for 3 seconds and the page still gets null, the answer for a successful start.
// The record can be read afterwards because the probe has by then seen its child reaped.
TEST_F(Opener, OpenExternalFromThePageStartsTheHandlerWithoutWaiting) {
    EXPECT_EQ(
        probe({"dispatch", "window_open_external", R"({"url":"https://example.test/x"})"}, "sleep"),
        (std::vector<std::string>{"answer: null", "children: none"}));
    EXPECT_EQ(recorded("args"), std::vector<std::string>{"https://example.test/x"});
}

TEST_F(Opener, DebugReportPrintsOnlyWhenLayoutTracingIsPresent) {
    // In the raw string the \n is still a JSON escape; parsing the payload turns it into a real
    // line feed, which is what the last check looks for.
    const std::string message = R"({"message":"line one\nline two"})";
    // The page gets the same answer with tracing off, so it cannot tell whether its message was
    // printed.
    EXPECT_EQ(probe({"dispatch", "debug_report", message}, "exit0"),
              (std::vector<std::string>{"answer: null", "children: none"}));
    EXPECT_EQ(err_.find("[page]"), std::string::npos) << err_;
    // Present with an empty value counts; the line feed stays as it is, after one prefix.
    EXPECT_EQ(
        probe({"dispatch", "debug_report", message}, "exit0", {{"MIRN_DESKTOP_TRACE_LAYOUT", ""}}),
        (std::vector<std::string>{"answer: null", "children: none"}));
    EXPECT_NE(err_.find("[page] line one\nline two\n"), std::string::npos) << err_;
}

}  // namespace
