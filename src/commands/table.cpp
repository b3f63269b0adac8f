/*
 * Joins the rows of nine command families into one constant array at compile time and finds rows
 * in it by name. The static assertions stop the build when the joined table breaks its rules.
 */
#include "commands/table.h"

#include <algorithm>
#include <array>

#include "auth/auth.h"
#include "commands/desktop_info.h"
#include "commands/player.h"
#include "commands/session.h"
#include "commands/updates.h"
#include "commands/window.h"
#include "crash/commands/commands.h"
#include "discovery/commands.h"
#include "trailer/trailer.h"

namespace commands {
namespace {

template <std::size_t... N>
constexpr std::array<Command, (N + ...)> join(const std::array<Command, N>&... families) {
    // Each copy starts where the one before ended, so the families keep their argument order.
    std::array<Command, (N + ...)> out{};
    auto at = out.begin();
    ((at = std::copy(families.begin(), families.end(), at)), ...);
    return out;
}

constexpr auto TABLE =
    join(WINDOW_ROWS, SESSION_ROWS, DESKTOP_ROWS, trailer::COMMAND_ROWS, PLAYER_ROWS,
         auth::COMMAND_ROWS, UPDATES_ROWS, discovery::COMMAND_ROWS, crash::COMMAND_ROWS);

// Compares each pair once; `find_command` would never reach the second of two equal names.
constexpr bool names_unique() {
    for (std::size_t i = 0; i < TABLE.size(); ++i) {
        for (std::size_t j = i + 1; j < TABLE.size(); ++j) {
            if (TABLE[i].name == TABLE[j].name) return false;
        }
    }
    return true;
}

constexpr bool bodies_match_modes() {
    return std::all_of(TABLE.begin(), TABLE.end(), [](const Command& c) {
        return c.runs == Runs::Inline ? c.task_body == nullptr : c.inline_body == nullptr;
    });
}

// Adding or removing a command means changing this count, and the next one if it runs inline. Now
// 14 run inline and 22 as tasks.
static_assert(TABLE.size() == 36);
static_assert(std::count_if(TABLE.begin(), TABLE.end(),
                            [](const Command& c) { return c.runs == Runs::Inline; }) == 14);
static_assert(names_unique());
static_assert(bodies_match_modes());

}  // namespace

std::span<const Command> command_table() {
    return TABLE;
}

// The pointer leads into the constant table, so it stays valid.
const Command* find_command(std::string_view name) {
    auto found =
        std::find_if(TABLE.begin(), TABLE.end(), [&](const Command& c) { return c.name == name; });
    return found == TABLE.end() ? nullptr : &*found;
}

}  // namespace commands
