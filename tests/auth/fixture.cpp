/*
 * Gives the sign-in tests a scripted cloud server, headless apps with data directories of their
 * own, a read-only directory and control over a fake link opener. A Cloud points the cloud API
 * variable at its server for as long as it lives and answers each path from a handler or, failing
 * that, from a list of answers. Waits made by clock_wait() advance runtime::Clock instead of
 * sleeping. XDG_DATA_HOME and the fake opener must be set up by main() beforehand; the helpers
 * that need them throw otherwise.
 */
#include "fixture.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "auth/api.h"
#include "framework/testing/testing.h"
#include "opener/opener.h"
#include "state/desktop_state.h"
#include "support/fake_opener.h"
#include "support/wait.h"

namespace auth_test {

bool eventually(const std::function<bool()>& condition, std::source_location where) {
    return support::eventually(condition, kPatience, 2ms, where);
}

namespace {

// Parameters are taken by value because an awaitable starts only when awaited; the coroutine's
// frame then holds its own copies, and references could have died by that time.
asio::awaitable<void> advance(std::shared_ptr<std::vector<runtime::Clock::duration>> waits,
                              runtime::Clock::duration d) {
    // A null list means the caller does not want the waits recorded.
    if (waits) waits->push_back(d);
    runtime::Clock::advance(d);
    co_return;
}

}  // namespace

// The lambda is not a coroutine itself: its capture is copied into advance(), so the wait does not
// depend on the lambda staying alive.
auth::PollWait clock_wait(std::shared_ptr<std::vector<runtime::Clock::duration>> waits) {
    return [waits](runtime::Clock::duration d) { return advance(waits, d); };
}

// The third part is filler text, not a signature, so the token serves only code that reads the
// claims without verifying them.
std::string jwt(const Value& claims) {
    return base64url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64url(claims.dump()) + "." +
           base64url("not checked");
}

Answer json_answer(int status, const Value& body) {
    return Answer{.status = status, .content_type = "application/json", .body = body.dump()};
}

Cloud::Cloud() {
    // Trailing slashes on purpose: every request must still go to one "/" and the path.
    setenv(auth::CLOUD_API_VARIABLE, (server_.origin() + "///").c_str(), 1);
    // The callback captures this, so the Cloud has to stay at its address while the server runs.
    server_.fallback([this](const support::RecordedRequest& request) {
        std::function<Answer(const support::RecordedRequest&)> handler;
        {
            // Held only for the lookup. The handler is copied out and called after the lock is
            // released, so it may call script() or handle() itself.
            std::lock_guard lock(mutex_);
            auto path = request.path();
            // A handler takes precedence over a script for the same path.
            if (auto h = handlers_.find(path); h != handlers_.end()) {
                handler = h->second;
            } else if (auto s = scripts_.find(path); s != scripts_.end() && !s->second.empty()) {
                Answer next = s->second.front();
                // The last answer is never removed, so it repeats: {slow, granted} answers slow
                // once and then granted for every later request.
                if (s->second.size() > 1) s->second.erase(s->second.begin());
                return next;
            } else {
                return Answer{.status = 404, .body = "no script for " + path};
            }
        }
        return handler(request);
    });
}

// Clears the variable instead of restoring an earlier value, so two Clouds must not be alive at
// the same time.
Cloud::~Cloud() {
    unsetenv(auth::CLOUD_API_VARIABLE);
}

void Cloud::script(const std::string& path, std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    scripts_[path] = std::move(answers);
}

void Cloud::handle(const std::string& path,
                   std::function<Answer(const support::RecordedRequest&)> fn) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(fn);
}

std::vector<support::RecordedRequest> Cloud::requests(const std::string& path) const {
    std::vector<support::RecordedRequest> out;
    for (auto& r : server_.requests()) {
        if (r.path() == path) out.push_back(std::move(r));
    }
    return out;
}

namespace {

framework::AppHandle app_named(const std::string& identifier,
                               std::shared_ptr<events::EventPump> pump) {
    framework::Config config;
    config.product_name = "mirn-desktop";
    config.identifier = identifier;
    auto app = framework::testing::headless_app(framework::Context(config, framework::Assets()));
    app.manage(std::make_shared<DesktopState>(std::move(pump), nullptr, nullptr));
    return app;
}

}  // namespace

