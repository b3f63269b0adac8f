#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "base/panic.h"
#include "base/result.h"
#include "base/slot.h"
#include "base/thread.h"

namespace {

struct Captured {
    std::string message;
    std::string thread;
    unsigned line = 0;
};

// Replaces the panic hook for one test and puts the previous one back.
class HookCapture {
  public:
    HookCapture() : previous_(base::take_panic_hook()) {
        base::set_panic_hook([this](const base::PanicInfo& info) {
            std::lock_guard lock(mutex_);
            seen_.push_back(
                {std::string(info.message), std::string(info.thread), info.location.line()});
        });
    }
    ~HookCapture() { base::set_panic_hook(previous_); }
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
        raise_line = __LINE__ + 1;
        base::panic("worker gave up");
    });
    ASSERT_TRUE(thread.ok());
    EXPECT_FALSE(thread->join());  // the thread ended with a panic, the process goes on

    auto seen = capture.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, "worker gave up");
    EXPECT_EQ(seen[0].thread, "mirn-test-worker");
    EXPECT_EQ(seen[0].line, raise_line);
}

TEST(Panic, UnnamedThreadsReportUnnamed) {
    HookCapture capture;
    auto thread = base::spawn_thread({}, [] { base::panic("x"); });
    ASSERT_TRUE(thread.ok());
    thread->join();
    ASSERT_EQ(capture.seen().size(), 1u);
    EXPECT_EQ(capture.seen()[0].thread, "unnamed");
}

TEST(Panic, PanicInsideTheHookAborts) {
    EXPECT_DEATH(
        {
            base::set_panic_hook([](const base::PanicInfo&) { base::panic("again"); });
            base::panic("first");
        },
        "panic while running the panic hook");
}

struct ProbeRun {
    int status = -1;
    std::string output;  // standard output and error
};

ProbeRun run_probe(const std::string& args) {
    ProbeRun run;
    FILE* out = popen(("exec " PANIC_MAIN_PROBE " " + args + " 2>&1").c_str(), "r");
    if (!out) return run;
    std::array<char, 256> buf{};
    while (fgets(buf.data(), buf.size(), out)) run.output += buf.data();
    run.status = pclose(out);
    return run;
}

TEST(Panic, PanicReachingMainExitsWith101AfterExitHooks) {
    auto run = run_probe("");
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 101);
    EXPECT_NE(run.output.find("thread 'main' panicked at"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("main gave up"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("exit hook ran"), std::string::npos) << run.output;
}

TEST(Panic, ForeignExceptionIsReportedAndAborts) {
    auto run = run_probe("uncaught");
    ASSERT_TRUE(WIFSIGNALED(run.status));
    EXPECT_EQ(WTERMSIG(run.status), SIGABRT);
    EXPECT_NE(run.output.find("non-string panic payload"), std::string::npos) << run.output;
}

TEST(Slot, PanicWhileHoldingPoisonsForGood) {
    HookCapture quiet;
    base::Slot<int> slot(1);
    auto thread = base::spawn_thread({.name = "holder"}, [&] {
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
    auto thread = base::spawn_thread({.name = "big", .stack_size = 8 * 1024 * 1024}, [] {
        volatile char big[6 * 1024 * 1024];
        big[0] = 1;
        big[sizeof(big) - 1] = 1;
    });
    ASSERT_TRUE(thread.ok());
    EXPECT_TRUE(thread->join());
}

TEST(Result, ValueAndError) {
    base::Result<int> good = 3;
    base::Result<int> bad = base::err("nope");
    EXPECT_TRUE(good.ok());
    EXPECT_EQ(*good, 3);
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "nope");
    EXPECT_EQ(bad.value_or(7), 7);
    base::Result<void> done;
    EXPECT_TRUE(done.ok());
}

}  // namespace
