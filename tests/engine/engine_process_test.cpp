// The engine layer across real processes: the test controls, sub-process dispatch, the
// single-instance hand-off between two launches (lock, socket, relaunch callback, exit code 24)
// and the lock at death.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs engine_probe as real processes and judges them by output lines, error text and exit status.
// The fixture gives each test a cache directory which several launches share; that sharing is what
// makes a later launch meet the earlier one. start_holder returns only when the first instance has
// reported its context, so a second launch finds it ready, and finish() waits for a probe's end
// before its lines are read. This deadline bounds each wait.
constexpr auto kDeadline = 20s;

// Matches whole lines, for the probe's own output. Error output carries other text around the
// message and is searched with contains.
bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One probe process, with a scratch directory of its own for its home and output.
struct Probe {
    // Declared before `child`, so it is destroyed after it: the process handle goes first, then
    // the directory it writes to.
    support::ScratchDir scratch;
    std::optional<support::Child> child;

    // Reports with EXPECT because ASSERT cannot be used in a function that returns a value. When
    // the spawn fails, `child` stays empty.
    static Probe start(std::vector<std::string> args, std::vector<support::EnvVar> env = {}) {
        auto scratch = support::ScratchDir::create();
        EXPECT_TRUE(scratch) << scratch.error();
        Probe probe{std::move(scratch).value(), std::nullopt};
        auto child = support::Child::spawn({ENGINE_PROBE, std::move(args), std::move(env)},
                                           probe.scratch.path());
        EXPECT_TRUE(child) << child.error();
        if (child) probe.child.emplace(std::move(child).value());
        return probe;
    }

    // Waits for the probe to end with status 0 and returns its output lines.
    std::vector<std::string> finish() {
        // Gives a status only for a probe that exited by itself; a timeout or death by a signal is
        // an error. The child object stays, so tests can still read its error output afterwards.
        auto status = child->wait(kDeadline);
        EXPECT_TRUE(status) << status.error() << "\n" << child->err();
        if (status) {
            EXPECT_EQ(*status, 0) << child->err();
        }
        return child->out_lines();
    }
};

class EngineProcess : public testing::Test {
  protected:
    void SetUp() override {
        auto dir = support::ScratchDir::create();
        ASSERT_TRUE(dir) << dir.error();
        shared_.emplace(std::move(dir).value());
        cache_ = (shared_->path() / "cache" / "cef").string();
        std::error_code ec;
        fs::create_directories(cache_, ec);
        ASSERT_FALSE(ec) << ec.message();
    }

    // A running instance on `cache_` that has reported its context.
    Probe start_holder(const std::string& cache) {
        Probe probe = Probe::start({"init", "--cache=" + cache, "--hold"});
        EXPECT_TRUE(
            probe.child->wait_for_out_line("context initialized thread=mirn-engine-ui", kDeadline))
            << probe.child->out() << probe.child->err();
        return probe;
    }

    // Optional because the directory is made in SetUp, where a failure can still be asserted.
    std::optional<support::ScratchDir> shared_;
    std::string cache_;
};

TEST_F(EngineProcess, TheApiHashComesFirst) {
    Probe init = Probe::start({"init", "--no-hash", "--cache=" + cache_});
    auto lines = init.finish();
    EXPECT_TRUE(has_line(lines, "init failed 1"));
    EXPECT_TRUE(contains(init.child->err(), "must come before cef_initialize"));
    // The refusal comes before the engine calls back into the app, so not even the command line
    // callback has run.
    EXPECT_FALSE(has_line(lines, "command line type=browser thread=main"));

    Probe execute = Probe::start({"execute", "--no-hash", "--type=renderer"});
    lines = execute.finish();
    EXPECT_TRUE(has_line(lines, "result 1"));
    EXPECT_TRUE(contains(execute.child->err(), "must come before cef_execute_process"));
    EXPECT_FALSE(has_line(lines, "schemes 2"));
}

