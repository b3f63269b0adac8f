// mirn-desktop-cef-helper run by hand, as the engine would run it for a sub-process: its switch
// policy lines and its exit status for what the engine's dispatcher returns.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/child.h"

namespace {

using namespace std::chrono_literals;

constexpr char kFeatures[] =
    "ImmersiveReadAnything,ReadAnything,ReadAnythingReadAloud,ReadAloud,"
    "ReadAnythingImagesViaAlgorithm,ReadAnythingDocsIntegration,PushMessaging,BackgroundSync,"
    "SafeBrowsing,Translate,OptimizationHints,MediaRouter,DialMediaRouteProvider,"
    "AutofillServerCommunication,SpellCheck,SpellCheckService,PasswordManager";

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

// The Local Network Access rule is the browser process's: a sub-process never gets it, whatever
// server URL the command line or the environment names.
TEST(Helper, RendererLinesWithoutTheLocalNetworkRule) {
    const std::vector<std::string> policy = {
        std::string("mirn: cef renderer disable-features=") + kFeatures,
        "mirn: cef renderer disable-blink-features=SoftNavigationHeuristics",
    };
    struct Case {
        std::vector<std::string> args;
        std::vector<support::EnvVar> env;
    };
    const Case cases[] = {
        {{"--type=renderer"}, {}},
        {{"--type=renderer"}, {{"MIRN_DESKTOP_SERVER_URL", "http://media.example:8096/"}}},
        {{"--type=renderer", "--url=http://media.example:8096/"}, {}},
        {{"--type=renderer", "--url", "http://media.example:8096/"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        HelperRun run = run_helper(c.args, c.env);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, policy);
        EXPECT_EQ(run.out, "");
    }
}

TEST(Helper, MergesIntoTheFeaturesItWasGiven) {
    HelperRun run = run_helper({"--type=gpu-process", "--disable-features=Translate,,FooBar,",
                                "--disable-blink-features=Bar"},
                               {});
    EXPECT_EQ(run.status, 0);
    std::string rest = kFeatures;
    rest.erase(rest.find("Translate,"), std::string("Translate,").size());
    EXPECT_EQ(run.err, (std::vector<std::string>{
                           "mirn: cef gpu-process disable-features=Translate,FooBar," + rest,
                           "mirn: cef gpu-process disable-blink-features=Bar,"
                           "SoftNavigationHeuristics",
                       }));
}

// Exit status: the dispatcher's result when positive, else 0. Without --type the engine treats
// the process as a browser process: -1 and no callbacks.
TEST(Helper, ExitStatusFollowsTheDispatcher) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> result;
        int status;
        std::size_t lines;
    };
    const Case cases[] = {
        {{"--type=renderer"}, "-1", 0, 2},
        {{"--type=renderer"}, "0", 0, 2},
        {{"--type=renderer"}, std::nullopt, 0, 2},
        {{"--type=utility"}, "3", 3, 2},
        {{"--url=http://media.example/"}, "3", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.result.value_or("<unset>"));
        std::vector<support::EnvVar> env;
        if (c.result) env.push_back({"MIRN_ENGINE_TEST_EXECUTE_RESULT", *c.result});
        HelperRun run = run_helper(c.args, env);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err.size(), c.lines);
    }
}

}  // namespace
