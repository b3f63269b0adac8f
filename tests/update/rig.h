#pragma once

// What the update tests share: minisign keys and signatures made by the real minisign, tarballs
// made by the real tar, an update host (the loopback HTTPS server) serving a manifest and
// packages, a virtual clock, a capture of standard error, and a headless app with the update
// manager under test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "framework/app.h"
#include "json/json.h"
#include "runtime/runtime.h"
#include "support/child.h"
#include "support/http_server.h"
#include "support/task.h"
#include "update/clock.h"

struct DesktopState;

namespace update_test {

using namespace std::chrono_literals;

// The version every test app runs, and the next one.
inline constexpr char kRunning[] = "0.1.19";
inline constexpr char kNext[] = "0.1.20";

// "linux-" and `uname -m`, "-appimage" after it for an AppImage.
std::string platform(bool appimage = false);
// "mirn-desktop <version> <platform>".
std::string comment_for(const std::string& version, const std::string& platform_key);

std::string base64(std::string_view bytes);
std::string base64_decode(std::string_view text);

// Runs `program` with `args` to its end; its standard error when it fails.
base::Result<void> run(const std::string& program, std::vector<std::string> args,
                       const std::filesystem::path& scratch);

// A minisign key pair of its own, made with `minisign -G -W`.
class Signer {
  public:
    static base::Result<std::shared_ptr<Signer>> make();
    // The Base64 of the whole public-key file, as the build setting holds it.
    const std::string& pubkey() const { return pubkey_; }
    // The Base64 of the whole signature file `minisign -S` writes for `bytes` (legacy: `-l`).
    base::Result<std::string> sign(std::string_view bytes, const std::string& trusted_comment,
                                   bool legacy = false) const;

  private:
    std::optional<support::ScratchDir> dir_;
    std::string pubkey_;
};

// A test suite with two key pairs of its own: `signer_`, the one its apps trust, and
// `other_signer_`.
class WithKeys : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        for (auto* signer : {&signer_, &other_signer_}) {
            auto made = Signer::make();
            ASSERT_TRUE(made) << made.error();
            *signer = *made;
        }
    }
    static inline std::shared_ptr<Signer> signer_, other_signer_;
};

// A gzip-compressed tar of `files` (path → content; paths ending in "/" are directories), made
// by tar from a tree written to a scratch directory; files under "bin/" are executable.
base::Result<std::string> tarball(const std::vector<std::pair<std::string, std::string>>& files);

// One platform's package in a manifest.
struct Offer {
    std::string version = kNext;
    std::string platform = update_test::platform();
    std::string url = {};
    std::string signature = {};
    std::uint64_t size = 0;
    std::optional<std::string> notes = "Faster start-up.";
};
json::Value manifest(const Offer& offer);

// The loopback HTTPS update host: the manifest at "/desktop-beta/latest.json".
struct Host {
    support::HttpServer server{{.tls = true}};

    std::string endpoint() const { return server.url("/desktop-beta/latest.json"); }
    void serve_manifest(const json::Value& manifest);
    void serve_manifest(support::Answer answer);
    // Serves `bytes` (announced by Content-Length) at "/packages/{name}"; the package's URL.
    std::string serve_package(const std::string& name, std::string bytes);
    // Serves whatever `stream` is pushed, announcing `length`; the package's URL.
    std::string serve_stream(const std::string& name, std::shared_ptr<support::BodyStream> stream,
                             std::uint64_t length);
    // How many requests for `path` arrived.
    std::size_t requests_for(const std::string& path) const;
};

// Instants and wall-clock times that pass only when the test says. A sleep waits until the
// virtual time has reached its end; tests wait until a sleep of a given length is waiting, then
// move time on.
class VirtualClock final : public update::Clock {
  public:
    static constexpr std::uint64_t kStartWallMs = 1'750'000'000'000;

    update::Instant now() const override;
    std::uint64_t wall_ms() const override { return wall_ms_.load(); }
    asio::awaitable<void> sleep(update::Duration duration) const override;

    // Time passes on both clocks, as while the machine is awake.
    void advance(update::Duration by);
    // Time passes on the wall clock only, as while the machine is suspended.
    void suspend(update::Duration by);
    // Until at least `count` sleeps of exactly `length` are waiting.
    base::Result<void> wait_for_sleep(update::Duration length, std::size_t count = 1) const;
    std::size_t sleeping(update::Duration length) const;
    // How many sleeps of exactly `length` have begun.
    std::size_t started(update::Duration length) const;
    // Sleeps still waiting stop looking at the time often (a task the test leaves behind).
    void halt() { halted_.store(true); }

  private:
    std::atomic<bool> halted_{false};
    std::atomic<update::Duration::rep> mono_{
        std::chrono::duration_cast<update::Duration>(1000s).count()};
    std::atomic<std::uint64_t> wall_ms_{kStartWallMs};
    mutable std::mutex mutex_;
    mutable std::multiset<update::Duration::rep> sleeping_;         // guarded by mutex_
    mutable std::map<update::Duration::rep, std::size_t> started_;  // guarded by mutex_
};

// Standard error into a file for as long as it lives.
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // The lines written so far that begin with "mirn-update: ".
    std::vector<std::string> update_lines() const;

  private:
    std::filesystem::path file_;
    int saved_ = -1;
};

// A headless app (no display) with DesktopState and an update manager on `host`, `signer`'s key
// and `clock`; its program (what an install replaces) is `program`.
struct App {
    framework::AppHandle app;
    std::shared_ptr<DesktopState> state;
};
App make_app(const Host& host, const Signer& signer, std::shared_ptr<const update::Clock> clock,
             const std::filesystem::path& program = "/nonexistent/update-test/bin/mirn-desktop");

// Polls `done` every 2 ms until it holds; an error naming `what` after 30 s.
base::Result<void> eventually(const std::function<bool()>& done, const std::string& what);

// Tasks here may download and install a whole package: a longer limit than the toolbox's.
inline constexpr std::chrono::milliseconds kTaskLimit = 60s;

using support::start;

template <class T>
T on_runtime(asio::awaitable<T> task,
             std::source_location where = std::source_location::current()) {
    return support::on_runtime(std::move(task), kTaskLimit, where);
}

}  // namespace update_test