TEST_F(EngineProcess, ForcedInitializeFailures) {
    // 24 is also the code of a real hand-off, but here no other instance runs on the cache, so it
    // can only come from the variable.
    for (std::string code : {"7", "24"}) {
        Probe probe =
            Probe::start({"init", "--cache=" + cache_}, {{"MIRN_ENGINE_TEST_INIT_FAIL", code}});
        auto lines = probe.finish();
        EXPECT_TRUE(has_line(lines, "init failed " + code)) << code;
        EXPECT_FALSE(has_line(lines, "initialized")) << code;
    }
}

TEST_F(EngineProcess, ExecuteProcessDispatchAndForcedResults) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> forced;
        std::string result;
        bool callbacks;
    };
    // The forced result applies to sub-processes only: the last case has no --type, so it returns
    // -1 without callbacks despite the "3". "three" is not a number and is ignored with a message,
    // leaving the normal 0.
    const Case cases[] = {
        {{"execute", "--type=renderer", "--url=http://x/"}, std::nullopt, "result 0", true},
        {{"execute", "--type=renderer"}, "3", "result 3", true},
        {{"execute", "--type=utility"}, "-1", "result -1", true},
        {{"execute", "--type=renderer"}, "three", "result 0", true},
        {{"execute", "--url=http://x/"}, "3", "result -1", false},
    };
    for (const auto& c : cases) {
        std::vector<support::EnvVar> env;
        if (c.forced) env.push_back({"MIRN_ENGINE_TEST_EXECUTE_RESULT", *c.forced});
        Probe probe = Probe::start(c.args, env);
        auto lines = probe.finish();
        std::string what = c.args[1] + " forced " + c.forced.value_or("none");
        EXPECT_TRUE(has_line(lines, c.result)) << what;
        std::string type = c.args[1].substr(std::string("--type=").size());
        // Compares with the expected flag, so the line must be there in the first four cases and
        // absent in the last.
        EXPECT_EQ(has_line(lines, "command line type=" + type + " thread=main"), c.callbacks)
            << what;
        EXPECT_EQ(has_line(lines, "schemes 2"), c.callbacks) << what;
        EXPECT_EQ(contains(probe.child->err(), "ignoring MIRN_ENGINE_TEST_EXECUTE_RESULT"),
                  c.forced == "three")
            << what;
    }
}

TEST_F(EngineProcess, SecondLaunchIsHandedToTheRunningInstance) {
    Probe first = start_holder(cache_);
    fs::path elsewhere = shared_->path() / "elsewhere";
    fs::create_directories(elsewhere);

    // The second launch runs in a directory of its own; otherwise the reported cwd could just as
    // well be the first instance's.
    Probe second = Probe::start({"init", "--cache=" + cache_, "--chdir=" + elsewhere.string(),
                                 "--url=http://127.0.0.1:8096/", "--flag"});
    auto lines = second.finish();
    EXPECT_TRUE(has_line(lines, "init failed 24")) << second.child->err();
    EXPECT_FALSE(has_line(lines, "context initialized thread=mirn-engine-ui"));

    std::string expected = "relaunch thread=mirn-engine-ui cwd=" + elsewhere.string() +
                           " url=http://127.0.0.1:8096/ flag=1";
    EXPECT_TRUE(first.child->wait_for_out_line(expected, kDeadline)) << first.child->out();
    // Taking over a launch must not end the running instance.
    EXPECT_TRUE(first.child->running());

    // The first stops cleanly and takes its socket along; then a launch starts on its own.
    ASSERT_EQ(kill(first.child->pid(), SIGTERM), 0);
    // finish() also demands status 0, so SIGTERM must have led to a regular exit.
    auto first_lines = first.finish();
    EXPECT_TRUE(has_line(first_lines, "shutdown"));
    EXPECT_FALSE(fs::exists(fs::path(cache_) / "mirn-engine.sock"));
    // No --hold: it starts, shuts down and exits, which it can do only if the lock is free again.
    Probe third = Probe::start({"init", "--cache=" + cache_});
    EXPECT_TRUE(has_line(third.finish(), "initialized")) << third.child->err();
}