// Starts from an empty directory: whatever an earlier app of this name left is deleted. The
// process id keeps test programs running in parallel apart.
TestApp make_app(const std::string& name) {
    const char* data = std::getenv("XDG_DATA_HOME");
    // An empty value is refused too, as the path deleted below would then be relative to the
    // working directory.
    if (!data || !*data) throw std::runtime_error("main() did not set XDG_DATA_HOME");
    const std::string identifier = "auth-test-" + std::to_string(getpid()) + "/" + name;
    auto pump = std::make_shared<events::EventPump>();
    fs::path dir = fs::path(data) / identifier;
    std::error_code ec;
    fs::remove_all(dir, ec);
    return TestApp{app_named(identifier, pump), pump,      dir, dir / "auth.json",
                   dir / "auth-ended.json",     identifier};
}

// Works only inside a running test. The suite is not part of the name, so equally named tests of
// two suites use the same directory, one after the other.
TestApp make_test_app() {
    return make_app(::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// Stands for a restart of the program: same identifier and files, nothing deleted, but a new pump
// and state.
framework::AppHandle app_on(const TestApp& earlier) {
    return app_named(earlier.identifier, std::make_shared<events::EventPump>());
}

std::vector<std::pair<std::string, Value>> drain_shell(events::EventPump& pump) {
    // Far enough ahead that no name is held back by its delivery interval.
    static std::atomic<int> hours{0};
    // Each call looks an hour further ahead than the one before, so drains in quick succession are
    // not held back either.
    return pump.drain_shell(std::chrono::steady_clock::now() + std::chrono::hours(++hours));
}

// JSON text cannot begin with a bare "error:", so the two outcomes cannot be confused.
std::string outcome_of(const base::Result<Value>& answer) {
    return answer ? answer.value().dump() : "error: " + answer.error();
}

// A missing file reads as "", the same as an empty one.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is in the file when
    // the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. 0 also means that
// stat failed.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// A mount stops root from writing as well, which permission bits do not. Failure is reported in
// `made`, not thrown, so callers have to check it.
ReadOnlyDir::ReadOnlyDir(fs::path dir) : dir_(std::move(dir)) {
    if (g_no_read_only_mounts) {
        made = base::err(*g_no_read_only_mounts);
        return;
    }
    if (::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        made = base::err(std::string("bind mount: ") + std::strerror(errno));
        return;
    }
    // Set before the remount, so the destructor also undoes a bind whose remount failed.
    mounted_ = true;
    // A bind mount takes its own flags only when mounted again.
    if (::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        made = base::err(std::string("read-only remount: ") + std::strerror(errno));
}

ReadOnlyDir::~ReadOnlyDir() {
    // Detaching works even while files below the directory are still open.
    if (mounted_) (void)::umount2(dir_.c_str(), MNT_DETACH);
}

namespace opener {
namespace {

const support::FakeOpener& fake() {
    // Set up once per process, on first use; if that throws, the next call tries again.
    static const support::FakeOpener opener = [] {
        auto found = support::FakeOpener::of_this_process();
        if (!found)
            throw std::runtime_error("main() did not set up the fake opener: " + found.error());
        return *found;
    }();
    return opener;
}

}  // namespace

void reset() {
    // The record of starts is removed once the gap since the last one has passed: its time
    // then says nothing more.
    wait_out_gap();
    fake().forget();
}

void set_status(int status) {
    fake().set_status(status);
}

void hold() {
    if (auto held = fake().hold(); !held) throw std::runtime_error(held.error());
}

void release() {
    // Blocks until the held opener opens the other end, then lets it go.
    if (auto released = fake().release(); !released) throw std::runtime_error(released.error());
}

std::vector<std::string> opened() {
    return fake().opened();
}

// Waits for at least this many starts; it does not show that no more will follow.
bool wait_for_starts(std::size_t count) {
    return eventually([&] { return opened().size() >= count; });
}

// The log's modification time marks the last start, which is why the system clock is used here. 50
// ms are added to the gap so that the next start does not fall right on its edge.
void wait_out_gap() {
    struct stat info {};
    if (::stat(fake().log().c_str(), &info) != 0) return;  // never started
    auto last = std::chrono::system_clock::time_point(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec));
    auto free_at = last + commands::OPEN_GAP + 50ms;
    while (std::chrono::system_clock::now() < free_at) std::this_thread::sleep_for(10ms);
}

}  // namespace opener

}  // namespace auth_test
