#include "commands/commands.h"

#include <utility>

#include "commands/table.h"
#include "framework/app.h"

namespace commands {
namespace {

asio::awaitable<void> run_task(TaskBody body, framework::Invoke invoke) {
    auto result = co_await body(std::move(invoke.message));
    invoke.resolver.respond(std::move(result));
}

}  // namespace

bool dispatch_command(framework::Invoke& invoke) {
    const Command* command = find_command(invoke.message.command);
    if (!command) return false;
    switch (command->runs) {
        case Runs::Inline:
            if (!command->inline_body) return false;
            invoke.resolver.respond(command->inline_body(invoke.message));
            return true;
        case Runs::Task: {
            if (!command->task_body) return false;
            framework::AppHandle app = invoke.message.app();
            app.spawn(run_task(command->task_body, std::move(invoke)));
            return true;
        }
    }
    return false;
}

// Players arrive with the playback subsystem; there is none to destroy yet.
void destroy_player(DesktopState&, std::optional<std::uint32_t>) {}

}  // namespace commands
