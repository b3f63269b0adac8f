/*
 * Checks when the desktop state counts as idle and how single bits of the crash state are
 * switched. The idle tests fill, empty or poison the player and stop URL slots of fresh states and
 * ask again after each change. The bit test works on one global word, which it zeroes before and
 * after so that no other test sees its bits.
 */
#include <gtest/gtest.h>

#include "base/panic.h"
#include "base/thread.h"
#include "crash/crash.h"
#include "discovery/discovery.h"
#include "events/events.h"
#include "state/desktop_state.h"
#include "update/update.h"

namespace {

DesktopState make_state() {
    return DesktopState(std::make_shared<events::EventPump>(),
                        std::make_shared<update::UpdateManager>(),
                        std::make_shared<discovery::DiscoveryRegistry>());
}

// Panics while holding `slot`, on a thread of its own, so the slot ends up poisoned.
template <class T>
void poison(base::Slot<T>& slot) {
    // The quiet hook stays until join returns, so the expected panic on the other thread runs
    // under it.
    auto previous = base::set_panic_hook([](const base::PanicInfo&) {});
    auto thread = base::spawn_thread({}, [&] {
        auto guard = slot.lock();
        base::panic("holder failed");
    });
    ASSERT_TRUE(thread.ok());
    thread->join();
    base::set_panic_hook(previous);
}

TEST(StateIsIdle, BusyWhileAPlayerOrAStopUrlIsRegistered) {
    auto state = make_state();
    EXPECT_TRUE(state_is_idle(state));

    *state.active_stop.lock() = "https://media.example/stop";
    EXPECT_FALSE(state_is_idle(state));
    // Empties the optional itself; no stop URL means no value.
    state.active_stop.lock()->reset();
    EXPECT_TRUE(state_is_idle(state));

    // A token for a player: the state only hands it to the deleter it came with.
    static int token = 0;
    state.player.lock()->emplace(
        ActivePlayer::Player(reinterpret_cast<mpv::real::MpvPlayer*>(&token),
                             [](mpv::real::MpvPlayer*) {}),
        1);
    EXPECT_FALSE(state_is_idle(state));
}

TEST(StateIsIdle, APoisonedSlotCountsAsBusy) {
    // Each slot is poisoned in a state of its own, which shows that either one alone is enough to
    // count as busy.
    auto player_poisoned = make_state();
    poison(player_poisoned.player);
    EXPECT_FALSE(state_is_idle(player_poisoned));

    auto stop_poisoned = make_state();
    poison(stop_poisoned.active_stop);
    EXPECT_FALSE(state_is_idle(stop_poisoned));
}

TEST(NoteState, SetsAndClearsOneBitAtATime) {
    crash::STATE_BITS = 0;
    crash::note_state(crash::STATE_TRAILER_OPEN, true);
    crash::note_state(crash::STATE_TRAILER_FULLSCREEN, true);
    EXPECT_EQ(crash::STATE_BITS.load(),
              crash::STATE_TRAILER_OPEN | crash::STATE_TRAILER_FULLSCREEN);
    crash::note_state(crash::STATE_TRAILER_OPEN, true);  // already set: unchanged
    crash::note_state(crash::STATE_TRAILER_FULLSCREEN, false);
    crash::note_state(crash::STATE_MAIN_FULLSCREEN, false);  // already clear: unchanged
    EXPECT_EQ(crash::STATE_BITS.load(), crash::STATE_TRAILER_OPEN);
    crash::STATE_BITS = 0;
}

}  // namespace
