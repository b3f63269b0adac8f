#pragma once

// A row of the page command table and what every family's rows are built with. Each family of
// commands (window, session, desktop information, trailer, player, sign-in, updates, discovery,
// crash records) exports its rows as an array of `inline_row` and `task_row`, next to the bodies
// they name; commands/table.cpp joins them.
//
// A body reads its arguments from the call (the framework's ArgReader texts) in the order its
// command takes them, stops at the first it cannot read, runs the command and gives the answer: a
// JSON value (`null` for none) or one error text.

#include <asio/awaitable.hpp>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "framework/invoke.h"
#include "json/json.h"

namespace commands {

// Inline: on the calling thread (the IPC hand-off), answered before the dispatcher returns.
// Task: a detached task on the async runtime, which reads the arguments, runs and answers.
enum class Runs { Inline, Task };

using Answer = base::Result<json::Value>;
using InlineBody = Answer (*)(const framework::InvokeMessage& call);
// Takes the call by value: the task runs after the dispatcher has returned.
using TaskBody = asio::awaitable<Answer> (*)(framework::InvokeMessage call);

struct Command {
    std::string_view name;
    Runs runs = Runs::Inline;
    // The body for `runs`; the other one is null.
    InlineBody inline_body = nullptr;
    TaskBody task_body = nullptr;
};

constexpr Command inline_row(std::string_view name, InlineBody body) {
    return Command{name, Runs::Inline, body, nullptr};
}
constexpr Command task_row(std::string_view name, TaskBody body) {
    return Command{name, Runs::Task, nullptr, body};
}

// `null` for a success, else the error.
inline Answer null_of(base::Result<void> done) {
    if (!done) return std::move(done).take_error();
    return json::Value(nullptr);
}

// The value as JSON, else the error.
template <class T>
Answer value_of(base::Result<T> done) {
    if (!done) return std::move(done).take_error();
    return json::Value(std::move(done).value());
}

// The call's arguments.
inline framework::ArgReader args_of(const framework::InvokeMessage& call) {
    return framework::ArgReader(call.command, call.payload);
}

}  // namespace commands
