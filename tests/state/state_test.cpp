// The state target on its own: it holds and drops a player without knowing the player's type or
// linking the player (this test links nothing else).
#include <gtest/gtest.h>

#include "state/desktop_state.h"

namespace {

int g_deleted = 0;

// A token standing in for a player: the state only ever hands it to the deleter it came with.
void count_delete(mpv::real::MpvPlayer* player) {
    EXPECT_EQ(reinterpret_cast<int*>(player), &g_deleted);
    ++g_deleted;
}

TEST(DesktopState, PlayerSlotDropsThePlayerThroughItsOwnDeleter) {
    g_deleted = 0;
    DesktopState state(nullptr, nullptr, nullptr);
    {
        auto slot = state.player.lock();
        ASSERT_TRUE(slot);
        slot->emplace(
            ActivePlayer::Player(reinterpret_cast<mpv::real::MpvPlayer*>(&g_deleted), count_delete),
            7);
        EXPECT_EQ((*slot)->generation, 7u);
        auto taken = std::move(**slot);
        slot->reset();
        EXPECT_EQ(g_deleted, 0);  // moved out, not dropped
    }
    EXPECT_EQ(g_deleted, 1);
}

}  // namespace
