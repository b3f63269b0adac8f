// Main-thread calls without GTK: the test thread is the main thread and turns the default main
// context itself, so it decides when posted jobs run.
#include "framework/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "base/thread.h"
#include "runtime/runtime.h"
#include "support/main_loop.h"
#include "support/task.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using framework::Late;

using support::drain;
using support::kReaper;
using support::on_thread;
using support::pump_until;
using support::start;

class MainThread : public testing::Test {
  protected:
    void SetUp() override {
        base::mark_main_thread();
        // Made here before any other thread, as GTK's start makes it in the program; its lazy
        // creation from a worker is ordered by GLib's own locks, which ThreadSanitizer cannot see.
        (void)g_main_context_default();
    }
};

// Once `begin` holds, moves the runtime's clock on in steps of 6 s until `done` holds.
base::Thread advance_clock_until(
    std::function<bool()> done, std::function<bool()> begin = [] { return true; }) {
    auto thread = base::spawn_thread({.name = "test-clock"},
                                     [done = std::move(done), begin = std::move(begin)] {
                                         if (!support::eventually(begin, kReaper, 1ms)) return;
                                         (void)support::eventually(
                                             [&] {
                                                 if (done()) return true;
                                                 runtime::Clock::advance(6s);
                                                 return false;
                                             },
                                             kReaper, 5ms);
                                     });
    if (!thread) base::panic(thread.error());
    return std::move(*thread);
}

TEST_F(MainThread, JobsRunOnTheMainThreadAndInlineThere) {
    for (const Late late : {Late::Drop, Late::Run}) {
        SCOPED_TRACE(late == Late::Drop ? "dropped late" : "run late");
        EXPECT_EQ(*framework::call_main(late, "inline", [] { return 7; }), 7);
        auto inline_error = framework::call_main(
            late, "inline", []() -> base::Result<void> { return base::err("refused"); });
        ASSERT_FALSE(inline_error);
        EXPECT_EQ(inline_error.error(), "refused");

        auto answer = on_thread([late] {
            return framework::call_main(late, "where", [] { return base::is_main_thread(); });
        });
        auto unit = on_thread([late] { return framework::call_main(late, "unit", [] {}); });
        // A job's own error text comes back as it is.
        auto error = on_thread([late] {
            return framework::call_main(
                late, "error", []() -> base::Result<int> { return base::err("no window"); });
        });
        auto task = start(framework::call_main_async("task", [] { return 5; }));
        ASSERT_TRUE(pump_until(
            [&] { return answer.ready() && unit.ready() && error.ready() && task.ready(); }));
        EXPECT_TRUE(*answer.get());
        EXPECT_TRUE(unit.get().ok());
        EXPECT_EQ(error.get().error(), "no window");
        EXPECT_EQ(*task.get(), 5);
    }
}

// A caller that timed out (or whose task was cancelled) before the main thread took its job has
// left: a dropping job never runs.
TEST_F(MainThread, ADroppingJobWhoseCallerLeftFirstNeverRuns) {
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto job = [ran] {
        ++*ran;
        return 1;
    };

    auto blocking =
        on_thread([job] { return framework::call_main(Late::Drop, "probe", job, 100ms); });
    auto timed_out = start(framework::call_main_async("probe", job, 5s));
    auto cancelled =
        start(runtime::with_timeout(framework::call_main_async("probe", job, 10min), 100ms));
    // The main context does not turn meanwhile.
    // Taken only once the clock has stopped looking at them.
    advance_clock_until([&] { return timed_out.ready() && cancelled.ready(); }).join();
    auto blocked = blocking.get();
    auto timed = timed_out.get();
    auto outer = cancelled.get();

    drain();
    EXPECT_EQ(*ran, 0);
    EXPECT_EQ(blocked.error(), framework::MAIN_TIMED_OUT);
    EXPECT_EQ(timed.error(), framework::MAIN_TIMED_OUT);
    ASSERT_FALSE(outer);
    EXPECT_EQ(outer.error(), "deadline has elapsed");
}

// A result that reports where it is destroyed.
struct Traced {
    explicit Traced(std::shared_ptr<std::atomic<int>> dropped_on_main)
        : dropped_on_main(std::move(dropped_on_main)) {}
    Traced(Traced&&) noexcept = default;
    Traced& operator=(Traced&&) = delete;
    ~Traced() {
        if (dropped_on_main && base::is_main_thread()) ++*dropped_on_main;
    }
    std::shared_ptr<std::atomic<int>> dropped_on_main;
};

// A caller that left while its job ran never sees the result, which is destroyed on the main
// thread (where a window built for it is taken back).
TEST_F(MainThread, AResultNobodyTakesIsDestroyedOnTheMainThread) {
    auto dropped = std::make_shared<std::atomic<int>>(0);
    auto started = std::make_shared<std::atomic<bool>>(false);
    std::optional<support::Pending<base::Result<Traced>>> call;
    auto job = [dropped, started, &call] {
        *started = true;
        // Holds the main thread until the caller has timed out.
        if (!support::eventually([&] { return call->ready(); })) base::panic("no time-out");
        return Traced(dropped);
    };
    call.emplace(start(framework::call_main_async("probe", job, 5s)));
    // The clock moves only once the job runs: the time-out then ends the await meanwhile.
    auto clock =
        advance_clock_until([&] { return call->ready(); }, [started] { return started->load(); });
    ASSERT_TRUE(pump_until([&] { return started->load(); }));
    clock.join();
    ASSERT_TRUE(call->ready());
    EXPECT_EQ(call->get().error(), framework::MAIN_TIMED_OUT);
    EXPECT_EQ(*dropped, 1);
}

