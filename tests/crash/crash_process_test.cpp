// The crash records in real processes: the probe (crash_probe.cpp) starts them as the shell does,
// then writes, crashes, is killed, exits or panics; each case runs in a fresh log directory and
// home, and what the run left on disk is read back exactly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "crash/crash.h"
#include "crash/record/files.h"
#include "crash/record/formats.h"
#include "crash/records/build.h"
#include "crash/records/crash_record.h"
#include "json/json.h"
#include "planted_secrets.h"
#include "support/child.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Bounds each wait for the ready line or for the end of a run. The waits return as soon as their
// condition holds, so the length costs time only when a test is failing.
constexpr auto kTimeout = 60s;

#if defined(__SANITIZE_THREAD__)
// A constant instead of an #if at each use, so that the skipped branches still compile in all
// builds. The tests with real faults are skipped when it is true.
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
// Needed for the stack overflow test alone; the other real faults also run under AddressSanitizer,
// with its handlers turned off through ASAN_OPTIONS.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// A probe run in its own scratch directory; the log directory is "logs" in it.
class Probe {
  public:
    // Prepares the directories without running anything. The pid, the output and the paths built
    // from the pid exist only after start().
    explicit Probe(std::vector<std::string> args, support::ErrTo err_to = support::ErrTo::File,
                   std::vector<support::EnvVar> env = {}, std::string program = CRASH_PROBE) {
        auto dir = support::ScratchDir::create();
        EXPECT_TRUE(dir) << dir.error();
        scratch_ = std::make_shared<support::ScratchDir>(std::move(*dir));
        // Needs scratch_, so it comes after the assignment above. Only "logs" is created here;
        // "crash" inside it is left to the program, which lets a test put a plain file in its
        // place.
        fs::create_directories(logs());
        args_ = std::move(args);
        err_to_ = err_to;
        env_ = std::move(env);
        program_ = std::move(program);
    }
    // A later run in the same log directory and home (the next start), with `earlier`'s
    // environment unless `env` is given.
    Probe(const Probe& earlier, std::vector<std::string> args,
          std::optional<std::vector<support::EnvVar>> env = std::nullopt,
          std::string program = CRASH_PROBE)
        : scratch_(earlier.scratch_),
          args_(std::move(args)),
          env_(env ? std::move(*env) : earlier.env_),
          program_(std::move(program)) {}

    // Starts it: a test may lay files down in the log directory first.
    void start() {
        // Runs in one log directory and home each keep their own output files.
        static std::atomic<int> runs{0};
        // The counter is shared by all probes of the test process, not kept per scratch directory:
        // a first run may get run-0 and its next start run-1. The earlier probe's output can
        // therefore still be read after the later run.
        fs::path own = scratch_->path() / ("run-" + std::to_string(runs++));
        // A default home inside the scratch directory. The test's own entries follow it, and the
        // planted-secrets test relies on that to put its own HOME in effect.
        std::vector<support::EnvVar> env = {{"HOME", (scratch_->path() / "home").string()}};
        env.insert(env.end(), env_.begin(), env_.end());
        // Added after the test's entries and always taken from the scratch directory, which is how
        // a probe built from an earlier one finds that run's files.
        env.push_back({"MIRN_DESKTOP_LOG_DIR", logs().string()});
        // The sanitizers' own handlers would take the signals these tests are about.
        env.push_back({"ASAN_OPTIONS", sanitizer_options("ASAN_OPTIONS")});
        env.push_back({"TSAN_OPTIONS", sanitizer_options("TSAN_OPTIONS")});
        auto child = support::Child::spawn({program_, args_, env, err_to_}, own);
        ASSERT_TRUE(child) << child.error();
        child_.emplace(std::move(*child));
    }

    // Waits for the probe's "ready" line and returns what follows "ready ".
    std::string ready() {
        // Stays empty until a line starting with "ready " is seen, which keeps "not printed yet"
        // apart from a ready line with nothing after it.
        std::optional<std::string> rest;
        bool alive = true;
        auto waited = support::wait_until(
            "the probe's ready line",
            [&] {
                // Read before the output on purpose. A probe that prints its line and dies between
                // the two steps is seen as running here and its line is found below; in the other
                // order the line could be missed and the probe taken for one that ended silently.
                alive = child_->running();
                for (auto& line : child_->out_lines()) {
                    // Cuts the six characters of "ready ", so "ready tid=12 addr=0x0" becomes
                    // "tid=12 addr=0x0", the form value_after() reads.
                    if (line.starts_with("ready ")) rest = line.substr(6);
                }
                return rest || !alive;
            },
            kTimeout, 10ms);
        // The line counts even if the probe has died since, which is the normal case for the fault
        // modes: they crash right after printing it.
        if (rest) return *rest;
        // A wait that succeeded without a line can only have stopped because the probe ended;
        // otherwise the wait's own error says that time ran out.
        ADD_FAILURE() << (waited ? std::string("the probe ended") : waited.error())
                      << ": the probe printed no ready line; it wrote:\n"
                      << child_->out() << child_->err();
        // The failure is not fatal, so the caller goes on; value_after() then yields empty strings
        // from this empty text.
        return {};
    }

    // Gives the raw wait status, to be read with the WIF macros. On a failed wait it gives -1,
    // which glibc's macros read as neither exited nor signalled, so the checks built on it fail as
    // well.
    int status() {
        auto status = child_->wait_status(kTimeout);
        EXPECT_TRUE(status) << "waiting for the probe to end: " << status.error();
        return status ? *status : -1;
    }
    // The probe ended by `signal`.
    void expect_killed_by(int signal) {
        int raw = status();
        // Goes through the macros because the raw number varies: a SIGSEGV death is 11, or 139
        // when a core was dumped, and WTERMSIG gives 11 for both.
        EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == signal)
            << "status " << raw << "; stdout:\n"
            << child_->out() << "stderr:\n"
            << child_->err();
    }
    void expect_exit(int code) {
        int raw = status();
        // The exit code sits in the second byte of the raw status: exit(3) arrives as 768, so the
        // two must not be compared directly.
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == code) << "status " << raw << "; stdout:\n"
                                                                << child_->out() << "stderr:\n"
                                                                << child_->err();
    }

    fs::path logs() const { return scratch_->path() / "logs"; }
    fs::path crash_dir() const { return logs() / "crash"; }
    fs::path run_file(const std::string& suffix) const {
        // The pid ties a file to its run: pid 1234 gives "run-1234.json", "run-1234.raw" and so
        // on. Several runs can therefore share one crash directory.
        return crash_dir() / ("run-" + std::to_string(child_->pid()) + suffix);
    }
    std::string raw() const { return support::read_text(run_file(".raw")); }
    base::Result<crash::record::PanicInfo> panic_file() const {
        return crash::record::read_panic_file(support::read_text(run_file(".panic.json")));
    }
    // Reads the current log file only. After a rotation the older part is in desktop.log.1, and
    // after a next start the file can hold lines of more than one run.
    std::string log() const { return support::read_text(logs() / "desktop.log"); }
    std::string out() const { return child_->out(); }
    std::string err() const { return child_->err(); }
    pid_t pid() const { return child_->pid(); }
    const fs::path& scratch() const { return scratch_->path(); }

  private:
    // Appends to what the environment already has instead of replacing it, so a setting such as
    // "halt_on_error=1" survives. The sanitizers let a later option override an earlier one, so
    // the handler switches must come last.
    static std::string sanitizer_options(const char* variable) {
        const char* inherited = std::getenv(variable);
        std::string options = inherited ? std::string(inherited) + ":" : std::string();
        return options +
               "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:"
               "handle_sigill=0:handle_sigtrap=0:use_sigaltstack=0";
    }

    // Shared with the probes built from this one, so the directory object lives until the last of
    // them is destroyed, whichever order the test drops them in.
    std::shared_ptr<support::ScratchDir> scratch_;
    // Empty until start() fills it; the accessors dereference it unchecked, so they must not be
    // called before.
    std::optional<support::Child> child_;
    std::vector<std::string> args_;
    support::ErrTo err_to_ = support::ErrTo::File;
    std::vector<support::EnvVar> env_;
    std::string program_ = CRASH_PROBE;
};

