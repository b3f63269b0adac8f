#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "commands/commands.h"
#include "commands/table.h"
#include "framework/testing.h"

namespace {

TEST(CommandTable, NamesMatchExactly) {
    ASSERT_NE(commands::find_command("window_close"), nullptr);
    EXPECT_EQ(commands::find_command("window_close")->name, "window_close");
    for (std::string_view near_miss :
         {"Window_close", "WINDOW_CLOSE", "window_close ", " window_close", "windowclose",
          "window-close", "window_clos", "window_close_", ""}) {
        EXPECT_EQ(commands::find_command(near_miss), nullptr) << '"' << near_miss << '"';
    }
}

TEST(CommandTable, WindowSessionAndShellCommandsRunInlineTheRestAsTasks) {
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
        if (!runs_inline) ++tasks;
    }
    EXPECT_EQ(tasks, 22u);
}

TEST(Dispatch, UnknownNamesAreLeftUnanswered) {
    for (std::string name : {"window_close ", "window-close", "no_such_command"}) {
        int answers = 0;
        framework::Invoke invoke{
            framework::testing::message(name, json::Value::object()),
            framework::Responder([&](framework::InvokeResponse) { ++answers; })};
        EXPECT_FALSE(commands::dispatch_command(invoke)) << name;
        EXPECT_FALSE(invoke.resolver.answered()) << name;
        invoke.resolver.resolve(nullptr);  // as the framework answers an unhandled call
        EXPECT_EQ(answers, 1);
    }
}

}  // namespace