// The main loop is blocked (the test does not turn it): the caller gives up after 5 s and its
// thread ends; a running job runs when the loop turns again, on the main thread, with what it
// owns.
TEST_F(MainThread, ARunningJobWhoseCallerTimedOutRunsLaterWithWhatItOwns) {
    auto seen = std::make_shared<std::vector<std::string>>();
    const auto began = std::chrono::steady_clock::now();
    auto caller = on_thread([seen] {
        std::string note = "captured by value";
        return framework::call_main(Late::Run, "probe", [seen, note] {
            seen->push_back(note + (base::is_main_thread() ? " ran on the main thread" : ""));
            return 1;
        });
    });
    auto answer = caller.get();
    EXPECT_GE(std::chrono::steady_clock::now() - began, framework::MAIN_TIMEOUT);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "timed out waiting for the window's main thread");
    EXPECT_TRUE(seen->empty());

    drain();
    EXPECT_EQ(*seen, std::vector<std::string>{"captured by value ran on the main thread"});
}

TEST_F(MainThread, APanickingJobAnswersItsCallerAtOnce) {
    auto job = []() -> int { base::panic("the job panics"); };
    // Far longer than the reaper: an answer must not wait for the time-out.
    auto blocking = on_thread([job] { return framework::call_main(Late::Drop, "probe", job, 1h); });
    auto task = start(framework::call_main_async("probe task", job, 1h));
    ASSERT_TRUE(pump_until([&] { return blocking.ready() && task.ready(); }));
    EXPECT_EQ(blocking.get().error(), "probe panicked on the main thread");
    EXPECT_EQ(task.get().error(), "probe task panicked on the main thread");
    // The main context goes on.
    auto after = start(framework::call_main_async("after", [] { return 1; }));
    ASSERT_TRUE(pump_until([&] { return after.ready(); }));
    EXPECT_EQ(*after.get(), 1);
}

// The main thread waits for a caller that waits for it (the close waiting for the player slot)
// without turning the loop: serving runs the caller's job there, once, and lets go of what it
// captured at once. Whichever runs a job first, the loop or the wait, the other finds nothing.
TEST_F(MainThread, AMainThreadWaitServesPostedJobsOnceAndDropsTheirCaptures) {
    for (const bool served_first : {true, false}) {
        SCOPED_TRACE(served_first ? "served by the wait" : "run by the loop");
        auto runs = std::make_shared<std::atomic<int>>(0);
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> watched = held;
        auto caller = on_thread([runs, held = std::move(held)]() mutable {
            return framework::call_main(Late::Run, "probe", [runs, held = std::move(held)] {
                runs->fetch_add(1);
                return base::is_main_thread();
            });
        });
        if (served_first) {
            ASSERT_TRUE(support::eventually(
                [&] {
                    framework::serve_main_calls();
                    return caller.ready();
                },
                kReaper, 1ms))
                << "serving never answered the caller";
            // Its main-loop source is still queued, and holds nothing.
            EXPECT_TRUE(watched.expired());
        } else {
            ASSERT_TRUE(pump_until([&] { return caller.ready(); })) << "the loop never ran the job";
        }
        auto answer = caller.get();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(*answer);
        drain();
        framework::serve_main_calls();
        EXPECT_EQ(runs->load(), 1);
        EXPECT_TRUE(watched.expired());
    }
}

// The main loop never idles below the default priority (frames and paints, one after another):
// a call's job still runs, and before the calls queued after it.
TEST_F(MainThread, ACallRunsWhileTheLoopIsKeptBusyBeforeIt) {
    auto busy = std::make_shared<std::atomic<bool>>(true);
    GSource* storm = g_idle_source_new();
    g_source_set_priority(storm, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        storm,
        [](gpointer data) -> gboolean {
            return static_cast<std::atomic<bool>*>(data)->load() ? G_SOURCE_CONTINUE
                                                                 : G_SOURCE_REMOVE;
        },
        busy.get(), nullptr);
    g_source_attach(storm, g_main_context_default());
    g_source_unref(storm);

    auto order = std::make_shared<std::vector<int>>();
    auto first = on_thread([order] {
        return framework::call_main(
            Late::Drop, "first", [order] { order->push_back(1); }, 1h);
    });
    ASSERT_TRUE(support::eventually([] { return framework::shell_jobs_waiting(); }))
        << "the first call was never queued";
    auto second = on_thread([order] {
        return framework::call_main(
            Late::Drop, "second", [order] { order->push_back(2); }, 1h);
    });
    EXPECT_TRUE(pump_until([&] { return first.ready() && second.ready(); }))
        << "the calls never ran behind the busy loop";
    busy->store(false);
    drain();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(*order, (std::vector<int>{1, 2}));
}

}  // namespace
