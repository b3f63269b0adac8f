/*
 * Tests the base library: panics and their hook, the poisoning slot, threads, results, environment
 * switches, log lines and the environment handed to children. A panic first runs the process-wide
 * hook on the raising thread and then unwinds as base::Panic, so HookCapture swaps in a recording
 * hook for the length of a test and restores the old one. Endings that would take the test process
 * down are watched from outside, through a death test or a probe program whose output and wait
 * status run_probe collects. Since hooks, environment variables and standard error are shared by
 * the whole process, the tests that replace a hook or standard error put it back.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <source_location>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/io.h"
#include "base/panic.h"
#include "base/process.h"
#include "base/result.h"
#include "base/slot.h"
#include "base/thread.h"

namespace {

// Owned copies of what the hook was given, so a test can look at them after the hook has returned.
struct Captured {
    std::string message;
    std::string thread;
    unsigned line = 0;
};

// Replaces the panic hook for one test and puts the previous one back.
class HookCapture {
  public:
    // The hook holds a pointer to this object, so the object must stay where it is while the hook
    // is installed. The lock is needed because the hook runs on whichever thread panics.
    HookCapture() {
        previous_ = base::set_panic_hook([this](const base::PanicInfo& info) {
            std::lock_guard lock(mutex_);
            seen_.push_back(
                {std::string(info.message), std::string(info.thread), info.location.line()});
        });
    }
    // Runs before the members are destroyed, so the hook is out of use by the time its mutex and
    // list go away.
    ~HookCapture() { base::set_panic_hook(previous_); }
    // Returns a copy made under the lock, so the caller never iterates over a list that a
    // panicking thread may still extend.
    std::vector<Captured> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    base::PanicHook previous_;
    std::mutex mutex_;
    std::vector<Captured> seen_;
};

TEST(Panic, HookRunsAtTheRaiseSiteOnTheRaisingThread) {
    HookCapture capture;
    unsigned raise_line = 0;
    auto thread = base::spawn_thread({.name = "mirn-test-worker"}, [&] {
        // Has to stay directly above the panic call: the + 1 names the very next line, and the
        // hook must report that line as the place of the raise.
        raise_line = __LINE__ + 1;
        base::panic("worker gave up");
    });
    ASSERT_TRUE(thread.ok());
    EXPECT_FALSE(thread->join());  // the thread ended with a panic, the process goes on

    // Read after the join, when the worker's hook call is over and raise_line has been written.
    auto seen = capture.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, "worker gave up");
    EXPECT_EQ(seen[0].thread, "mirn-test-worker");
    EXPECT_EQ(seen[0].line, raise_line);
}

TEST(Panic, UnnamedThreadsReportUnnamed) {
    HookCapture capture;
    // Default options carry no name. The hook then gets a fixed word instead of an empty string.
    auto thread = base::spawn_thread({}, [] { base::panic("x"); });
    ASSERT_TRUE(thread.ok());
    thread->join();
    ASSERT_EQ(capture.seen().size(), 1u);
    EXPECT_EQ(capture.seen()[0].thread, "unnamed");
}

TEST(Panic, PanicInsideTheHookAborts) {
    // The statement runs in a child process, so the hook that panics is never installed in this
    // one and needs no restoring. The text is matched against the child's standard error.
    EXPECT_DEATH(
        {
            base::set_panic_hook([](const base::PanicInfo&) { base::panic("again"); });
            base::panic("first");
        },
        "panic while running the panic hook");
}

// The status is in the form wait gives and has to be taken apart with the W macros. The initial -1
// counts neither as an exit nor as a signal, so a probe that could not be started fails the tests'
// first assertion.
struct ProbeRun {
    int status = -1;
    std::string output;  // standard output and error
};

ProbeRun run_probe(const std::string& args) {
    ProbeRun run;
    // exec puts the probe in the shell's place, so pclose reports the probe's own end. With a
    // shell in between, a SIGABRT could come back as an ordinary exit code. The arguments go
    // through the shell unquoted.
    FILE* out = popen(("exec " PANIC_MAIN_PROBE " " + args + " 2>&1").c_str(), "r");
    if (!out) return run;
    std::array<char, 256> buf{};
    while (fgets(buf.data(), buf.size(), out)) run.output += buf.data();
    // Called after the output was read to its end, so the probe cannot be stuck on a full pipe
    // while this waits for it.
    run.status = pclose(out);
    return run;
}

TEST(Panic, PanicReachingMainExitsWith101AfterExitHooks) {
    auto run = run_probe("");
    // Checked first because the exit code only means something for a process that exited by
    // itself.
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 101);
    EXPECT_NE(run.output.find("thread 'main' panicked at"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("main gave up"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("exit hook ran"), std::string::npos) << run.output;
}

TEST(Panic, ForeignExceptionIsReportedAndAborts) {
    auto run = run_probe("uncaught");
    // An exception that is not a base::Panic ends in a signal, not in exit code 101.
    ASSERT_TRUE(WIFSIGNALED(run.status));
    EXPECT_EQ(WTERMSIG(run.status), SIGABRT);
    EXPECT_NE(run.output.find("non-string panic payload"), std::string::npos) << run.output;
}

TEST(Slot, PanicWhileHoldingPoisonsForGood) {
    HookCapture quiet;
    base::Slot<int> slot(1);
    auto thread = base::spawn_thread({.name = "holder"}, [&] {
        // The guard is still held when the panic unwinds through it, and that is what poisons the
        // slot.
        auto guard = slot.lock();
        *guard = 2;
        base::panic("holder failed mid-update");
    });
    ASSERT_TRUE(thread.ok());
    EXPECT_FALSE(thread->join());

    EXPECT_TRUE(slot.is_poisoned());
    EXPECT_FALSE(slot.lock());
    EXPECT_FALSE(slot.lock());  // poison is never cleared
}

TEST(Slot, NormalUseDoesNotPoison) {
    // Starts as an empty string. Each guard below lives in its own block, so the lock is released
    // before the next one is taken.
    base::Slot<std::string> slot;
    {
        auto guard = slot.lock();
        ASSERT_TRUE(guard);
        *guard = "x";
    }
    try {
        auto guard = slot.lock();
        guard->append("y");
    } catch (...) {
    }
    auto guard = slot.lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(*guard, "xy");
}

TEST(Thread, KernelNamesAreCutAtFifteenBytesOnACharacterBoundary) {
    struct Case {
        std::string in, out;
    };
    // A Linux thread name holds 16 bytes including the final zero. In the last case the 14 letters
    // and the two bytes of é make 16, one too many, and cutting at 15 would leave half a
    // character, so the whole é goes.
    for (const auto& c : std::vector<Case>{
             {"mirn-wakelock", "mirn-wakelock"},
             {"exactly-15-byte", "exactly-15-byte"},
             {"a-much-longer-thread-name", "a-much-longer-t"},
             {"fourteen-bytes\xc3\xa9", "fourteen-bytes"},  // é would straddle byte 15
         }) {
        EXPECT_EQ(base::kernel_thread_name(c.in), c.out) << c.in;
    }
}

TEST(Thread, LargeStackIsGranted) {
    // More than the 8 MiB default, so an ignored size would show.
    constexpr std::size_t kAsked = std::size_t{32} * 1024 * 1024;
    // Stays 0 if the attributes cannot be read, which makes the comparison at the end fail.
    std::size_t granted = 0;
    auto thread = base::spawn_thread({.name = "big", .stack_size = kAsked}, [&] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
        pthread_attr_getstacksize(&attr, &granted);
        pthread_attr_destroy(&attr);
        // 24 MiB lies between the 8 MiB default and the 32 MiB asked for, so writing to both ends
        // only works if the large stack is really there. volatile keeps the writes from being
        // optimized away.
        volatile char big[24 * 1024 * 1024];
        big[0] = 1;
        big[sizeof(big) - 1] = 1;
    });
    ASSERT_TRUE(thread.ok());
    EXPECT_TRUE(thread->join());
    // At least, not exactly: the system may round the size up.
    EXPECT_GE(granted, kAsked);
}

TEST(Result, ValueAndError) {
    base::Result<int> good = 3;
    // A plain value and an err() both convert to a Result, which is what lets functions return
    // either one directly.
    base::Result<int> bad = base::err("nope");
    EXPECT_TRUE(good.ok());
    EXPECT_EQ(*good, 3);
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "nope");
    EXPECT_EQ(bad.value_or(7), 7);
    base::Result<void> done;
    EXPECT_TRUE(done.ok());
}

TEST(Result, TakingTheErrorOfASuccessIsAPanic) {
    HookCapture capture;
    base::Result<int> value = 3;
    base::Result<void> done;
    // The panic runs the hook and then arrives here as an exception, so it can be both caught and
    // counted. take_error is called on an rvalue, hence the moves.
    EXPECT_THROW((void)std::move(value).take_error(), base::Panic);
    EXPECT_THROW((void)std::move(done).take_error(), base::Panic);
    ASSERT_EQ(capture.seen().size(), 2u);
    EXPECT_EQ(capture.seen()[0].message, "Result::take_error() called on a value");
    EXPECT_EQ(capture.seen()[1].message, "Result::take_error() called on a success");

    base::Result<int> bad = base::err("nope");
    EXPECT_EQ(std::move(bad).take_error().text, "nope");
}

TEST(Slot, WithRunsUnderTheLockAndAnswersThePoisonText) {
    base::Slot<int> slot(1);
    // The callable gets a reference to the stored value, so this both changes the slot from 1 to 2
    // and returns 2.
    auto doubled = slot.with("poisoned", [](int& v) { return v *= 2; });
    ASSERT_TRUE(doubled);
    EXPECT_EQ(*doubled, 2);
    // A callable that already returns a result is not wrapped twice.
    base::Result<int> refused =
        slot.with("poisoned", [](int&) -> base::Result<int> { return base::err("refused"); });
    EXPECT_EQ(refused.error(), "refused");
    // A callable that returns nothing gives a Result<void>, which then only says whether the lock
    // could be had.
    base::Result<void> plain = slot.with("poisoned", [](int& v) { v = 5; });
    EXPECT_TRUE(plain);

    HookCapture quiet;
    // A panic inside with poisons the slot just as one under an explicit guard does. The next call
    // answers with the text it was given as its error.
    auto thread = base::spawn_thread(
        {}, [&] { (void)slot.with("poisoned", [](int&) { base::panic("holder failed"); }); });
    ASSERT_TRUE(thread.ok());
    thread->join();
    EXPECT_EQ(slot.with("poisoned", [](int& v) { return v; }).error(), "poisoned");
}

TEST(Panic, HookReplacementHandsBackThePreviousHook) {
    std::vector<std::string> order;
    auto original = base::set_panic_hook([&](const base::PanicInfo&) { order.push_back("inner"); });
    // The wrapper receives the current hook and returns the new one. It copies the previous hook
    // into the closure, since the parameter is gone by the time the hook runs.
    base::wrap_panic_hook([&](base::PanicHook previous) {
        return [&order, previous](const base::PanicInfo& info) {
            order.push_back("outer");
            previous(info);
        };
    });
    EXPECT_THROW(base::panic("x"), base::Panic);
    // Both hooks refer to the local list, so they have to be out of place before the test returns.
    base::set_panic_hook(original);
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
}

TEST(Panic, LocationsArePrintedRelativeToTheSourceTree) {
    std::string_view here = std::source_location::current().file_name();
    // The path of a file under src/ is cut down to the part after it, so panic messages do not
    // depend on where the tree was checked out.
    EXPECT_EQ(base::source_relative(MIRN_SOURCE_FILE), "base/panic.cpp");
    EXPECT_EQ(base::source_relative(here), here);  // outside src/: as it is
}

TEST(Panic, FatalEndsTheProcessWith101FromAnyThread) {
    // A plain panic on a spawned thread ends only that thread, as the first test shows. This one
    // takes the whole process with it, and the exit hooks still run.
    auto run = run_probe("fatal");
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 101);
    EXPECT_NE(run.output.find("thread 'doomed' panicked at"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("cannot go on"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("exit hook ran"), std::string::npos) << run.output;
}

TEST(Switch, PresenceValueAndTriState) {
    // Set before the first Switch is made for these names, because a value is read once. One name
    // for each state keeps the cases apart.
    setenv("MIRN_TEST_SWITCH_EMPTY", "", 1);
    setenv("MIRN_TEST_SWITCH_ON", "true", 1);
    setenv("MIRN_TEST_SWITCH_OFF", "0", 1);
    setenv("MIRN_TEST_SWITCH_ODD", "yes", 1);
    EXPECT_TRUE(base::Switch("MIRN_TEST_SWITCH_EMPTY").present());
    EXPECT_FALSE(base::Switch("MIRN_TEST_SWITCH_UNSET").present());
    EXPECT_TRUE(base::Switch("MIRN_TEST_SWITCH_ON").equals("true"));
    struct Case {
        const char* name;
        base::TriState want;
    };
    // Only recognized values decide: "true" is On and "0" is Off. An unknown word such as "yes",
    // an empty value and an unset name all fall back to Auto, although the empty one counts as
    // present.
    for (auto c : {Case{"MIRN_TEST_SWITCH_ON", base::TriState::On},
                   Case{"MIRN_TEST_SWITCH_OFF", base::TriState::Off},
                   Case{"MIRN_TEST_SWITCH_ODD", base::TriState::Auto},
                   Case{"MIRN_TEST_SWITCH_EMPTY", base::TriState::Auto},
                   Case{"MIRN_TEST_SWITCH_UNSET", base::TriState::Auto}}) {
        EXPECT_EQ(base::Switch(c.name).tri_state(), c.want) << c.name;
    }
    // Read once: a later change is not seen.
    setenv("MIRN_TEST_SWITCH_ON", "0", 1);
    // This is a new Switch object, so the first value is remembered for the name and not just
    // inside one object.
    EXPECT_EQ(base::Switch("MIRN_TEST_SWITCH_ON").tri_state(), base::TriState::On);
}

TEST(Io, LogLineIsOneWriteOfOneLine) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    // Longer than the 4096 bytes Linux writes to a pipe in one piece, yet well below a pipe's
    // usual capacity, so the write does not block although nobody reads until later.
    std::string long_part(5000, 'x');
    base::log_line("mirn: ", "short");
    base::log_line("[render] ", long_part);
    // Standard error goes back before anything is checked, so failure messages reach the real one.
    // This also drops one of the pipe's two write ends; the loop below sees the end of input only
    // once fds[1] is closed too.
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fds[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
    close(fds[0]);
    EXPECT_EQ(got, "mirn: short\n[render] " + long_part + "\n");
}

// What the process set for its own libraries stays out of its children's environment; the
// rest, a name that only contains a listed one among it, goes on.
TEST(ChildEnvironment, LeavesOutWhatTheProcessSetForItself) {
    setenv("MIRN_TEST_OWN_A", "1", 1);
    setenv("MIRN_TEST_OWN_B", "1", 1);
    setenv("MIRN_TEST_OWN_B_LONGER", "1", 1);
    // The list is separated by commas and names whole variables. The result is built while it is
    // set, so it can be unset right after the call.
    setenv(base::PROCESS_ONLY_ENV, "MIRN_TEST_OWN_A,MIRN_TEST_OWN_B", 1);
    const std::vector<std::string> env = base::environment_with({{"MIRN_TEST_SET", "2"}});
    unsetenv(base::PROCESS_ONLY_ENV);
    // The = belongs to the prefix compared. Without it, MIRN_TEST_OWN_B would also match
    // MIRN_TEST_OWN_B_LONGER.
    auto has = [&](const std::string& name) {
        return std::any_of(env.begin(), env.end(),
                           [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
    };
    EXPECT_FALSE(has("MIRN_TEST_OWN_A"));
    EXPECT_FALSE(has("MIRN_TEST_OWN_B"));
    // The list itself is left out as well, so a child does not take it for its own.
    EXPECT_FALSE(has(base::PROCESS_ONLY_ENV));
    EXPECT_TRUE(has("MIRN_TEST_OWN_B_LONGER"));
    EXPECT_TRUE(has("MIRN_TEST_SET"));
    // The variables are still set, only the list is gone, which shows that nothing but the list
    // kept them back.
    const std::vector<std::string> unlisted = base::environment_with({});
    EXPECT_NE(std::find(unlisted.begin(), unlisted.end(), std::string("MIRN_TEST_OWN_A=1")),
              unlisted.end())
        << "once nothing is listed, everything goes on";
}

}  // namespace
