// The schedule of checks, the checks, the download ahead and the stall watch. Everything runs as
// tasks on the runtime, but `on_window_focused` (main thread), which only decides and spawns.

#include <asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "base/io.h"
#include "framework/app.h"
#include "state/desktop_state.h"
#include "update/update.h"

namespace update {
namespace {

// The reference is borrowed from the managed state, which keeps the manager for the whole run.
UpdateManager& manager_of(const framework::AppHandle& app) {
    return *app.state<DesktopState>()->updates;
}

// b − a, 0 when negative.
std::uint64_t since(std::uint64_t a, std::uint64_t b) {
    // A clock set back must not wrap the unsigned result: from 100 to 40 gives 0, not a huge age.
    return b > a ? b - a : 0;
}

// Fractions are cut, so 1.9 ms gives 1. A negative duration gives 0, where a bare cast would give
// an enormous number.
std::uint64_t whole_ms(Duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

template <class T>
asio::awaitable<std::optional<T>> race(asio::awaitable<T> work, asio::awaitable<void> stop) {
    using namespace asio::experimental::awaitable_operators;
    // The operator cancels the slower side and waits for it to end. Index 1 means that `stop`
    // finished first, so there is no result to return.
    auto outcome = co_await (std::move(work) || std::move(stop));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(outcome));
}

// `work`'s result, or none when `stop` ends first; the loser is cancelled and awaited.
template <class T>
asio::awaitable<std::optional<T>> unless(asio::awaitable<T> work, asio::awaitable<void> stop) {
    // One strand for both sides, so that cancelling the loser never races its own progress.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, race(std::move(work), std::move(stop)),
                                      asio::use_awaitable);
}

// What a download's progress callback and its stall watch share.
struct Progress {
    // A plain field, so it must be set before the callback and the watch can read it; the others
    // are atomic because both sides use them while running.
    Instant start;
    std::atomic<std::uint64_t> received{0};
    // Milliseconds from `start` to the latest piece.
    std::atomic<std::uint64_t> last_progress_ms{0};
    // The download is over: late pieces change nothing.
    std::atomic<bool> over{false};
};

// Ends once the download has made no progress for `limit`, looking every sixth of it.
asio::awaitable<void> stall_watch(const Clock& clock, std::shared_ptr<Progress> progress,
                                  Duration limit) {
    // For a limit of 60 s it looks every 10 s, so a stall is noticed roughly 60 to 70 s after the
    // last piece. The floor of 1 ms keeps a tiny limit from becoming a loop without sleep.
    Duration tick = std::max<Duration>(limit / 6, std::chrono::milliseconds(1));
    for (;;) {
        co_await clock.sleep(tick);
        // Before the first piece the stored time is 0, so a download that never delivers anything
        // is timed from its start.
        std::uint64_t age =
            since(progress->last_progress_ms.load(), whole_ms(clock.now() - progress->start));
        if (age >= whole_ms(limit)) co_return;
    }
}

asio::awaitable<base::Result<std::string>> without_stalling(
    const Clock& clock, asio::awaitable<base::Result<std::string>> download,
    std::shared_ptr<Progress> progress, Duration limit) {
    auto watch = stall_watch(clock, std::move(progress), limit);
    auto finished = co_await unless(std::move(download), std::move(watch));
    // Only the watch winning gives this error; a failure of the download itself passes through
    // below unchanged.
    if (!finished) co_return base::err(DOWNLOAD_STALLED);
    co_return std::move(*finished);
}

asio::awaitable<base::Result<std::optional<plugin::Update>>> check_before_deadline(
    const Clock& clock, asio::awaitable<base::Result<std::optional<plugin::Update>>> check,
    Duration deadline) {
    // A single sleep is enough here, as a check has no progress that could extend its time.
    auto timer = clock.sleep(deadline);
    auto finished = co_await unless(std::move(check), std::move(timer));
    if (!finished) co_return base::err(CHECK_TIMED_OUT);
    co_return std::move(*finished);
}

// The download-ahead task: owns `busy` until it ends, and keeps `download_ahead_in_flight` set
// until after it has let go of `busy`.
asio::awaitable<void> download_ahead(framework::AppHandle app, plugin::Update update,
                                     BusyClaim busy) {
    auto desktop = app.state<DesktopState>();
    auto& manager = *desktop->updates;
    // Cleanup sits in a destructor so that it also runs when the task is cancelled or throws;
    // otherwise the claim and the flag would block later checks or mislead whoever reads them.
    struct Done {
        BusyClaim& busy;
        UpdateManager& manager;
        ~Done() {
            busy.release();
            manager.download_ahead_in_flight.store(false);
        }
    } done{busy, manager};

    // Copied now because `update` is moved into the manager before the final state is built.
    const std::string version = update.version();
    const auto notes = update.notes();
    auto bytes = co_await download_reporting(app, update, false);
    if (!bytes) {
        base::log_line("mirn-update: download-ahead failed, offering anyway: ", bytes.error());
        // The update is still offered, but without bytes: anything staged earlier must not stay
        // beside this version.
        manager.clear_staged();
    } else {
        manager.set_staged({version, std::move(bytes).value()});
    }
    // Stored before the state is published, so whoever reacts to Available finds the update
    // waiting.
    manager.set_pending(std::move(update));
    set_state(app, UpdateState::Available{version, notes, false});
}

// The end of a check: what it found, offered or staged for download; the state set last.
UpdateState offer(const framework::AppHandle& app,
                  base::Result<std::optional<plugin::Update>> found, BusyClaim busy,
                  CheckTrigger trigger) {
    auto& manager = manager_of(app);
    UpdateState last;
    if (!found) {
        // A failed check leaves the staged bytes and the pending update alone, so an earlier find
        // is not lost to a network error.
        manager.note_check_finished(CheckResult::Error, std::nullopt, found.error());
        last = UpdateState::Error{found.error(), trigger == CheckTrigger::Manual,
                                  unreachable(found.error())};
    } else if (!*found) {
        manager.note_check_finished(CheckResult::UpToDate, std::nullopt, std::nullopt);
        // Nothing newer exists, so bytes and an offer from an earlier check are dropped.
        manager.clear_staged();
        manager.clear_pending();
        last = UpdateState::Idle{manager.clock().wall_ms()};
    } else {
        plugin::Update update = std::move(**found);
        const std::string version = update.version();
        manager.note_check_finished(CheckResult::Found, version, std::nullopt);
        // With "2.1.0" staged, finding "2.1.0" again offers it at once; finding "2.2.0", or having
        // nothing staged, starts a download.
        if (manager.staged_version() == version) {
            last = UpdateState::Available{version, update.notes(), false};
            manager.set_pending(std::move(update));
        } else {
            // Raised before the task is spawned, so there is no gap in which a download is due but
            // not flagged. The task lowers it again.
            manager.download_ahead_in_flight.store(true);
            last = UpdateState::Downloading{version, 0, std::nullopt};
            set_state(app, last);
            // The claim moves into the task and so outlasts this function. The state was set
            // above, before the spawn, so that it cannot overwrite one the download reports.
            app.spawn(download_ahead(app, std::move(update), std::move(busy)));
            return last;
        }
    }
    set_state(app, last);
    return last;
}

}  // namespace

