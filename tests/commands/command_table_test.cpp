/*
 * Checks the command table as data and then the dispatcher that uses it. The table tests cover
 * lookup by exact name and the split between commands that run inline and those that run as tasks.
 * The dispatch tests make calls that come from no window: an unknown name must be left for the
 * caller to answer, and an inline command must have answered exactly once by the time the
 * dispatcher returns. A local helper checks that and hands back the single answer, which is
 * compared in kind and in value.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "commands/desktop_info.h"
#include "commands/table.h"
#include "support/dispatch.h"

namespace {

using json::Value;

TEST(CommandTable, NamesMatchExactly) {
    // Asserted rather than expected, because the next line dereferences the pointer.
    ASSERT_NE(commands::find_command("window_close"), nullptr);
    EXPECT_EQ(commands::find_command("window_close")->name, "window_close");
    // Case, surrounding spaces, a changed separator, a missing or extra character and the empty
    // name must all fail, so the lookup neither normalises a name nor matches a prefix.
    for (std::string_view near_miss :
         {"Window_close", "WINDOW_CLOSE", "window_close ", " window_close", "windowclose",
          "window-close", "window_clos", "window_close_", ""}) {
        EXPECT_EQ(commands::find_command(near_miss), nullptr) << '"' << near_miss << '"';
    }
}

TEST(CommandTable, WindowSessionAndShellCommandsRunInlineTheRestAsTasks) {
    // The table is held against this list in both directions: an inline command missing here
    // fails, and so does a listed one that runs as a task. Whoever adds an inline command adds its
    // name here.
    const std::set<std::string_view> inline_commands = {
        "window_set_fullscreen",
        "window_is_fullscreen",
        "window_minimize",
        "window_toggle_maximize",
        "window_is_maximized",
        "window_close",
        "window_start_drag",
        "window_open_external",
        "session_set_active_stop",
        "session_clear_active_stop",
        "session_set_active_release",
        "session_clear_active_release",
        "debug_report",
        "desktop_info",
    };
    std::size_t tasks = 0;
    for (const auto& command : commands::command_table()) {
        bool runs_inline = command.runs == commands::Runs::Inline;
        EXPECT_EQ(runs_inline, inline_commands.contains(command.name)) << command.name;
        // Only the body that matches the way a command runs has to be set; a null one would leave
        // the dispatcher nothing to call.
        EXPECT_TRUE(runs_inline ? command.inline_body != nullptr : command.task_body != nullptr)
            << command.name;
        if (!runs_inline) ++tasks;
    }
    // The inline commands are checked by name, the tasks only by number, so adding or removing a
    // task command means changing this count.
    EXPECT_EQ(tasks, 22u);
}

TEST(Dispatch, UnknownNamesAreLeftUnanswered) {
    for (std::string name : {"window_close ", "window-close", "no_such_command"}) {
        auto call = support::dispatch(name, json::Value::object());
        EXPECT_FALSE(call.handled) << name;
        EXPECT_FALSE(call.invoke.resolver.answered()) << name;
        // The call must leave the resolver usable, and the answer given by hand must be the only
        // one recorded.
        call.invoke.resolver.resolve(nullptr);  // as the framework answers an unhandled call
        EXPECT_EQ(call.answers().size(), 1u) << name;
    }
}

// An inline call from no window, as the dispatcher answers it before returning.
std::optional<framework::InvokeResponse> dispatch(const std::string& command,
                                                  framework::InvokeBody payload) {
    auto call = support::dispatch(command, std::move(payload));
    EXPECT_TRUE(call.handled) << command;
    EXPECT_TRUE(call.invoke.resolver.answered()) << command;
    auto answers = call.answers();
    // Not an ASSERT, since those cannot be used in a function that returns a value. An empty list
    // becomes nullopt instead, and the caller's own assertion stops there.
    EXPECT_EQ(answers.size(), 1u) << command;
    if (answers.empty()) return std::nullopt;
    return answers.front();
}

// Inline commands whose reading fails before they touch the window or the state, and the ones that
// take neither.
TEST(Dispatch, InlineCommandsAnswerBeforeReturning) {
    // With ok set, value is the command's result; otherwise it is the full error text as a JSON
    // string.
    struct Case {
        std::string command;
        framework::InvokeBody payload;
        bool ok;
        Value value;
    };
    const Case cases[] = {
        {"window_set_fullscreen", Value::object(), false,
         "invalid args `on` for command `window_set_fullscreen`: command window_set_fullscreen "
         "missing required key on"},
        {"window_set_fullscreen", Value{{"on", nullptr}}, false,
         "invalid args `on` for command `window_set_fullscreen`: invalid type: null, expected a "
         "boolean"},
        // A body that was not JSON has no keys at all.
        {"window_set_fullscreen", std::string("on=true"), false,
         "invalid args `on` for command `window_set_fullscreen`: command window_set_fullscreen "
         "missing required key on"},
        {"window_start_drag", Value::object(), false, "no pointer press to drag from"},
        {"window_open_external", Value{{"url", 7}}, false,
         "invalid args `url` for command `window_open_external`: invalid type: integer `7`, "
         "expected a string"},
        {"window_open_external", Value{{"url", "HTTP://example.com/"}}, false,
         "only http(s) URLs can be opened externally"},
        {"window_open_external", Value{{"url", "file:///etc/passwd"}}, false,
         "only http(s) URLs can be opened externally"},
        {"debug_report", Value{{"message", "not traced"}}, true, nullptr},
        {"debug_report", Value{{"message", 1}}, false,
         "invalid args `message` for command `debug_report`: invalid type: integer `1`, expected "
         "a string"},
        {"desktop_info", Value{{"ignored", true}}, true,
         commands::DesktopInfo::current().to_json()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto answer = dispatch(c.command, c.payload);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->kind, c.ok ? framework::InvokeResponse::Kind::Json
                                     : framework::InvokeResponse::Kind::Error);
        // The text is compared whole, so the wording of the argument errors is fixed here along
        // with the decision.
        EXPECT_EQ(answer->value, c.value);
    }
}

}  // namespace
