#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "runtime/async_mutex.h"
#include "support/child.h"
#include "support/task.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Every wait in these tests gives up after this long and fails instead of hanging.
constexpr auto kReaper = 30s;

// Replaces the panic hook for one test and records which thread raised each message.
class PanicLog {
  public:
    PanicLog() {
        previous_ = base::set_panic_hook([this](const base::PanicInfo& info) {
            std::lock_guard lock(mutex_);
            threads_[std::string(info.message)].insert(std::string(info.thread));
            ++count_;
            changed_.notify_all();
        });
    }
    ~PanicLog() { base::set_panic_hook(previous_); }

    bool wait_for_count(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kReaper, [&] { return count_ >= n; });
    }
    std::set<std::string> threads(const std::string& message) {
        std::lock_guard lock(mutex_);
        return threads_[message];
    }

  private:
    base::PanicHook previous_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::set<std::string>> threads_;
    int count_ = 0;
};

asio::awaitable<void> panicking_task() {
    co_await runtime::sleep(0ms);
    base::panic("task gave up");
}

asio::awaitable<void> answer_from_pool(int& answer) {
    answer = co_await runtime::blocking([] { return 42; });
}

TEST(Runtime, PanicsEndOnlyTheirOwnTaskWorkOrJob) {
    PanicLog log;
    // More of each than there are workers: a panic that took its thread down would starve them.
    constexpr int kEach = 40;
    for (int i = 0; i < kEach; ++i) {
        runtime::spawn(panicking_task());
        runtime::post([] { base::panic("posted work gave up"); });
        runtime::spawn_blocking([] { base::panic("job gave up"); });
    }
    ASSERT_TRUE(log.wait_for_count(3 * kEach));
    EXPECT_EQ(log.threads("task gave up"), std::set<std::string>{"mirn-worker"});
    EXPECT_EQ(log.threads("posted work gave up"), std::set<std::string>{"mirn-worker"});
    EXPECT_EQ(log.threads("job gave up"), std::set<std::string>{"mirn-blocking"});

    int answer = 0;
    support::on_runtime(answer_from_pool(answer));
    EXPECT_EQ(answer, 42);
}

asio::awaitable<void> throwing_task() {
    co_await runtime::sleep(0ms);
    throw std::runtime_error("task broke");
}

TEST(RuntimeDeathTest, OtherExceptionsLeavingATaskEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            base::install_terminate_handler();
            runtime::spawn(throwing_task());
            // Keeps this child alive until the task's exception ends it; bounded all the same.
            std::this_thread::sleep_for(kReaper);
        },
        "thread 'mirn-worker' panicked at(.|\n)*task broke");
}

TEST(Runtime, BlockingPoolRunsManyJobsThatWaitForEachOther) {
    constexpr int kJobs = 20;
    // Shared with the jobs, which would outlive a failed test.
    auto all_running = std::make_shared<std::latch>(kJobs);
    auto done = std::make_shared<std::promise<void>>();
    auto left = std::make_shared<std::atomic<int>>(kJobs);
    for (int i = 0; i < kJobs; ++i) {
        runtime::spawn_blocking([all_running, done, left] {
            all_running->arrive_and_wait();
            if (--*left == 0) done->set_value();
        });
    }
    EXPECT_EQ(done->get_future().wait_for(kReaper), std::future_status::ready);
}

struct BlockingSeen {
    int value = 0;
    std::string job_thread;
    std::string resumed_thread;
    bool void_ran = false;
    std::string error;
};

asio::awaitable<void> blocking_calls(BlockingSeen& seen) {
    // Named first: GCC 12 miscompiles lambdas that capture by value inside a co_await
    // expression. Move-only callables are accepted.
    auto job = [p = std::make_unique<int>(42), &seen] {
        seen.job_thread = base::current_thread_name();
        return *p;
    };
    seen.value = co_await runtime::blocking(std::move(job));
    seen.resumed_thread = base::current_thread_name();
    co_await runtime::blocking([&seen] { seen.void_ran = true; });
    try {
        co_await runtime::blocking([]() -> int { throw std::runtime_error("job failed"); });
    } catch (const std::runtime_error& e) {
        seen.error = e.what();
    }
}

TEST(Runtime, BlockingHandsResultsAndErrorsBackToTheTask) {
    BlockingSeen seen;
    support::on_runtime(blocking_calls(seen));
    EXPECT_EQ(seen.value, 42);
    EXPECT_EQ(seen.job_thread, "mirn-blocking");
    EXPECT_EQ(seen.resumed_thread, "mirn-worker");
    EXPECT_TRUE(seen.void_ran);
    EXPECT_EQ(seen.error, "job failed");
}

asio::awaitable<void> sleep_an_hour(runtime::Clock::duration& slept) {
    auto before = runtime::Clock::now();
    co_await runtime::sleep(1h);
    slept = runtime::Clock::now() - before;
}

TEST(Clock, AdvancingFiresLongTimersPromptly) {
    // Armed before the first advance, so its real wait was computed for the full hour.
    runtime::Timer timer(runtime::executor(), 1h);
    std::promise<asio::error_code> fired;
    timer.async_wait([&fired](const asio::error_code& ec) { fired.set_value(ec); });
    runtime::Clock::advance(1h);
    auto result = fired.get_future();
    ASSERT_EQ(result.wait_for(kReaper), std::future_status::ready);
    EXPECT_FALSE(result.get());

    // The task may not have read the clock yet when the clock moves, so keep moving it.
    runtime::Clock::duration slept{};
    auto task = support::start(sleep_an_hour(slept));
    ASSERT_TRUE(support::eventually(
        [&] {
            runtime::Clock::advance(1h);
            return task.ready();
        },
        kReaper, 50ms));
    task.get();
    EXPECT_GE(slept, 1h);
}

