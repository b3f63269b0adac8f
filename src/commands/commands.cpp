#include "commands/commands.h"

namespace commands {

// The command table arrives with the page commands; until then the framework answers every call
// as an unknown command.
bool dispatch_command(framework::Invoke&) {
    return false;
}

// Players arrive with the playback subsystem; there is none to destroy yet.
void destroy_player(DesktopState&, std::optional<std::uint32_t>) {}

}  // namespace commands
