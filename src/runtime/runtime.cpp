#include "runtime/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/io.h"
#include "base/panic.h"
#include "base/thread.h"

namespace runtime {
namespace {

constexpr unsigned kMinWorkers = 4;
constexpr std::size_t kMaxBlockingThreads = 64;
constexpr auto kBlockingIdleRetire = std::chrono::seconds(10);
// How often waits re-read an advanced clock.
constexpr auto kAdvancedPoll = std::chrono::milliseconds(5);
// How long the exit waits for a worker to finish the handler it runs; a task that blocks its
// worker longer (a wait for the main thread, which is exiting) is left to it.
constexpr auto kExitStopLimit = std::chrono::milliseconds(500);

std::atomic<Clock::rep> g_offset{0};

}  // namespace

// The task pool's workers that have not left the io_context, for the exit's stop.
struct Runtime::Workers {
    std::mutex mutex;
    std::condition_variable left;
    unsigned running = 0;  // guarded by mutex
};

void Runtime::run_worker() {
    for (;;) {
        try {
            io_.run();
            break;
        } catch (const base::Panic&) {
            // A posted function panicked; the hook has reported it and the worker goes on.
        }
    }
    {
        std::lock_guard lock(workers_->mutex);
        --workers_->running;
    }
    workers_->left.notify_all();
}

bool Runtime::stop_for_exit(std::chrono::milliseconds limit) {
    io_.stop();
    std::unique_lock lock(workers_->mutex);
    return workers_->left.wait_for(lock, limit, [this] { return workers_->running == 0; });
}

struct Runtime::BlockingPool {
    void submit(std::function<void()> job) {
        std::unique_lock lock(mutex);
        jobs.push_back(std::move(job));
        if (jobs.size() > idle && threads < kMaxBlockingThreads) {
            // Counted as idle until it takes its first job, so a burst starts one thread per job.
            ++threads;
            ++idle;
            auto thread = base::spawn_thread({.name = "mirn-blocking"}, [this] { run(); });
            if (thread) {
                thread->detach();
            } else {
                --threads;
                --idle;
                if (threads == 0) {
                    jobs.pop_back();
                    lock.unlock();
                    base::panic("cannot start a blocking-pool thread: " + thread.error());
                }
            }
        }
        lock.unlock();
        wake.notify_one();
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (!wake.wait_for(lock, kBlockingIdleRetire, [this] { return !jobs.empty(); })) {
                --threads;
                --idle;
                return;
            }
            {
                auto job = std::move(jobs.front());
                jobs.pop_front();
                --idle;
                lock.unlock();
                try {
                    job();
                } catch (const base::Panic&) {
                    // Reported by the hook where it was raised; only this job ends.
                }
            }
            lock.lock();
            ++idle;
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;  // guarded by mutex
    std::size_t threads = 0;                 // guarded by mutex
    std::size_t idle = 0;  // guarded by mutex; threads not running a job, starting ones included
};

Runtime::Runtime()
    : work_(asio::make_work_guard(io_)), blocking_(new BlockingPool), workers_(new Workers) {
    unsigned workers = std::max(kMinWorkers, std::thread::hardware_concurrency());
    workers_->running = workers;
    for (unsigned i = 0; i < workers; ++i)
        base::spawn_detached({.name = "mirn-worker"}, [this] { run_worker(); });
}

asio::any_io_executor Runtime::executor() {
    return io_.get_executor();
}

void Runtime::submit_blocking(std::function<void()> job) {
    blocking_->submit(std::move(job));
}

Runtime& global() {
    static base::Immortal<Runtime> runtime;
    return runtime.get();
}

asio::any_io_executor executor() {
    return global().executor();
}

void stop_for_exit() {
    if (!global().stop_for_exit(kExitStopLimit)) {
        base::log_line("mirn: a task of the runtime was still running at the exit");
    }
}

void spawn(asio::awaitable<void> task) {
    asio::co_spawn(executor(), std::move(task), [](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const base::Panic&) {
            // The task ends; the hook reported the panic where it was raised.
        }
        // Anything else propagates out of the worker and terminates the process.
    });
}

Clock::time_point Clock::now() noexcept {
    auto real = std::chrono::steady_clock::now().time_since_epoch();
    return time_point(real + duration(g_offset.load(std::memory_order_relaxed)));
}

void Clock::advance(duration by) {
    if (by < duration::zero()) base::panic("the runtime clock cannot go back");
    g_offset.fetch_add(by.count(), std::memory_order_relaxed);
    // Waits already armed were computed from the old time; a timer due at once makes the reactor
    // recompute all of them.
    auto nudge = std::make_shared<Timer>(executor(), time_point{});
    nudge->async_wait([nudge](const asio::error_code&) {});
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::duration& d) {
    // Capped only once the clock has moved, so the program itself never polls.
    if (g_offset.load(std::memory_order_relaxed) == 0) return d;
    return std::min<Clock::duration>(d, kAdvancedPoll);
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::time_point& t) {
    auto now = Clock::now();
    return to_wait_duration(t > now ? t - now : Clock::duration::zero());
}

asio::awaitable<void> sleep(Clock::duration duration) {
    Timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace runtime