bool unreachable(std::string_view failure) {
    return plugin::unreachable(failure) || failure == CHECK_TIMED_OUT;
}

// The test and the update happen under one lock, so two callers cannot both pass. A refusal leaves
// the stored time alone: with a minimum of 60 s and tries at 0, 40 and 70 s, the first and third
// pass.
bool claim_forced_check(base::Slot<std::optional<Instant>>& slot, Instant now, Duration minimum) {
    auto last = slot.lock();
    if (!last) base::panic("the update manager's manual check lock is poisoned");
    if (*last && now - **last < minimum) return false;
    *last = now;
    return true;
}

bool opportunistic_check_due(UpdateManager& manager) {
    if (manager.busy.load()) return false;
    auto last = manager.last_check_at();
    // No check has been made yet; that first one is left to the schedule.
    if (!last) return false;
    const Clock& clock = manager.clock();
    Instant now = clock.now();
    // Both clocks must call the last check recent for it to count as such. An instant clock may
    // stand still during suspend and the wall clock can be set back, so either one showing enough
    // age is sufficient.
    if (now - last->first < OPPORTUNISTIC_AGE &&
        since(last->second, clock.wall_ms()) < whole_ms(OPPORTUNISTIC_AGE)) {
        return false;
    }
    {
        // A poisoned slot counts as a manual check just now.
        auto forced = manager.last_forced_check().lock();
        if (!forced || (*forced && now - **forced < MANUAL_SPACING)) return false;
    }
    // Read after the slot's scope has closed. Only a resting state lets a check start, so an offer
    // already on screen is not replaced.
    UpdateState state = manager.current();
    return state.as<UpdateState::Idle>() || state.as<UpdateState::Error>();
}

