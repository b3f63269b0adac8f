// render::linux::on_main without GTK: the test thread is the main thread and turns GLib's default
// main context itself, so it decides when posted jobs run.
#include <glib.h>
#include <gtest/gtest.h>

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

namespace {

using namespace std::chrono_literals;
using render::linux::on_main;

// Every wait of these tests gives up after this long and fails instead of hanging.
constexpr auto kReaper = 30s;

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

// Turns the main context until `done` holds; false at the reaper.
bool turn_until(const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + kReaper;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= limit) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    return true;
}

void drain() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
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
    ASSERT_TRUE(turn_until([&] { return ready(where) && ready(unit) && ready(error); }));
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

}  // namespace