asio::awaitable<int> answer_after(runtime::Clock::duration delay, int answer) {
    co_await runtime::sleep(delay);
    co_return answer;
}

asio::awaitable<int> never_answers(bool& cancelled) {
    try {
        co_await runtime::sleep(1h);
    } catch (const asio::system_error& e) {
        cancelled = e.code() == asio::error::operation_aborted;
        throw;
    }
    co_return 0;
}

asio::awaitable<void> fails_at_once() {
    co_await runtime::sleep(0ms);
    throw std::runtime_error("task failed");
}

struct TimeoutSeen {
    std::optional<base::Result<int>> quick;
    std::optional<base::Result<void>> quick_void;
    std::optional<base::Result<int>> slow;
    bool slow_cancelled = false;
    std::optional<base::Result<void>> stuck_job;
    std::string failure;
};

asio::awaitable<void> timeouts(TimeoutSeen& seen, std::shared_ptr<std::latch> release) {
    seen.quick = co_await runtime::with_timeout(answer_after(1ms, 7), 1h);
    seen.quick_void = co_await runtime::with_timeout(runtime::sleep(1ms), 1h);
    seen.slow = co_await runtime::with_timeout(never_answers(seen.slow_cancelled), 20ms);
    auto stuck = [release] { release->wait(); };
    seen.stuck_job = co_await runtime::with_timeout(runtime::blocking(std::move(stuck)), 20ms);
    // A failure must surface at once, not wait for the deadline and pose as a timeout.
    try {
        (void)co_await runtime::with_timeout(fails_at_once(), 1h);
    } catch (const std::runtime_error& e) {
        seen.failure = e.what();
    }
}

TEST(Timeout, ValueInTimeOrDeadlineWithTheLoserCancelled) {
    TimeoutSeen seen;
    auto release = std::make_shared<std::latch>(1);
    support::on_runtime(timeouts(seen, release));
    release->count_down();

    ASSERT_TRUE(seen.quick && seen.quick->ok());
    EXPECT_EQ(seen.quick->value(), 7);
    EXPECT_TRUE(seen.quick_void && seen.quick_void->ok());
    ASSERT_TRUE(seen.slow && !seen.slow->ok());
    EXPECT_EQ(seen.slow->error(), "deadline has elapsed");
    EXPECT_TRUE(seen.slow_cancelled);
    ASSERT_TRUE(seen.stuck_job && !seen.stuck_job->ok());
    EXPECT_EQ(seen.stuck_job->error(), "deadline has elapsed");
    EXPECT_EQ(seen.failure, "task failed");
}

struct Contended {
    int counter = 0;  // guarded by the mutex under test
    std::atomic<int> holders{0};
    std::atomic<bool> overlapped{false};
};

asio::awaitable<void> increment(runtime::AsyncMutex& mutex, Contended& shared, int times) {
    for (int i = 0; i < times; ++i) {
        auto guard = co_await mutex.lock();
        if (++shared.holders > 1) shared.overlapped = true;
        int seen = shared.counter;
        co_await runtime::sleep(1ms);  // may resume on another worker
        shared.counter = seen + 1;
        --shared.holders;
    }
}

TEST(AsyncMutex, HoldersNeverOverlap) {
    constexpr int kTasks = 16;
    constexpr int kTimes = 5;
    runtime::AsyncMutex mutex;
    Contended shared;
    std::vector<support::Pending<void>> tasks;
    for (int i = 0; i < kTasks; ++i)
        tasks.push_back(support::start(increment(mutex, shared, kTimes)));
    for (auto& task : tasks) task.get();
    EXPECT_FALSE(shared.overlapped);
    EXPECT_EQ(shared.counter, kTasks * kTimes);
}

struct WaiterSeen {
    std::string while_held;
    std::string after_relock;
};

asio::awaitable<void> cancelled_waiter(runtime::AsyncMutex& mutex, WaiterSeen& seen) {
    {
        auto held = co_await mutex.lock();
        auto attempt = co_await runtime::with_timeout(mutex.lock(), 20ms);
        seen.while_held = attempt ? "locked" : attempt.error();
    }
    // The abandoned wait must neither keep the lock nor have left a second one behind.
    auto again = co_await mutex.lock();
    auto attempt = co_await runtime::with_timeout(mutex.lock(), 20ms);
    seen.after_relock = attempt ? "locked" : attempt.error();
}

TEST(AsyncMutex, CancelledWaiterDoesNotTakeTheLock) {
    runtime::AsyncMutex mutex;
    WaiterSeen seen;
    support::on_runtime(cancelled_waiter(mutex, seen));
    EXPECT_EQ(seen.while_held, "deadline has elapsed");
    EXPECT_EQ(seen.after_relock, "deadline has elapsed");
}

TEST(RuntimeExit, NoWorkerRunsWhileTheExitDestroysTheStaticObjects) {
    // Without the runtime's stop, most runs crashed in a worker turning a cancelled wait's error
    // code into a message after `exit` had destroyed its error category: a SEGV reported on
    // standard error while the status stayed 0.
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    for (int run = 0; run < 10; ++run) {
        auto probe = support::Child::spawn({MIRN_RUNTIME_EXIT_PROBE, {}, {}}, scratch->path());
        ASSERT_TRUE(probe) << probe.error();
        auto status = probe->wait(support::kReaper);
        ASSERT_TRUE(status) << "run " << run << ": " << status.error() << "\n" << probe->err();
        EXPECT_EQ(*status, 0) << "run " << run << "\n" << probe->err();
        ASSERT_EQ(probe->err(), "") << "run " << run;
    }
}

}  // namespace
