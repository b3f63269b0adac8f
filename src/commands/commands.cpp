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
    if (command->runs == Runs::Inline) {
        invoke.resolver.respond(command->inline_body(invoke.message));
        return true;
    }
    // The arguments are read by the task: their errors arrive through its answer.
    framework::AppHandle app = invoke.message.app();
    app.spawn(run_task(command->task_body, std::move(invoke)));
    return true;
}

}  // namespace commands