TEST_F(EngineProcess, LockDiesWithItsHolder) {
    Probe first = start_holder(cache_);
    ASSERT_EQ(kill(first.child->pid(), SIGKILL), 0);
    EXPECT_FALSE(first.child->wait(kDeadline));                      // killed by a signal
    EXPECT_TRUE(fs::exists(fs::path(cache_) / "mirn-engine.sock"));  // left behind

    // The socket file alone must not pass for a running instance; the lock went with the killed
    // process.
    Probe next = Probe::start({"init", "--cache=" + cache_});
    auto lines = next.finish();
    EXPECT_TRUE(has_line(lines, "initialized")) << next.child->err();
    EXPECT_TRUE(has_line(lines, "shutdown"));
}

TEST_F(EngineProcess, HandOffThroughALongCachePath) {
    // A Unix socket address on Linux holds 108 bytes, so a path of 150 or more cannot go into it
    // as it is. Each round adds 29 characters.
    std::string deep = cache_;
    while (deep.size() < 150) deep += "/a-rather-long-directory-name";
    fs::create_directories(deep);
    Probe first = start_holder(deep);
    Probe second = Probe::start({"init", "--cache=" + deep, "--chdir=" + deep, "--flag"});
    EXPECT_TRUE(has_line(second.finish(), "init failed 24")) << second.child->err();
    EXPECT_TRUE(first.child->wait_for_out_line(
        "relaunch thread=mirn-engine-ui cwd=" + deep + " url=- flag=1", kDeadline))
        << first.child->out();
}

TEST_F(EngineProcess, MalformedHandOffIsDroppedAndTheInstanceGoesOn) {
    Probe first = start_holder(cache_);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = cache_ + "/mirn-engine.sock";
    // Strictly less, so that at least one zero of the cleared address remains behind the path as
    // its terminator.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string junk = "GET / HTTP/1.1\r\n\r\n";
    // With MSG_NOSIGNAL a peer that has already closed gives an error here instead of a SIGPIPE
    // that would end the test program.
    ASSERT_EQ(send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
    char answer = 0;
    EXPECT_EQ(recv(fd, &answer, 1, 0), 0);  // closed without an answer
    close(fd);

    // A proper launch after the junk still gets 24, so the instance went on listening.
    Probe second = Probe::start({"init", "--cache=" + cache_});
    EXPECT_TRUE(has_line(second.finish(), "init failed 24"));
    EXPECT_TRUE(contains(first.child->err(), "dropped a malformed hand-off"));
}

TEST_F(EngineProcess, StuckInstanceDoesNotHoldTheNextLaunch) {
    Probe first = start_holder(cache_);
    // A stopped process keeps its lock and its socket, and the kernel still queues connections for
    // it, but nothing answers. The second launch has to give up by itself.
    ASSERT_EQ(kill(first.child->pid(), SIGSTOP), 0);
    auto began = std::chrono::steady_clock::now();
    Probe second = Probe::start({"init", "--cache=" + cache_});
    auto lines = second.finish();
    // Resumed before the checks, so the first instance is running again whatever they find.
    kill(first.child->pid(), SIGCONT);
    // 21, not 24: the launch was not handed over, and it did not start on its own either.
    EXPECT_TRUE(has_line(lines, "init failed 21")) << second.child->err();
    EXPECT_TRUE(contains(second.child->err(), "did not take this launch"));
    // The message names the process that holds the cache, so it can be found and ended.
    EXPECT_TRUE(contains(second.child->err(), "(pid " + std::to_string(first.child->pid()) + ")"));
    EXPECT_LT(std::chrono::steady_clock::now() - began, kDeadline);
}

}  // namespace
