// The bridge script as the shell fills it in; what it does in a page is bridge_test's.
#include <gtest/gtest.h>

#include <string>

#include "commands/desktop_info.h"
#include "framework/names.h"
#include "lib/bridge.h"

namespace {

TEST(BridgeScript, CarriesTheDesktopIdentityAndTheFrameworkNamesWithNoPlaceholderLeft) {
    auto script = shell::bridge_script();
    // Fatal, because the searches below dereference the script.
    ASSERT_TRUE(script) << script.error();
    auto info = json::to_compact(commands::DesktopInfo::current().to_json());
    ASSERT_TRUE(info);
    // The identity must appear in exactly the compact form that to_compact produces; the same
    // fields with other spacing would not be found.
    EXPECT_NE(script->find(*info), std::string::npos);
    // The quotes are part of the search, so the name has to stand as a complete string literal,
    // not inside a longer one.
    EXPECT_NE(script->find(std::string("\"") + framework::INTERNALS_GLOBAL + "\""),
              std::string::npos);
    EXPECT_NE(script->find(std::string("\"") + framework::DRAG_REGION_ATTRIBUTE + "\""),
              std::string::npos);
    for (const char* placeholder :
         {"__MIRN_DESKTOP_INFO__", "__MIRN_DESKTOP_SHELL_DRAG__", "__MIRN_FRAMEWORK_INTERNALS__",
          "__MIRN_FRAMEWORK_DRAG_REGION__"}) {
        EXPECT_EQ(script->find(placeholder), std::string::npos) << placeholder;
    }
    EXPECT_NE(script->find("\"use strict\""), std::string::npos);
}

}  // namespace
