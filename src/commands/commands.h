#pragma once

// The shell's page commands as start-up and shutdown use them.

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "framework/invoke.h"

struct DesktopState;

namespace commands {

// The framework's invoke handler: runs the call's row of the command table (commands/table.h)
// and answers it, inline or from a task; false, leaving the call unanswered, when the name is not
// in the table.
bool dispatch_command(framework::Invoke& invoke);

// Destroys the active player: the one of `generation` (a stale one leaves the current player
// alone), or whatever is current when none is given. Refused with PLAYER_CLOSING once the player
// is closing.
base::Result<void> destroy_player(DesktopState& state, std::optional<std::uint32_t> generation);

// What player commands answer once the first close or exit has begun, instead of starting.
inline constexpr char PLAYER_CLOSING[] = "the player is closing";

// The close and exit paths (main thread): from now on player commands that have not started
// fail with PLAYER_CLOSING; then the active player is destroyed. A command that has started, and
// the teardown itself, are waited for while the main-thread jobs they need run here, at most
// 1.5 s from the first close of the run on: a player not done by then is left behind with one
// line on standard error (its render context given up unfreed) and the close goes on.
base::Result<void> close_player(DesktopState& state);

// The main frame's document went (another is about to commit, or its web process ended): the
// players made for it are no one's from now on, and the events they queued are dropped. Any
// thread; never waits.
void leave_document(DesktopState& state);
// Destroys a player left by a document that went, if the slot holds one; waits for the slot.
// Not on the main thread.
void drop_stale_player(DesktopState& state);

}  // namespace commands