// `update` is a reference used across a suspension, so the caller must keep it alive and unmoved
// until the result is in.
asio::awaitable<base::Result<std::string>> download_reporting(framework::AppHandle app,
                                                              const plugin::Update& update,
                                                              bool user_initiated) {
    auto desktop = app.state<DesktopState>();
    auto& manager = *desktop->updates;
    const Clock& clock = manager.clock();
    const std::string version = update.version();
    manager.note_download_started(version, user_initiated);

    auto progress = std::make_shared<Progress>();
    progress->start = clock.now();
    // Named before the co_await (the g++ 12 note in runtime/runtime.h).
    auto on_progress = [app, progress, version, &clock](std::uint64_t length,
                                                        std::optional<std::uint64_t> total) {
        // A piece that arrives after the end would otherwise put Downloading back over the state
        // the caller sets next.
        if (progress->over.load()) return;
        progress->last_progress_ms.store(whole_ms(clock.now() - progress->start));
        // `fetch_add` returns the old count, so the length is added again: 1000 received and a
        // piece of 500 report 1500.
        std::uint64_t received = progress->received.fetch_add(length) + length;
        set_state(app, UpdateState::Downloading{version, received, total});
    };
    auto download = update.download(std::move(on_progress));
    auto bytes = co_await without_stalling(clock, std::move(download), progress, STALL_LIMIT);
    progress->over.store(true);
    manager.note_download_finished(
        version, bytes ? std::nullopt : std::optional<std::string>(bytes.error()));
    co_return bytes;
}

asio::awaitable<UpdateState> check_and_offer(framework::AppHandle app, BusyClaim busy,
                                             CheckTrigger trigger) {
    auto& manager = manager_of(app);
    manager.note_check_started(trigger);
    set_state(app, UpdateState::Checking{});
    auto built = updater(app);
    // A failure to build the updater ends like a failed check, so Checking does not stay as the
    // last state.
    if (!built) co_return offer(app, std::move(built).take_error(), std::move(busy), trigger);
    auto checking = built->check();
    auto found =
        co_await check_before_deadline(manager.clock(), std::move(checking), CHECK_DEADLINE);
    co_return offer(app, std::move(found), std::move(busy), trigger);
}

asio::awaitable<void> run_cycle(framework::AppHandle app, CheckTrigger trigger) {
    BusyClaim busy(manager_of(app));
    // Someone else is checking or installing, so this cycle is skipped, not queued.
    if (!busy.held()) co_return;
    (void)co_await check_and_offer(app, std::move(busy), trigger);
}

asio::awaitable<json::Value> check(framework::AppHandle app) {
    auto desktop = app.state<DesktopState>();
    auto& manager = *desktop->updates;
    BusyClaim busy(manager);
    // The page gets the state of the work already under way. Leaving before the spacing slot is
    // touched means that this call does not use up the manual allowance.
    if (!busy.held()) co_return manager.current().to_json();
    if (!claim_forced_check(manager.last_forced_check(), manager.clock().now(), MANUAL_SPACING)) {
        // Read while the claim is still held, so no other check can start and change it first.
        UpdateState state = manager.current();
        busy.release();
        co_return state.to_json();
    }
    UpdateState state = co_await check_and_offer(app, std::move(busy), CheckTrigger::Manual);
    co_return state.to_json();
}

asio::awaitable<void> run_supported(framework::AppHandle app) {
    auto desktop = app.state<DesktopState>();
    auto& manager = *desktop->updates;
    const Clock& clock = manager.clock();
    co_await remove_install_leftovers(app);
    co_await clock.sleep(FIRST_CHECK_DELAY);
    co_await run_cycle(app, CheckTrigger::Startup);
    for (;;) {
        // Wall time is taken on both sides of the sleep: if it grew by far more than the period,
        // the machine was suspended meanwhile.
        std::uint64_t before = clock.wall_ms();
        co_await clock.sleep(WAKE_PERIOD);
        std::uint64_t after = clock.wall_ms();
        std::uint64_t elapsed = since(before, after);
        auto last = manager.last_check_at();
        // A missing last check also lands here, for instance when the startup cycle found the
        // claim taken. An overdue interval wins over a resume, so one wake runs at most one cycle.
        if (!last || clock.now() - last->first >= CHECK_INTERVAL ||
            since(last->second, clock.wall_ms()) >= whole_ms(CHECK_INTERVAL)) {
            co_await run_cycle(app, CheckTrigger::Interval);
        } else if (elapsed > SUSPEND_MS && opportunistic_check_due(manager)) {
            co_await run_cycle(app, CheckTrigger::Resume);
        }
    }
}

void spawn(const framework::AppHandle& app) {
    app.spawn(run_supported(app));
}

void on_window_focused(const framework::AppHandle& app) {
    // The check may no longer be due when the task starts; `run_cycle` then finds the claim taken
    // and ends.
    if (opportunistic_check_due(manager_of(app))) app.spawn(run_cycle(app, CheckTrigger::Focus));
}

}  // namespace update
