// mirn-desktop-cef-helper run by hand, as the engine would run it for a sub-process: quiet, with
// its exit status for what the engine's dispatcher returns (its switch policy is the app object's,
// tested in bootstrap_test).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/child.h"

namespace {

using namespace std::chrono_literals;

struct HelperRun {
    int status = -1;
    std::vector<std::string> err;
    std::string out;
};

HelperRun run_helper(std::vector<std::string> args, std::vector<support::EnvVar> env) {
    HelperRun run;
    auto scratch = support::ScratchDir::create();
    EXPECT_TRUE(scratch) << scratch.error();
    if (!scratch) return run;
    auto child =
        support::Child::spawn({MIRN_HELPER, std::move(args), std::move(env)}, scratch->path());
    EXPECT_TRUE(child) << child.error();
    if (!child) return run;
    auto status = child->wait(20s);
    EXPECT_TRUE(status) << status.error() << "\n" << child->err();
    if (status) run.status = *status;
    run.err = child->err_lines();
    run.out = child->out();
    return run;
}

// Exit status: the dispatcher's result when positive, else 0. Without --type the engine treats
// the process as a browser process: -1 and no callbacks. Nothing is printed either way.
TEST(Helper, ExitStatusFollowsTheDispatcher) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> result;
        int status;
    };
    const Case cases[] = {
        {{"--type=renderer"}, "-1", 0},
        {{"--type=renderer"}, "0", 0},
        {{"--type=renderer", "--url=http://media.example:8096/"}, std::nullopt, 0},
        {{"--type=utility"}, "3", 3},
        {{"--url=http://media.example/"}, "3", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.result.value_or("<unset>"));
        std::vector<support::EnvVar> env;
        if (c.result) env.push_back({"MIRN_ENGINE_TEST_EXECUTE_RESULT", *c.result});
        HelperRun run = run_helper(c.args, env);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, std::vector<std::string>{});
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