std::vector<std::string> lines_of(const std::string& text) {
    return support::split_lines(text);
}

bool has_line(const std::string& text, const std::string& line) {
    auto lines = lines_of(text);
    // Compares whole lines, so "line-1" is not satisfied by "line-10", and a line torn or mixed
    // with another thread's output does not count.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Picks one value out of the ready text. In "tid=12 addr=0x0" the key "addr" is found at 7, so its
// value starts at 12. No space follows, and the huge length that results is cut by substr at the
// end of the text, giving "0x0". A key that is not there gives an empty string.
std::string value_after(const std::string& ready, const std::string& key) {
    auto at = ready.find(key + "=");
    if (at == std::string::npos) return {};
    auto start = at + key.size() + 1;
    return ready.substr(start, ready.find(' ', start) - start);
}

// Checks a fatal signal section line by line: the fixed lines exactly, then the frames, statm and
// the memory map. `addr` empty: any address.
void expect_fatal_section(const std::string& raw, int signal, const std::string& name, int code,
                          const std::string& addr, const std::string& tid,
                          const std::optional<std::string>& thread) {
    auto lines = lines_of(raw);
    // Stops here on a short file, since the address line below is indexed without a check of its
    // own.
    ASSERT_GE(lines.size(), 8u) << raw;
    std::size_t at = 0;
    // The ASSERT inside leaves only this lambda, not the whole check. Each call consumes one line,
    // so the order of the calls below is the order required in the file.
    auto expect_next = [&](const std::string& line) {
        ASSERT_LT(at, lines.size()) << raw;
        EXPECT_EQ(lines[at++], line) << raw;
    };
    expect_next("kind=signal");
    // For a null store the fixed part reads kind=signal, signal=11, name=SIGSEGV, code=1,
    // addr=0x0, then the thread's id and name.
    expect_next("signal=" + std::to_string(signal));
    expect_next("name=" + name);
    expect_next("code=" + std::to_string(code));
    if (addr.empty()) {
        EXPECT_TRUE(std::regex_match(lines[at++], std::regex("addr=0x[0-9a-f]+"))) << raw;
    } else {
        expect_next("addr=" + addr);
    }
    expect_next("tid=" + tid);
    if (thread) expect_next("thread=" + *thread);
    // The next-start test reads the state of the same "fault segv" run back as {true, false,
    // false, true}.
    expect_next("state=9");
    std::size_t frames = 0;
    // The number of frames varies with the build and the kind of fault, so they are counted and
    // only their form is checked. With no frames at all the loop ends at once and the count below
    // fails.
    while (at < lines.size() && std::regex_match(lines[at], std::regex("frame=0x[0-9a-f]+"))) {
        ++frames;
        ++at;
    }
    EXPECT_GE(frames, 3u) << raw;
    ASSERT_LT(at, lines.size()) << raw;
    EXPECT_TRUE(std::regex_match(lines[at++], std::regex("statm=[0-9]+( [0-9]+)*"))) << raw;
    ASSERT_LT(at, lines.size()) << raw;
    EXPECT_EQ(lines[at++], "maps") << raw;
    std::string maps;
    // Everything after "maps" is taken as the memory map, up to the end of the file.
    for (; at < lines.size(); ++at) maps += lines[at] + "\n";
    // The program's own mapping must be listed: a raw frame address means nothing later without
    // the place its module was loaded at.
    EXPECT_NE(maps.find("crash_probe"), std::string::npos) << maps;
    // One fatal section at most.
    std::size_t sections = 0;
    // Counts over the whole file, because a second section written after the first would otherwise
    // pass unnoticed as part of the memory map.
    for (const auto& line : lines) sections += line == "kind=signal" ? 1 : 0;
    EXPECT_EQ(sections, 1u);
}

// ---- capture ----

TEST(Capture, StandardErrorFromThreadsChildrenAndGlibReachesTheLogAndTheTee) {
    // Standard error can be read by someone, go nowhere or not be open at all; the log must come
    // out the same in each case.
    for (auto err_to : {support::ErrTo::Pipe, support::ErrTo::DevNull, support::ErrTo::Closed}) {
        SCOPED_TRACE(static_cast<int>(err_to));
        Probe probe({"capture"}, err_to);
        probe.start();
        probe.expect_exit(0);
        std::string log = probe.log();
        std::vector<std::string> expected = {"child-line", "probe-CRITICAL: first second third"};
        // Three threads with 50 lines each make 150 lines, 152 with the two above. Each must
        // arrive whole, but their order is not checked, since the threads run at the same time.
        for (int t = 0; t < 3; ++t) {
            for (int i = 0; i < 50; ++i)
                expected.push_back("thread-" + std::to_string(t) + " line-" + std::to_string(i));
        }
        for (const auto& line : expected) EXPECT_TRUE(has_line(log, line)) << line << "\n" << log;
        auto first = lines_of(log).at(0);
        // The pid in the start line shows which run the following lines belong to. The next-start
        // test finds the beginning of a dead run's log by the same prefix.
        EXPECT_TRUE(first.starts_with(std::string(crash::START_LINE_PREFIX) +
                                      std::to_string(probe.pid()) + " version="))
            << first;
        EXPECT_NE(first.find(" backend=cef os=linux ("), std::string::npos) << first;
        // Only the pipe leaves a copy that can be read back; the other two kinds have no terminal
        // side to compare.
        if (err_to == support::ErrTo::Pipe) {
            // The terminal still sees everything, the GLib line included.
            std::string tee = probe.err();
            for (const auto& line : expected)
                EXPECT_TRUE(has_line(tee, line)) << line << "\n" << tee;
        }
        // A clean exit without a panic leaves none of the run's files.
        EXPECT_FALSE(fs::exists(probe.run_file(".json")));
        EXPECT_FALSE(fs::exists(probe.run_file(".raw")));
        // Logs and records can hold private text, so the file must be open to its owner alone and
        // the directory likewise. The mask drops the file type bits before the comparison.
        struct stat info {};
        ASSERT_EQ(::stat((probe.logs() / "desktop.log").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(probe.crash_dir().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
}

// Pins the limit to the byte: a log of 4194304 bytes (4 * 1024 * 1024) is continued, one of
// 4194305 is moved aside at the start.
TEST(Capture, RotatesAtStartOnlyPastFourMebibytes) {
    for (std::uintmax_t size : {std::uintmax_t{4194304}, std::uintmax_t{4194305}}) {
        Probe probe({"capture"}, support::ErrTo::DevNull);
        // The temporary stream closes at the end of the statement, so the whole file is on disk
        // before the probe starts.
        std::ofstream(probe.logs() / "desktop.log") << std::string(size, 'o');
        probe.start();
        probe.expect_exit(0);
        bool rotated = size > 4194304;
        EXPECT_EQ(fs::exists(probe.logs() / "desktop.log.1"), rotated) << size;
        if (rotated) {
            EXPECT_EQ(fs::file_size(probe.logs() / "desktop.log.1"), size);
        }
        // A fresh log begins with the start line. One that was continued still begins with the old
        // filler, and the start line comes after it.
        EXPECT_EQ(probe.log().starts_with(crash::START_LINE_PREFIX), rotated) << size;
    }
}

TEST(Capture, RotatesDuringTheRunAfterEightMebibytes) {
    // 9437184 bytes, one mebibyte past the limit of 8388608: enough for one rotation and far too
    // little for a second, so the two files together hold all the output.
    const long flood = 9L << 20;
    Probe probe({"flood", std::to_string(flood)}, support::ErrTo::DevNull);
    probe.start();
    probe.expect_exit(0);
    auto first = probe.logs() / "desktop.log.1";
    ASSERT_TRUE(fs::exists(first));
    // Rotated on the first chunk that took the file past 8 MiB, so no more than one chunk past.
    EXPECT_GT(fs::file_size(first), 8388608u);
    EXPECT_LE(fs::file_size(first), 8388608u + 16384u + 4096u);
    // The rotated file is the older part and goes first. Joined this way, the text must be the
    // start line followed by the flood, with no byte lost or doubled at the cut.
    std::string all = support::read_text(first) + probe.log();
    ASSERT_TRUE(all.starts_with(crash::START_LINE_PREFIX));
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print nine mebibytes; the
    // message gives the size instead.
    EXPECT_TRUE(all.substr(all.find('\n') + 1) == std::string(flood, 'f'))
        << "the log holds " << all.size() << " bytes";
}

// Were the child's standard error a pipe whose only reader died with the program, the late write
// would raise SIGPIPE and end the script before its last line. The file "after" proves that the
// script got past that write.
TEST(Capture, AChildWritingAfterTheProgramEndedIsNotKilledByTheGonePipe) {
    auto dir = support::ScratchDir::create();
    ASSERT_TRUE(dir);
    fs::path bin = dir->path() / "bin";
    fs::create_directories(bin);
    // The fake system opener waits until the test saw the program end, then writes to standard
    // error (its own, not the shared support/fake_opener.h: it must outlive the program).
    std::ofstream(bin / "xdg-open") << R"(#!/bin/sh
echo $$ > "$FAKE_DIR/pid"
while [ ! -e "$FAKE_DIR/go" ]; do sleep 0.05; done
echo late-from-child >&2
echo survived > "$FAKE_DIR/after"
)";
    // Without the execute bit the search along PATH would pass over this script.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The fake directory comes first so that its xdg-open is found before a real one. The rest of
    // PATH stays, because the script itself runs sleep.
    Probe probe({"opener"}, support::ErrTo::File,
                {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                 {"FAKE_DIR", dir->path().string()}});
    probe.start();
    probe.expect_exit(0);
    // Created only after the probe's exit was seen, which is what makes the script's write
    // certainly a late one.
    std::ofstream(dir->path() / "go") << "";
    // The opener outlives the probe: wait until it wrote its last file or is gone.
    auto gone = [&] {
        // The pid file shows that the script has started; while it is empty or not there, the
        // opener counts as not started rather than gone. Signal 0 sends nothing and only asks
        // whether the process still exists.
        std::string pid = support::read_text(dir->path() / "pid");
        return !pid.empty() && ::kill(std::stoi(pid), 0) != 0;
    };
    // Waits for either outcome, so an opener that was killed fails the test at once instead of
    // after the full timeout.
    auto settled = support::wait_until(
        "the opener's late write or its end",
        [&] { return fs::exists(dir->path() / "after") || gone(); }, kTimeout, 20ms);
    EXPECT_EQ(support::read_text(dir->path() / "after"), "survived\n")
        << (settled ? std::string("the opener died before its late write") : settled.error());
    EXPECT_TRUE(has_line(probe.log(), "late-from-child")) << probe.log();
}

TEST(Capture, StartUpProblemsArePrintedAndOnlyTheAffectedPartIsMissing) {
    // No records directory: nothing of the crash records, standard error as it was.
    Probe no_records({"state"});
    // A plain file where the directory belongs makes creating "crash/records" fail with "Not a
    // directory", whatever rights the test runs with.
    std::ofstream(no_records.logs() / "crash") << "a file";
    no_records.start();
    no_records.expect_exit(0);
    EXPECT_TRUE(has_line(no_records.err(), "mirn: crash records disabled: " +
                                               (no_records.crash_dir() / "records").string() +
                                               ": Not a directory"))
        << no_records.err();
    // The log is given up together with the records: standard error is not redirected, so no log
    // file appears.
    EXPECT_FALSE(fs::exists(no_records.logs() / "desktop.log"));

    // No log file: the start line reaches the terminal and the marker says so.
    Probe no_log({"state"});
    // A directory at the log's path makes opening it for writing fail, while the crash directory
    // beside it can still be made.
    fs::create_directories(no_log.logs() / "desktop.log");
    no_log.start();
    no_log.expect_exit(0);
    EXPECT_TRUE(has_line(
        no_log.err(),
        "mirn: could not open " + (no_log.logs() / "desktop.log").string() + ": Is a directory"))
        << no_log.err();
    EXPECT_NE(no_log.err().find(crash::START_LINE_PREFIX), std::string::npos) << no_log.err();
    // The rest keeps working without the log: the marker is written all the same and records that
    // no output was captured.
    auto marker = crash::record::read_marker_file(support::read_text(no_log.run_file(".json")));
    ASSERT_TRUE(marker) << marker.error();
    EXPECT_FALSE(marker->log_captured);
}

// ---- the run marker ----

TEST(Marker, HoldsTheRunAndItsWindowStateAndIsNotRecreatedOnceFinished) {
    // This mode exits with 0 but leaves its marker behind, unlike the clean exit of the capture
    // test. The exit code alone does not count as a finished run.
    Probe probe({"state"});
    probe.start();
    probe.expect_exit(0);
    auto marker = crash::record::read_marker_file(support::read_text(probe.run_file(".json")));
    ASSERT_TRUE(marker) << marker.error();
    EXPECT_EQ(marker->pid, static_cast<std::uint32_t>(probe.pid()));
    EXPECT_EQ(marker->app_version, "0.1.19");
    // Only the form is checked, twelve hex digits, since the revision itself changes with the
    // source.
    EXPECT_TRUE(std::regex_match(marker->build_revision, std::regex("[0-9a-f]{12}")))
        << marker->build_revision;
    EXPECT_EQ(marker->backend, "cef");
    EXPECT_EQ(marker->os, "linux");
    EXPECT_EQ(marker->engine, "cef 151.3.18+probe");
    EXPECT_TRUE(marker->log_captured);
    // The start time is stored as text and as a number, and both must name the same second.
    EXPECT_EQ(marker->started_at, crash::record::rfc3339(marker->started_unix));
    EXPECT_EQ(marker->state, (crash::record::WindowState{true, false, false, true}));
    ASSERT_TRUE(marker->state_changed_at);
    EXPECT_NE(marker->os_version.find("; kernel "), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(probe.run_file(".json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(probe.run_file(".raw").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Once the run is finished, neither a window-state change nor a panic leaves a file that would
    // make the next start report this run.
    Probe finished({"state", "finished"});
    finished.start();
    finished.expect_exit(0);
    // Shows that the probe got to its end, so the absence of files below is not just the result of
    // an early exit.
    EXPECT_TRUE(has_line(finished.out(), "done")) << finished.out();
    EXPECT_FALSE(fs::exists(finished.run_file(".json")));
    EXPECT_FALSE(fs::exists(finished.run_file(".panic.json")));
}

// ---- fatal signals ----

struct FatalCase {
    // Passed to the probe's "fault" mode. The test also reads the prefix "kill-" as a signal sent
    // to the whole process.
    std::string kind;
    int signal;
    std::string name;
    // The si_code the handler must have seen, which tells a real fault from a signal that was
    // sent.
    int code;
    std::string addr;  // "ready" gives it, "0x0", or empty for any
    bool real_fault;
};

TEST(FatalSignal, EachKindLeavesOneExactSectionAndEndsTheProcessByItsSignal) {
    // Real faults carry the kernel's codes, such as 1 (SEGV_MAPERR) for an unmapped address.
    // raise() and abort() signal their own thread and carry SI_TKILL (-6), while kill() carries
    // SI_USER (0). Sent signals have no fault address of their own, so any is accepted; for SIGFPE
    // and SIGILL it is the address of the instruction, which changes with each build.
    const FatalCase cases[] = {
        {"segv", SIGSEGV, "SIGSEGV", SEGV_MAPERR, "0x0", true},
        {"bus", SIGBUS, "SIGBUS", BUS_ADRERR, "ready", true},
        {"fpe", SIGFPE, "SIGFPE", FPE_INTDIV, "", true},
        {"ill", SIGILL, "SIGILL", ILL_ILLOPN, "", true},
        {"trap", SIGTRAP, "SIGTRAP", SI_KERNEL, "0x0", true},
        {"abort", SIGABRT, "SIGABRT", SI_TKILL, "", false},
        {"raise-SIGSEGV", SIGSEGV, "SIGSEGV", SI_TKILL, "", false},
        {"raise-SIGILL", SIGILL, "SIGILL", SI_TKILL, "", false},
        {"kill-SIGBUS", SIGBUS, "SIGBUS", SI_USER, "", false},
        {"kill-SIGFPE", SIGFPE, "SIGFPE", SI_USER, "", false},
        {"kill-SIGTRAP", SIGTRAP, "SIGTRAP", SI_USER, "", false},
    };
    for (const auto& c : cases) {
        if (c.real_fault && kThreadSanitizer) continue;  // its runtime takes real faults first
        // A signal sent to the process reaches whichever thread the kernel picks.
        bool sent = c.kind.starts_with("kill-");
        // The eight kinds not sent by kill() run on both threads and the three others once, 19
        // runs in all. Under ThreadSanitizer the five real faults drop out and 9 remain.
        for (bool on_thread : {false, true}) {
            if (on_thread && sent) continue;
            SCOPED_TRACE(c.kind + (on_thread ? " on a thread" : " on the main thread"));
            Probe probe({"fault", c.kind + (on_thread ? "@thread" : "")});
            probe.start();
            std::string ready = probe.ready();
            probe.expect_killed_by(c.signal);
            // The address of the bus error is known only while the probe runs, so the probe prints
            // it and the record is compared with that.
            std::string addr = c.addr == "ready" ? value_after(ready, "addr") : c.addr;
            // On Linux the main thread carries the program's file name until it is renamed, hence
            // "crash_probe" there.
            expect_fatal_section(probe.raw(), c.signal, c.name, c.code, addr,
                                 value_after(ready, "tid"),
                                 on_thread ? std::optional<std::string>("crash-worker")
                                           : std::optional<std::string>("crash_probe"));
        }
    }
}

// With the stack used up, a handler can run only on an alternate signal stack; without one the
// kernel would end the process before anything was written.
TEST(FatalSignal, AStackOverflowOnTheMainThreadIsRecorded) {
    if (kThreadSanitizer || kAddressSanitizer) GTEST_SKIP() << "the sanitizer owns the fault";
    Probe probe({"fault", "overflow"});
    probe.start();
    std::string ready = probe.ready();
    probe.expect_killed_by(SIGSEGV);
    auto lines = lines_of(probe.raw());
    ASSERT_GE(lines.size(), 3u) << probe.raw();
    // Only the beginning is compared, because the address and the frames depend on where the stack
    // happened to run out.
    EXPECT_EQ(lines[0], "kind=signal");
    EXPECT_EQ(lines[1], "signal=11");
}

TEST(FatalSignal, ChainsToTheHandlerItReplaced) {
    if (kThreadSanitizer) GTEST_SKIP() << "a real fault";
    Probe probe({"foreign-segv"});
    probe.start();
    std::string ready = probe.ready();
    // The older handler ends the process with 42, so the section must be complete before control
    // is handed on to it.
    probe.expect_exit(42);
    EXPECT_TRUE(has_line(probe.out(), "foreign-segv")) << probe.out();
    expect_fatal_section(probe.raw(), SIGSEGV, "SIGSEGV", SEGV_MAPERR, "0x0",
                         value_after(ready, "tid"), std::string("crash_probe"));
}

TEST(FatalSignal, ASecondFatalSignalWritesNoSecondSection) {
    // The handler chained to aborts: the abort ends the process at once.
    Probe probe({"double"});
    probe.start();
    std::string ready = probe.ready();
    // The process ends by the second signal while the record keeps the first. The first is raised
    // and not a real fault, as its code SI_TKILL shows, so this also runs under ThreadSanitizer.
    probe.expect_killed_by(SIGABRT);
    expect_fatal_section(probe.raw(), SIGSEGV, "SIGSEGV", SI_TKILL, "", value_after(ready, "tid"),
                         std::string("crash_probe"));
}

// Captured output passes through the program itself on its way to the file, so what is still in
// transit at the fault has to be written out before the process dies.
TEST(FatalSignal, LinesWrittenJustBeforeAFaultAreAllInTheLog) {
    if (kThreadSanitizer) GTEST_SKIP() << "a real fault";
    Probe probe({"lines", "2000"}, support::ErrTo::DevNull);
    probe.start();
    probe.expect_killed_by(SIGSEGV);
    std::string log = probe.log();
    // The ASSERT stops at the first line that is absent; otherwise one early loss could print the
    // log up to 2000 times.
    for (int i = 0; i < 2000; ++i)
        ASSERT_TRUE(has_line(log, "line-" + std::to_string(i))) << "line-" << i << " is missing";
}

TEST(FatalSignal, NothingIsAllocatedWhileASignalIsHandled) {
#ifndef CRASH_PROBE_NO_MALLOC
    GTEST_SKIP() << "the allocation-checking probe is built without sanitizers only";
#else
    // One fault, one abort and one termination request, so that both the fatal and the termination
    // handling are covered.
    for (const char* kind : {"segv", "abort", "raise-SIGTERM"}) {
        SCOPED_TRACE(kind);
        Probe probe({"fault", kind}, support::ErrTo::File, {}, CRASH_PROBE_NO_MALLOC);
        probe.start();
        probe.ready();
        int status = probe.status();
        EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << probe.out();
        EXPECT_FALSE(has_line(probe.out(), "malloc during signal handling")) << probe.out();
        // Proves that a handler really ran, without which the absence of the malloc message would
        // mean nothing. The prefix is common to "kind=signal" and "kind=terminated", so it fits
        // all three kinds.
        EXPECT_TRUE(probe.raw().starts_with("kind=")) << probe.raw();
    }
#endif
}

// ---- termination, exit ----

TEST(Termination, EachRequestLeavesItsSectionAndEndsTheProcessByIt) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        Probe probe({"term"});
        probe.start();
        // The signal must not be sent earlier: before the handlers are in place its default action
        // would end the probe without a section.
        probe.ready();
        ASSERT_EQ(::kill(probe.pid(), signal), 0);
        probe.expect_killed_by(signal);
        std::string name = signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP";
        // The whole file is compared, so a request to end leaves three lines and neither frames
        // nor a memory map.
        EXPECT_EQ(probe.raw(),
                  "kind=terminated\nsignal=" + std::to_string(signal) + "\nname=" + name + "\n");
    }
}

TEST(Termination, HandsOnToAnotherHandlerAndKeepsAnIgnoredHangup) {
    struct Case {
        std::string mode;
        std::string foreign_line;  // what the other handler printed, if any
        std::string raw;
    };
    // The probe brings about these signals itself; the test sends none and waits for a normal
    // exit. An ignored hangup stays ignored and must leave no section.
    const Case cases[] = {
        {"foreign-int", "foreign-int", "kind=terminated\nsignal=2\nname=SIGINT\n"},
        // Taken back by the second install, after another component replaced the handler.
        {"reinstall", "foreign-term", "kind=terminated\nsignal=15\nname=SIGTERM\n"},
        {"ignored-hup", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Probe probe({c.mode});
        probe.start();
        probe.expect_exit(0);
        if (!c.foreign_line.empty()) {
            EXPECT_TRUE(has_line(probe.out(), c.foreign_line)) << probe.out();
        }
        // The probe went on running after the signal, so the handling did not end the process
        // where another handler or an ignored signal had the say.
        EXPECT_TRUE(has_line(probe.out(), "alive")) << probe.out();
        EXPECT_EQ(probe.raw(), c.raw);
    }
}

// exit() runs the exit handlers, which leave this one line. The marker stays beside it, and the
// next start makes an "unclean_exit" record of the two.
TEST(Exit, AnExitWithoutTheCleanPathIsRecorded) {
    Probe probe({"exit"});
    probe.start();
    probe.expect_exit(3);
    EXPECT_EQ(probe.raw(), "kind=exit\n");
    EXPECT_TRUE(fs::exists(probe.run_file(".json")));
}

// A forked child inherits the exit handlers and the open files, so its exit() would put
// "kind=exit" into the parent's file unless the handler can tell the two processes apart.
TEST(Exit, AForkedChildsExitWritesNothingIntoTheParentsRecord) {
    Probe probe({"fork-exit"});
    probe.start();
    probe.expect_exit(0);
    EXPECT_TRUE(has_line(probe.out(), "done")) << probe.out();
    EXPECT_EQ(probe.raw(), "");
}

// ---- panics ----

TEST(Panic, EachPanicRewritesThePanicFileAndACleanExitKeepsTheRunsFiles) {
    Probe probe({"panic", "twice"});
    probe.start();
    probe.expect_exit(0);
    auto panic = probe.panic_file();
    ASSERT_TRUE(panic) << panic.error();
    // The file holds the latest panic only; the count is what still tells of the first one.
    EXPECT_EQ(panic->count, 2u);
    EXPECT_EQ(panic->thread, "panic-worker");
    EXPECT_EQ(panic->message, std::string(2000, 'x'));
    // The fallback "?" turns a location that was not recorded into a failed comparison instead of
    // an exception.
    EXPECT_TRUE(has_line(probe.out(), "location " + panic->location.value_or("?"))) << probe.out();
    // Kept for the next start, with the clean exit noted after the panic.
    EXPECT_TRUE(fs::exists(probe.run_file(".json")));
    // This note decides how the next start reads the run: a panic followed by a clean exit becomes
    // a "panic" record, while one that ended the program becomes a "crash".
    EXPECT_EQ(probe.raw(), "kind=clean_exit\n");
    EXPECT_NE(probe.log().find("thread 'panic-worker' panicked at "), std::string::npos)
        << probe.log();
}

// "crash_probe+0x1a2b" of a frame: the functions addr2line finds at that offset, the ones
// inlined there included.
std::string functions_at(const std::string& frame) {
    auto plus = frame.find("+0x");
    // Frames of other libraries and bare addresses give an empty string, since the offset would
    // mean nothing in the probe's own file.
    if (plus == std::string::npos || frame.substr(0, plus) != "crash_probe") return {};
    // For "crash_probe+0x1a2b" the plus is at 11, so "0x1a2b" is passed on. The options ask for
    // function names (-f), inlined callers (-i) and demangled names (-C).
    std::string command =
        "addr2line -f -i -C -e " + std::string(CRASH_PROBE) + " " + frame.substr(plus + 1);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string functions;
    // A line longer than the buffer arrives in pieces, which the loop joins again, so long
    // demangled names are not cut.
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) functions += line;
    ::pclose(pipe);
    return functions;
}

TEST(Panic, OnTheMainThreadRecordsItsPlaceThreadTimeFramesAndBacktrace) {
    Probe probe({"panic", "once"});
    probe.start();
    probe.expect_exit(0);
    auto panic = probe.panic_file();
    ASSERT_TRUE(panic) << panic.error();
    EXPECT_EQ(panic->message, "boom on main");
    EXPECT_EQ(panic->thread, "main");
    EXPECT_EQ(panic->count, 1u);
    EXPECT_TRUE(has_line(probe.out(), "location " + panic->location.value_or("?"))) << probe.out();
    EXPECT_TRUE(std::regex_match(panic->at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    // One matching frame is enough. The panic machinery adds frames of its own above the site, so
    // no position is expected.
    bool site_found = false;
    for (const auto& frame : panic->frames) {
        // A frame is a module name with an offset or a bare address. The pattern allows no slash
        // in the name, so a full path, which could show the user's directories, does not pass.
        EXPECT_TRUE(std::regex_match(frame, std::regex(R"(([^/\\]+\+)?0x[0-9a-f]+)"))) << frame;
        if (functions_at(frame).find("probe_panic_site") != std::string::npos) site_found = true;
    }
    EXPECT_TRUE(site_found) << "no frame resolves to the panicking function";
    bool named = false;
    // These lines carry function names already resolved by the panicking process, while the frames
    // above need addr2line.
    for (const auto& line : panic->backtrace) {
        if (std::regex_search(line, std::regex(R"(^\d+: .*probe_panic_site)"))) named = true;
    }
    EXPECT_TRUE(named) << testing::PrintToString(panic->backtrace);
    EXPECT_LE(panic->backtrace.size(), 120u);
    // The standard hook still printed it, into the log.
    EXPECT_NE(probe.log().find("thread 'main' panicked at " + panic->location.value_or("?")),
              std::string::npos)
        << probe.log();
    EXPECT_TRUE(fs::exists(probe.run_file(".json")));
}

// Tests the writing of one file from many threads: a thread with a lower count must not overwrite
// the file of a later one.
TEST(Panic, PanicsAtOnceOnManyThreadsLeaveTheLastCount) {
    Probe probe({"panic", "storm"});
    probe.start();
    probe.expect_exit(0);
    auto panic = probe.panic_file();
    ASSERT_TRUE(panic) << panic.error();
    EXPECT_EQ(panic->count, 9u);  // the main thread's and eight more
    // Which of the eight comes last is up to the scheduler, so only the name's prefix is checked.
    EXPECT_TRUE(panic->thread->starts_with("storm-")) << *panic->thread;
}

TEST(Panic, OnAnUnnamedThreadWithoutATextPayload) {
    Probe probe({"panic", "unnamed"});
    probe.start();
    probe.expect_exit(0);
    auto panic = probe.panic_file();
    ASSERT_TRUE(panic) << panic.error();
    // A payload that is not text gives a fixed message, so the panic is still recorded.
    EXPECT_EQ(panic->message, "non-string panic payload");
    EXPECT_EQ(panic->thread, "unnamed");
    EXPECT_EQ(panic->count, 2u);
}

// ---- the next start ----

// What a later run ("records") found and answered.
struct NextStart {
    std::string pending_text;  // the compact array the page would get
    std::vector<crash::record::CrashRecord> pending;
    // Stays -1 if the run printed no "marked" line, which keeps that apart from an answer of 0.
    long marked = -1;
    std::string log;
};

NextStart next_start(const Probe& earlier, std::vector<std::string> args = {},
                     std::optional<std::vector<support::EnvVar>> env = std::nullopt) {
    // The mode goes in front; what the caller passed follows, record ids to mark or a --url
    // option.
    args.insert(args.begin(), "records");
    Probe next(earlier, std::move(args), std::move(env));
    next.start();
    next.expect_exit(0);
    NextStart found;
    for (const auto& line : lines_of(next.out())) {
        if (line.starts_with("pending ")) found.pending_text = line.substr(8);
        if (line.starts_with("marked ")) found.marked = std::stol(line.substr(7));
    }
    // With no "pending" line the text is empty, fails to parse and is reported here, so a run that
    // printed nothing cannot pass as one with no records.
    auto value = json::parse_strict(found.pending_text);
    EXPECT_TRUE(value && value->is_array()) << next.out();
    if (value && value->is_array()) {
        for (const auto& item : *value) {
            auto record = crash::record::read_record(item);
            EXPECT_TRUE(record) << item.dump();
            // A record that cannot be read is reported and left out, so the callers' checks on the
            // number of records fail too.
            if (record) found.pending.push_back(std::move(*record));
        }
    }
    found.log = next.log();
    return found;
}

// The records in the records directory, by file.
std::vector<crash::record::CrashRecord> stored_records(const Probe& probe) {
    std::vector<crash::record::CrashRecord> records;
    std::error_code error;
    // With the error argument, a directory that does not exist gives an empty loop instead of an
    // exception, so no directory counts as no records. The order of the files is not defined.
    for (const auto& entry : fs::directory_iterator(probe.crash_dir() / "records", error)) {
        auto record = crash::record::read_record_file(support::read_text(entry.path()));
        EXPECT_TRUE(record) << entry.path();
        if (record) records.push_back(std::move(*record));
    }
    return records;
}

// The run's files are gone from the crash directory.
void expect_run_files_gone(const Probe& probe) {
    // Lists every kind of file a run can have, whether or not this one wrote it; anything left
    // over would still carry the run's pid.
    for (auto suffix : {".json", ".raw", ".panic.json", ".images", ".memory.json", ".unsaved"})
        EXPECT_FALSE(fs::exists(probe.run_file(suffix))) << probe.run_file(suffix);
}

bool frame_in(const std::vector<std::string>& frames, const std::string& function) {
    // Each frame costs a run of addr2line; any_of stops at the first match.
    return std::any_of(frames.begin(), frames.end(), [&](const std::string& frame) {
        return functions_at(frame).find(function) != std::string::npos;
    });
}

// `reason` as a pattern: its text exactly, with the location and any address filled in.
std::regex reason_pattern(const std::string& reason, const std::string& location) {
    auto literal = [](std::string_view text) {
        std::string out;
        for (char c : text) {
            // The reasons contain brackets, as in "(si_code 1", which a regular expression would
            // take as a group; escaped, they match themselves.
            if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) out += '\\';
            out += c;
        }
        return out;
    };
    std::string pattern;
    for (std::size_t i = 0; i < reason.size();) {
        // The lengths 10 and 9 are those of "{location}" and "{address}" and must change with
        // them. So "address {address})" becomes the pattern "address 0x[0-9a-f]+\)". Other text
        // goes through one character at a time, and "{pid}" is not handled here.
        if (reason.compare(i, 10, "{location}") == 0) {
            pattern += literal(location);
            i += 10;
        } else if (reason.compare(i, 9, "{address}") == 0) {
            pattern += "0x[0-9a-f]+";
            i += 9;
        } else {
            pattern += literal(reason.substr(i++, 1));
        }
    }
    return std::regex(pattern);
}

struct EndCase {
    std::vector<std::string> args;
    int kill = 0;  // a signal the test sends once the probe is ready
    bool real_fault = false;
    // Waits for the run to end and checks how. It has to come before the next start, which leaves
    // a living run alone.
    std::function<void(Probe&)> ended;
    std::string exit_kind;  // empty: a note only
    // Compared with the record's crash_signal, which also holds "panic" or "exit" where no signal
    // was involved.
    std::optional<std::string> signal;
    // "{location}" stands for the panic's location, "{address}" for any address (a signal a
    // process sent has none of its own).
    std::string reason;
    std::function<void(const crash::record::CrashRecord&)> check = {};
};

TEST(NextStart, EachKindOfEndBecomesItsRecordOrNote) {
    const crash::record::WindowState at_crash{true, false, false, true};
    // SIGKILL cannot be caught and _exit() skips the exit handlers, so both leave the marker
    // without a section and give the same reason with no signal. exit() leaves its line and is
    // told apart by that. A termination request counts as a wanted end and gives a note instead of
    // a record.
    const EndCase cases[] = {
        {{"fault", "segv"},
         0,
         true,
         [](Probe& p) { p.expect_killed_by(SIGSEGV); },
         "crash",
         "SIGSEGV",
         "SIGSEGV (si_code 1, address 0x0) on thread crash_probe",
         [&](const crash::record::CrashRecord& r) {
             EXPECT_EQ(r.state_at_crash, at_crash);
             EXPECT_EQ(r.thread, "crash_probe");
             // The fallback 0 makes an absent value fail as well.
             EXPECT_GT(r.rss_at_crash_bytes.value_or(0), 0u);
             EXPECT_TRUE(frame_in(r.backtrace, "null_store"))
                 << testing::PrintToString(r.backtrace);
             EXPECT_FALSE(r.panic);
         }},
        {{"foreign-exception"},
         0,
         false,
         [](Probe& p) { p.expect_killed_by(SIGABRT); },
         "crash",
         "SIGABRT",
         "SIGABRT (si_code -6, address {address}) on thread crash_probe",
         [&](const crash::record::CrashRecord& r) {
             EXPECT_EQ(r.state_at_crash, at_crash);
             EXPECT_TRUE(frame_in(r.backtrace, "on_terminate"))
                 << testing::PrintToString(r.backtrace);
             ASSERT_TRUE(r.panic);
             EXPECT_EQ(r.panic->message, "a foreign error");
         }},
        {{"panic-exit"},
         0,
         false,
         [](Probe& p) { p.expect_exit(101); },
         "crash",
         "panic",
         "panicked at {location}: boom on the way out",
         [](const crash::record::CrashRecord& r) {
             ASSERT_TRUE(r.panic);
             EXPECT_EQ(r.thread, "main");
             // With no fatal signal there are no handler frames, so the record's backtrace is the
             // one taken at the panic.
             EXPECT_EQ(r.backtrace, r.panic->frames);
             // The program ended through exit(101) and not by a fatal signal, so there is no
             // signal section to take the state or the memory use from.
             EXPECT_EQ(r.state_at_crash, std::nullopt);
             EXPECT_EQ(r.rss_at_crash_bytes, std::nullopt);
         }},
        {{"panic", "clean"},
         0,
         false,
         [](Probe& p) { p.expect_exit(0); },
         "panic",
         "panic",
         "panicked at {location}: boom on main",
         [](const crash::record::CrashRecord& r) {
             ASSERT_TRUE(r.panic);
             EXPECT_EQ(r.panic->count, 1u);
             EXPECT_TRUE(frame_in(r.backtrace, "probe_panic_site"))
                 << testing::PrintToString(r.backtrace);
         }},
        {{"term"},
         SIGKILL,
         false,
         [](Probe& p) { p.expect_killed_by(SIGKILL); },
         "unclean_exit",
         std::nullopt,
         std::string(crash::record::UNCLEAN_TEXT)},
        {{"exit"},
         0,
         false,
         [](Probe& p) { p.expect_exit(3); },
         "unclean_exit",
         "exit",
         std::string(crash::record::EXIT_TEXT)},
        {{"_exit"},
         0,
         false,
         [](Probe& p) { p.expect_exit(4); },
         "unclean_exit",
         std::nullopt,
         std::string(crash::record::UNCLEAN_TEXT)},
        {{"term"},
         SIGTERM,
         false,
         [](Probe& p) { p.expect_killed_by(SIGTERM); },
         "",
         std::nullopt,
         "previous run {pid} was terminated by signal 15"},
    };
    for (const auto& c : cases) {
        if (c.real_fault && kThreadSanitizer) continue;  // its runtime takes real faults first
        SCOPED_TRACE(c.args[0] + (c.kill ? " and signal " + std::to_string(c.kill) : ""));
        Probe probe(c.args);
        probe.start();
        if (c.kill) {
            probe.ready();
            ASSERT_EQ(::kill(probe.pid(), c.kill), 0);
        }
        c.ended(probe);
        std::string pid = std::to_string(probe.pid());
        // Printed by the probe itself, which spares the test a line number that would change with
        // each edit of the probe. It stays empty for modes without a panic.
        std::string location;
        for (const auto& line : lines_of(probe.out())) {
            if (line.starts_with("location ")) location = line.substr(9);
        }
        auto next = next_start(probe);
        expect_run_files_gone(probe);
        if (c.exit_kind.empty()) {
            EXPECT_TRUE(next.pending.empty()) << next.pending_text;
            EXPECT_TRUE(stored_records(probe).empty());
            // Only the note contains "{pid}". For pid 1234 the log must hold "mirn: previous run
            // 1234 was terminated by signal 15".
            std::string note = std::regex_replace(c.reason, std::regex("\\{pid\\}"), pid);
            EXPECT_TRUE(has_line(next.log, "mirn: " + note)) << next.log;
            continue;
        }
        ASSERT_EQ(next.pending.size(), 1u) << next.pending_text;
        const auto& r = next.pending[0];
        // Works as a plain comparison of lists because exactly one record exists here, so the
        // order of the directory cannot matter.
        EXPECT_EQ(stored_records(probe), next.pending) << "the page gets what is stored";
        EXPECT_EQ(r.exit_kind, c.exit_kind);
        EXPECT_EQ(r.crash_signal, c.signal);
        EXPECT_TRUE(std::regex_match(r.crash_reason, reason_pattern(c.reason, location)))
            << r.crash_reason << "\n"
            << c.reason;
        EXPECT_TRUE(r.id.ends_with("Z-" + pid)) << r.id;
        EXPECT_EQ(r.app_version, "0.1.19");
        EXPECT_EQ(r.engine, "cef 151.3.18+probe");
        EXPECT_EQ(r.state, at_crash) << "the marker's last state";
        // The dead run's log from its start line on, and the notes in the new run's log.
        ASSERT_FALSE(r.log_tail.empty());
        // The space after the pid keeps 123 from matching the start line of run 1234.
        EXPECT_TRUE(r.log_tail[0].starts_with(std::string(crash::START_LINE_PREFIX) + pid + " "))
            << r.log_tail[0];
        EXPECT_EQ(r.log_tail_note, std::nullopt);
        EXPECT_TRUE(has_line(next.log, "mirn: crash record " + r.id +
                                           " saved from the previous run: " + c.exit_kind + " " +
                                           c.signal.value_or("(no signal)")))
            << next.log;
        // The cap applies to one record; the two extra bytes are the brackets of the array around
        // it.
        EXPECT_LE(next.pending_text.size(), crash::record::RECORD_CAP + 2);
        if (c.check) c.check(r);
    }
}

TEST(NextStart, ALiveInstanceIsLeftAloneAlsoWhenItsProgramWasReplaced) {
    // One started from a copy of the program that an update then replaced on disk.
    Probe first({"term"});
    // A copy under the same file name, so that it can be deleted while it runs without touching
    // the probe the other tests use.
    fs::path copy = first.scratch() / "bin" / "crash_probe";
    fs::create_directories(copy.parent_path());
    fs::copy_file(CRASH_PROBE, copy);
    first.start();
    first.ready();
    Probe running(first, {"term"}, std::nullopt, copy.string());
    running.start();
    running.ready();
    // Linux keeps a deleted program running but marks its path under /proc as deleted, so a check
    // that the pid still belongs to this program must not depend on the file being there.
    fs::remove(copy);
    auto next = next_start(first);
    EXPECT_TRUE(next.pending.empty()) << next.pending_text;
    for (const Probe* probe : {&first, &running}) {
        EXPECT_TRUE(fs::exists(probe->run_file(".json"))) << probe->pid();
        EXPECT_TRUE(fs::exists(probe->run_file(".raw"))) << probe->pid();
    }

    // The same marker from another boot is collected, although a process with that pid runs.
    auto marker = crash::record::read_marker_file(support::read_text(first.run_file(".json")));
    ASSERT_TRUE(marker) << marker.error();
    // Pids start over with each boot. A marker from another boot therefore cannot describe the
    // process that has the pid now, however alive that is.
    marker->boot_id = "another-boot";
    std::ofstream(first.run_file(".json"), std::ios::trunc)
        << *crash::record::write_marker_file(*marker);
    auto after = next_start(first);
    ASSERT_EQ(after.pending.size(), 1u) << after.pending_text;
    EXPECT_TRUE(after.pending[0].id.ends_with("-" + std::to_string(first.pid())));
    // The run was alive when its files were collected, so it had written no section and is
    // recorded like one that vanished.
    EXPECT_EQ(after.pending[0].exit_kind, "unclean_exit");
    expect_run_files_gone(first);
    EXPECT_TRUE(fs::exists(running.run_file(".json")));
}

TEST(NextStart, PlantedSecretsNeverReachARecord) {
    // A home that is itself a secret, shared by both runs as it would be.
    auto homes = support::ScratchDir::create();
    ASSERT_TRUE(homes) << homes.error();
    // The directory's own name fits the pattern searched for below, so a home path that slipped
    // through would be found even in a shortened form.
    fs::path home = homes->path() / "home-SECRET_O";
    fs::create_directories(home);
    std::vector<support::EnvVar> env = {{"HOME", home.string()}};
    Probe probe({"secrets"}, support::ErrTo::File, env);
    probe.start();
    probe.expect_killed_by(SIGSEGV);
    auto next = next_start(probe);
    ASSERT_EQ(next.pending.size(), 1u) << next.pending_text;
    auto stored =
        support::read_text(probe.crash_dir() / "records" / (next.pending[0].id + ".json"));
    ASSERT_FALSE(stored.empty());
    std::smatch leak;
    // Checks the text for the page and the file on disk separately, as each is written out on its
    // own.
    for (const auto* text : {&next.pending_text, &stored}) {
        EXPECT_FALSE(std::regex_search(*text, leak, std::regex("SECRET_[A-Z]")))
            << leak.str() << " in " << *text;
        EXPECT_EQ(text->find(home.string()), std::string::npos);
    }
    // What the redaction left is still there to read.
    const auto& r = next.pending[0];
    EXPECT_EQ(r.thread, "w?st=[redacted]");
    ASSERT_TRUE(r.panic);
    // The user part, the query and the home directory are replaced, each where it stands; host and
    // path stay, so the message can still be used.
    EXPECT_EQ(r.panic->message, "failed on https://[redacted]@h.example/x?[redacted] in ~/x");
    for (const char* line :
         {"GET https://media.example/v?[redacted]", "open ~/films/a.mkv",
          "Authorization: Bearer [redacted]", "/videos/1?token=[redacted]&st=[redacted]"}) {
        EXPECT_NE(std::find(r.log_tail.begin(), r.log_tail.end(), line), r.log_tail.end()) << line;
    }
    // Every common form of a secret, written by a child of the run.
    for (const auto& planted : planted::lines()) {
        EXPECT_NE(std::find(r.log_tail.begin(), r.log_tail.end(), planted.redacted),
                  r.log_tail.end())
            << planted.redacted;
    }
}

TEST(NextStart, AHugeLogIsTrimmedToTheRecordCap) {
    Probe probe({"wide-lines", "400"}, support::ErrTo::DevNull);
    probe.start();
    probe.expect_killed_by(SIGSEGV);
    auto next = next_start(probe);
    ASSERT_EQ(next.pending.size(), 1u);
    auto compact = crash::record::write_record_compact(next.pending[0]);
    ASSERT_TRUE(compact);
    EXPECT_LE(compact->size(), crash::record::RECORD_CAP);
    // Guards against cutting too much: a record far below the cap would meet the limit but lose
    // log lines that had room.
    EXPECT_GT(compact->size(), crash::record::RECORD_CAP / 2) << "no more trimmed than needed";
    EXPECT_EQ(next.pending[0].log_tail_note, "trimmed to fit the record size cap");
    ASSERT_FALSE(next.pending[0].log_tail.empty());
    // The lines are numbered from 0, so 399 is the last of the 400; trimming has to take the
    // oldest first, since the lines just before the crash tell the most.
    EXPECT_TRUE(next.pending[0].log_tail.back().starts_with("399 ")) << "the newest lines stay";
}

TEST(NextStart, ThePageListsAndMarksRecordsOnlyWithoutAServerUrl) {
    using Env = std::vector<support::EnvVar>;
    Probe probe({"exit"});
    probe.start();
    probe.expect_exit(3);
    // The next start stores the record whether or not a server is set.
    auto with_env = next_start(probe, {}, Env{{"MIRN_DESKTOP_SERVER_URL", "http://127.0.0.1:9/"}});
    EXPECT_EQ(with_env.pending_text, "[]");
    auto records = stored_records(probe);
    ASSERT_EQ(records.size(), 1u);
    std::string id = records[0].id;
    // Spaces around the address do not make the variable count as empty, so this id is not marked.
    EXPECT_EQ(next_start(probe, {id}, Env{{"MIRN_DESKTOP_SERVER_URL", " http://h/ "}}).marked, 0);
    auto with_arg = next_start(probe, {"--url=http://127.0.0.1:9/", id});
    EXPECT_EQ(with_arg.pending_text, "[]");
    EXPECT_EQ(with_arg.marked, 0);
    // An empty variable is no server.
    auto listed = next_start(probe, {id, id, "../" + id}, Env{{"MIRN_DESKTOP_SERVER_URL", "  "}});
    ASSERT_EQ(listed.pending.size(), 1u);
    EXPECT_EQ(listed.pending[0].id, id);
    EXPECT_EQ(listed.marked, 1);
    // A marked record is no longer listed, and marking it again counts as 0.
    auto after = next_start(probe, {id});
    EXPECT_EQ(after.pending_text, "[]");
    EXPECT_EQ(after.marked, 0);
    auto marked = stored_records(probe);
    ASSERT_EQ(marked.size(), 1u);
    // Marking keeps the record on disk and notes the time in it; it is not deleted.
    EXPECT_TRUE(marked[0].sent_at.has_value());
}

// Pids are reused, so files of an old run can already carry this run's number when it starts. They
// have to be out of the way before this run's own marker makes them look like its own.
TEST(NextStart, AnEarlierRunsLeftoversOfThisPidAreNotThisRunsOwn) {
    Probe probe({"leftover"});
    probe.start();
    probe.ready();
    probe.expect_exit(0);
    EXPECT_FALSE(has_line(probe.out(), "kept .panic.json")) << probe.out();
    EXPECT_FALSE(has_line(probe.out(), "kept .memory.json")) << probe.out();
    auto next = next_start(probe);
    ASSERT_EQ(next.pending.size(), 1u);
    EXPECT_EQ(next.pending[0].exit_kind, "unclean_exit");
    // Had the old files been taken over, the record of this run would carry a panic and memory
    // data that it never had.
    EXPECT_FALSE(next.pending[0].panic);
    EXPECT_FALSE(next.pending[0].memory);
}

}  // namespace
