// render::linux::on_main without GTK: the test thread is the main thread and turns GLib's default
// main context itself, so it decides when posted jobs run.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "base/thread.h"
#include "render/linux/main_thread/main_thread.h"
#include "support/main_loop.h"

namespace {

using namespace std::chrono_literals;
using render::linux::on_main;

using support::drain;
using support::kReaper;
using support::pump_until;

class OnMain : public testing::Test {
  protected:
    void SetUp() override {
        base::mark_main_thread();
        // Made before any worker posts to it, as GTK's start makes it in the program.
        (void)g_main_context_default();
    }
};

template <class T>
bool ready(const std::future<T>& future) {
    return future.wait_for(0s) == std::future_status::ready;
}

// Runs `fn` on a plain thread that ends right after; its result arrives in the future.
template <class F>
auto on_thread(F fn) -> std::future<std::invoke_result_t<F&>> {
    auto out = std::make_shared<std::promise<std::invoke_result_t<F&>>>();
    auto future = out->get_future();
    base::spawn_detached({.name = "test-caller"},
                         [out, fn = std::move(fn)]() mutable { out->set_value(fn()); });
    return future;
}

// First in this program: nothing has recorded the main thread yet.
TEST_F(OnMain, AWorkerThatCallsFirstIsNotTakenForTheMainThread) {
    auto worker = on_thread([] {
        render::linux::record_main_thread();
        return render::linux::on_gtk_thread();
    });
    ASSERT_EQ(worker.wait_for(kReaper), std::future_status::ready);
    EXPECT_FALSE(worker.get());
    render::linux::record_main_thread();
    EXPECT_TRUE(render::linux::on_gtk_thread());
}

TEST_F(OnMain, RunsInlineOnTheMainThreadAndPostedFromOthers) {
    render::linux::record_main_thread();
    EXPECT_EQ(*on_main([] { return 7; }), 7);
    auto inline_error = on_main([]() -> base::Result<void> { return base::err("refused"); });
    ASSERT_FALSE(inline_error);
    EXPECT_EQ(inline_error.error(), "refused");

    auto where = on_thread([] { return on_main([] { return base::is_main_thread(); }); });
    auto unit = on_thread([] { return on_main([] {}); });
    // A closure's own error text comes back as it is.
    auto error = on_thread(
        [] { return on_main([]() -> base::Result<int> { return base::err("no window"); }); });
    ASSERT_TRUE(pump_until([&] { return ready(where) && ready(unit) && ready(error); }));
    EXPECT_TRUE(*where.get());
    EXPECT_TRUE(unit.get().ok());
    auto failed = error.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no window");
}

// The main loop is blocked (the test does not turn it): the caller gives up after 5 s and its
// thread ends; the job runs when the loop turns again, on the main thread, with what it owns.
TEST_F(OnMain, AJobWhoseCallerTimedOutRunsLaterWithWhatItOwns) {
    render::linux::record_main_thread();
    auto seen = std::make_shared<std::vector<std::string>>();
    const auto began = std::chrono::steady_clock::now();
    auto caller = on_thread([seen] {
        std::string note = "captured by value";
        return on_main([seen, note] {
            seen->push_back(note + (base::is_main_thread() ? " ran on the main thread" : ""));
            return 1;
        });
    });
    ASSERT_EQ(caller.wait_for(kReaper), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - began, render::linux::MAIN_WAIT);
    auto answer = caller.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "timed out waiting for the window's main thread");
    EXPECT_TRUE(seen->empty());

    drain();
    EXPECT_EQ(*seen, std::vector<std::string>{"captured by value ran on the main thread"});
}

// The main thread waits for a caller that waits for it (the close waiting for the player slot)
// without turning the loop: serving runs the caller's job there, once, and lets go of what it
// captured at once. Whichever runs a job first, the loop or the wait, the other finds nothing.
TEST_F(OnMain, AMainThreadWaitServesPostedJobsOnceAndDropsTheirCaptures) {
    render::linux::record_main_thread();
    for (const bool served_first : {true, false}) {
        SCOPED_TRACE(served_first ? "served by the wait" : "run by the loop");
        auto runs = std::make_shared<std::atomic<int>>(0);
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> watched = held;
        auto caller = on_thread([runs, held = std::move(held)]() mutable {
            return on_main([runs, held = std::move(held)] {
                runs->fetch_add(1);
                return base::is_main_thread();
            });
        });
        const auto limit = std::chrono::steady_clock::now() + kReaper;
        if (served_first) {
            while (!ready(caller) && std::chrono::steady_clock::now() < limit) {
                render::linux::serve_posted();
                std::this_thread::sleep_for(1ms);
            }
            ASSERT_TRUE(ready(caller)) << "serving never answered the caller";
            // Its main-loop source is still queued, and holds nothing.
            EXPECT_TRUE(watched.expired());
        } else {
            ASSERT_TRUE(pump_until([&] { return ready(caller); })) << "the loop never ran the job";
        }
        auto answer = caller.get();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(*answer);
        drain();
        render::linux::serve_posted();
        EXPECT_EQ(runs->load(), 1);
        EXPECT_TRUE(watched.expired());
    }
}

}  // namespace
