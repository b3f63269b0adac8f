#pragma once

// The page command table: every command the page may call, how the dispatcher runs it, and its
// body. The dispatcher and the page's permission capability both come from this one table.

#include <asio/awaitable.hpp>
#include <span>
#include <string_view>

#include "base/result.h"
#include "framework/invoke.h"
#include "json/json.h"

namespace commands {

// Inline: on the calling thread (the IPC hand-off), answered before the dispatcher returns.
// Task: a detached task on the async runtime, which reads the arguments, runs and answers.
enum class Runs { Inline, Task };

// A command's body reads its arguments from the call (the framework's ArgReader texts) and gives
// the answer: a JSON value (`null` for none) or one error text.
using InlineBody = base::Result<json::Value> (*)(const framework::InvokeMessage& call);
using TaskBody = asio::awaitable<base::Result<json::Value>> (*)(framework::InvokeMessage call);

struct Command {
    std::string_view name;
    Runs runs;
    // The body for `runs`; the other one is null.
    InlineBody inline_body = nullptr;
    TaskBody task_body = nullptr;
};

// The 36 commands, in the order the permission capability lists them.
std::span<const Command> command_table();

// The row named exactly `name` (bytes and case; no trimming, prefixes or aliases); null if none.
const Command* find_command(std::string_view name);

}  // namespace commands
