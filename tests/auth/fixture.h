#pragma once

// What the sign-in tests share: tasks run to their end on the runtime, a loopback cloud whose
// answers each test scripts (MIRN_DESKTOP_CLOUD_API points at it, with trailing slashes), an app
// with its own data directory and event pump, access tokens made here, and the fake xdg-open that
// main() puts first on PATH.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "auth/sign_in.h"
#include "base/result.h"
#include "events/events.h"
#include "framework/app.h"
#include "json/json.h"
#include "records.h"
#include "support/http_server.h"
#include "support/task.h"

namespace auth_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json::Value;
using support::Answer;

// Longest a test waits for anything.
inline constexpr auto kPatience = 30s;

using support::on_runtime;
using support::start;

// Polls `condition` every few milliseconds, up to kPatience (support/wait.h).
bool eventually(const std::function<bool()>& condition,
                std::source_location where = std::source_location::current());

// A poll wait that moves runtime::Clock on by its length at once (and notes it in `waits` when
// given): a poll loop of minutes runs in milliseconds, its deadline on the same clock.
auth::PollWait clock_wait(std::shared_ptr<std::vector<runtime::Clock::duration>> waits = {});

// "header.payload.signature" with `claims` as the payload.
std::string jwt(const Value& claims);

// A JSON answer.
Answer json_answer(int status, const Value& body);

// The loopback cloud: answers each path from its script (in order, the last one again and
// again), or 404.
class Cloud {
  public:
    Cloud();
    ~Cloud();
    void script(const std::string& path, std::vector<Answer> answers);
    void handle(const std::string& path, std::function<Answer(const support::RecordedRequest&)> fn);
    support::HttpServer& server() { return server_; }
    const support::HttpServer& server() const { return server_; }
    std::vector<support::RecordedRequest> requests(const std::string& path) const;

  private:
    support::HttpServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Answer>> scripts_;  // guarded by mutex_
    std::map<std::string, std::function<Answer(const support::RecordedRequest&)>> handlers_;
};

// An app whose data directory is its own (under XDG_DATA_HOME, which main() sets), with a
// DesktopState holding a pump that nothing drains but the test.
struct TestApp {
    framework::AppHandle app;
    std::shared_ptr<events::EventPump> pump;
    fs::path dir;        // the data directory
    fs::path auth_json;  // dir / "auth.json"
    fs::path ended_json;
    std::string identifier;
};
// A fresh, empty directory named after `name`.
TestApp make_app(const std::string& name);
// ... after the test that runs.
TestApp make_test_app();
// A new app on the same directory, as a later run of the program would be.
framework::AppHandle app_on(const TestApp& earlier);

// The shell events waiting in `pump` (all of them, whatever their last delivery).
std::vector<std::pair<std::string, Value>> drain_shell(events::EventPump& pump);

// A task's answer as the tests compare it: its JSON text, or "error: " and the error.
std::string outcome_of(const base::Result<Value>& answer);

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& text);
// The permission bits of `path`.
unsigned mode_of(const fs::path& path);

// Why a read-only bind mount cannot be made (main() moves the tests into a mount namespace of
// their own); none when it can.
extern std::optional<std::string> g_no_read_only_mounts;

// `dir` behind a read-only bind mount of itself for as long as this lives: no mode bit the program
// sets can undo it, and it stops root's writes too.
class ReadOnlyDir {
  public:
    explicit ReadOnlyDir(fs::path dir);
    ~ReadOnlyDir();
    ReadOnlyDir(const ReadOnlyDir&) = delete;
    ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;

    base::Result<void> made;

  private:
    fs::path dir_;
    bool mounted_ = false;
};

// The fake xdg-open: records each URL it gets, may wait for the test, then exits with the status
// the test chose.
namespace opener {
// A test's start: waits out the gap since the last start, forgets earlier starts, holds nothing
// and exits with 0.
void reset();
// Exit status of the next starts.
void set_status(int status);
// The next start waits until `release` (a FIFO it reads); `release` then lets it go.
void hold();
void release();
// The URLs it was started with since reset(), in order.
std::vector<std::string> opened();
// Waits until it has been started `count` times since reset().
bool wait_for_starts(std::size_t count);
// The program refuses a second start within commands::OPEN_GAP of the last one: a test that
// needs the opener to start again waits that gap out.
void wait_out_gap();
}  // namespace opener

}  // namespace auth_test
