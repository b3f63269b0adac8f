#include "lib/app_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/table.h"

namespace {

// The capability is derived from the command table, so a command added there is callable and
// nothing else is.
TEST(AppConfig, CapabilityGrantsExactlyTheCommandTable) {
    auto config = shell::app_config();
    ASSERT_EQ(config.capabilities.size(), 1u);
    std::vector<std::string> expected = {"core:default"};
    for (const auto& command : commands::command_table()) {
        expected.push_back(framework::allow_permission(command.name));
    }
    EXPECT_EQ(config.capabilities[0].permissions, expected);
    EXPECT_EQ(expected.size(), 37u);
}

}  // namespace
