// The real player in the real shell (support/page.h, on Xvfb with GLX) loading from a loopback
// media server that fails in each of the ways a server fails: every status a media request meets,
// a refused connection, a host that does not exist, an answer that never comes, a body that stops
// mid-file or crawls, a file cut short and one that is no media. Each load must end in an error
// event of its own, then the end of the file with reason "error", and a clip served whole must
// still end normally. The player's network time-out is set short for the whole program through
// its setting (main, below); a wait gives up at kLimit. Clips are made with ffmpeg when the test
// starts. The page is a server's page, as for any http media.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "events/events.h"
#include "state/desktop_state.h"
#include "support/child.h"
#include "support/clip.h"
#include "support/http_server.h"
#include "support/page.h"
#include "support/recording_host.h"

namespace {

using namespace std::chrono_literals;
using json::Value;
namespace page = support::page;

constexpr auto kLimit = 30s;  // generous: llvmpipe and the sanitizers are slow
constexpr char kTimeout[] = "3";

// What the pump thread hands to the page.
support::RecordingHost& recorder() {
    static auto host = [] {
        auto made = std::make_shared<support::RecordingHost>();
        events::spawn(made, page::state().pump);
        return made;
    }();
    return *host;
}

// A 3 s clip of some hundred kilobytes, far more than a crawling server sends in the time-out.
struct Clip {
    std::optional<support::ScratchDir> dir;
    std::string bytes;
    std::string error;  // why there is none
};

const Clip& clip() {
    static Clip c = [] {
        Clip made;
        auto dir = support::ScratchDir::create();
        if (!dir) {
            made.error = dir.error();
            return made;
        }
        made.dir.emplace(std::move(*dir));
        const auto file = made.dir->path() / "clip.mp4";
        auto done = support::make_clip(
            file,
            "-f lavfi -i testsrc=size=640x360:rate=30:duration=3 -c:v libx264 -b:v 3M "
            "-pix_fmt yuv420p -movflags +faststart");
        if (!done) {
            made.error = done.error();
            return made;
        }
        made.bytes = support::read_text(file);
        return made;
    }();
    return c;
}

// The media server: a route per way of failing. A re-request (libmpv reconnects to a server that
// went quiet, asking for the rest) waits for ever, as the first answer did.
class MediaServer {
  public:
    MediaServer() {
        const std::string& bytes = clip().bytes;
        for (int status : {404, 500, 403, 416}) {
            server_.route("GET", "/status/" + std::to_string(status),
                          {.status = status, .body = "no media here"});
        }
        server_.route("GET", "/clip.mp4", {.content_type = "video/mp4", .body = bytes});
        server_.route("GET", "/cut.mp4",
                      {.content_type = "video/mp4", .body = bytes.substr(0, bytes.size() * 2 / 5)});
        server_.route("GET", "/page.html",
                      {.content_type = "text/html", .body = "<!doctype html><p>sign in first</p>"});
        server_.route("GET", "/silent", {.hold = never_});
        server_.fallback([this, &bytes](const support::RecordedRequest& request) {
            // FFmpeg asks for "bytes=0-" the first time.
            auto range = request.header("Range");
            if (range && *range != "bytes=0-") return support::Answer{.hold = never_};
            auto stream = std::make_shared<support::BodyStream>();
            if (request.path() == "/stall") {
                stream->push(bytes.substr(0, bytes.size() / 3));
            } else if (request.path() == "/crawl") {
                stream->push(bytes.substr(0, 16 * 1024));
                std::lock_guard lock(mutex_);
                crawling_.push_back({stream, 16 * 1024});
            } else {
                return support::Answer{.status = 404};
            }
            return support::Answer{
                .content_type = "video/mp4", .stream = stream, .length = bytes.size()};
        });
        // 10 KB/s: a kilobyte every 100 ms, for as long as the test runs.
        crawler_ = std::thread([this, &bytes] {
            while (!stop_.load()) {
                std::this_thread::sleep_for(100ms);
                std::lock_guard lock(mutex_);
                for (auto& [stream, at] : crawling_) {
                    if (at >= bytes.size()) continue;
                    stream->push(bytes.substr(at, 1000));
                    at += 1000;
                }
            }
        });
    }
    ~MediaServer() {
        stop_.store(true);
        crawler_.join();
    }

    std::string url(const std::string& path) const { return server_.url(path); }

  private:
    support::HttpServer server_;
    std::shared_ptr<support::Gate> never_ = std::make_shared<support::Gate>();
    std::mutex mutex_;
    // Each crawling answer and how far it has come; guarded by mutex_.
    std::vector<std::pair<std::shared_ptr<support::BodyStream>, std::size_t>> crawling_;
    std::atomic<bool> stop_{false};
    std::thread crawler_;
};

std::uint32_t init_player() {
    auto made = page::invoke("mpv_init", {{"config", {{"hwdec", "no"}, {"muted", true}}}});
    EXPECT_TRUE(made) << made.error();
    return made ? (*made)["generation"].get<std::uint32_t>() : 0;
}

// The events of generation `g` from the first "start-file" on.
std::vector<Value> since_start(std::uint32_t g) {
    std::vector<Value> out;
    for (const Value& e : recorder().player_events()) {
        if (e.value("generation", 0u) != g) continue;
        if (out.empty() && e["type"] != "start-file") continue;
        out.push_back(e);
    }
    return out;
}

bool ended(const std::vector<Value>& events) {
    for (const Value& e : events) {
        if (e["type"] == "eof") return true;
    }
    return false;
}

std::string dump(const std::vector<Value>& events) {
    std::string out;
    for (const Value& e : events) {
        if (e["type"] != "log") out += e.dump() + "\n";
    }
    return out;
}

TEST(PlayerNetwork, EveryFailedLoadEndsInAnErrorOfItsOwn) {
    ASSERT_TRUE(clip().error.empty()) << clip().error;
    MediaServer server;
    struct Case {
        std::string url;
        std::string message;
    };
    // A label longer than 63 bytes: the resolver refuses the name without asking a name server.
    const std::string no_such_host = "http://" + std::string(70, 'a') + ".invalid/clip.mp4";
    const std::string secs = std::string(kTimeout) + " s";
    const Case cases[] = {
        {server.url("/status/404"),
         "loading failed: the server answered 404 Not Found (mpv error -13)"},
        {server.url("/status/500"),
         "loading failed: the server answered 500 Internal Server Error (mpv error -13)"},
        {server.url("/status/403"),
         "loading failed: the server answered 403 Forbidden (mpv error -13)"},
        {server.url("/status/416"),
         "loading failed: the server answered 416 Range Not Satisfiable (mpv error -13)"},
        {"http://127.0.0.1:" + std::to_string(support::closed_port()) + "/clip.mp4",
         "loading failed: the server refused the connection (mpv error -13)"},
        {no_such_host, "loading failed: no such host (mpv error -13)"},
        {server.url("/silent"),
         "loading failed: the server sent no media within " + secs + " (mpv error -13)"},
        {server.url("/stall"),
         "loading failed: the server stopped sending for " + secs + " (mpv error -13)"},
        {server.url("/crawl"),
         "loading failed: the server sent too slowly to play for " + secs + " (mpv error -13)"},
        {server.url("/cut.mp4"), "loading failed: the file is cut short (mpv error -13)"},
        {server.url("/page.html"), "unrecognized file format (mpv error -17)"},
    };
    const std::uint32_t g = init_player();
    std::set<std::string> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        recorder().clear();
        ASSERT_TRUE(page::invoke("mpv_load", {{"url", c.url}, {"generation", g}}));
        ASSERT_TRUE(page::eventually([&] { return ended(since_start(g)); }, kLimit))
            << "the load never ended:\n"
            << dump(since_start(g));
        const std::vector<Value> events = since_start(g);
        std::vector<Value> errors;
        for (const Value& e : events) {
            if (e["type"] == "error") errors.push_back(e);
        }
        ASSERT_EQ(errors.size(), 1u) << dump(events);
        EXPECT_EQ(errors[0]["message"], c.message);
        EXPECT_LT(errors[0]["code"].get<int>(), 0);
        const Value end{{"type", "eof"}, {"reason", "error"}, {"generation", g}};
        EXPECT_NE(std::find(events.begin(), events.end(), end), events.end()) << dump(events);
        seen.insert(errors[0]["message"].get<std::string>());
    }
    EXPECT_EQ(seen.size(), std::size(cases));
    EXPECT_TRUE(page::invoke("mpv_destroy", Value::object()));
}

// The watch ends only what fails: a whole clip from the same server plays to its end.
TEST(PlayerNetwork, AClipServedWholeEndsNormally) {
    ASSERT_TRUE(clip().error.empty()) << clip().error;
    MediaServer server;
    const std::uint32_t g = init_player();
    recorder().clear();
    ASSERT_TRUE(page::invoke("mpv_load", {{"url", server.url("/clip.mp4")}, {"generation", g}}));
    const Value at_end{
        {"type", "property"}, {"name", "eof-reached"}, {"value", true}, {"generation", g}};
    ASSERT_TRUE(page::eventually(
        [&] {
            auto events = since_start(g);
            return std::find(events.begin(), events.end(), at_end) != events.end();
        },
        kLimit))
        << dump(since_start(g));
    // A seek back answers only while the file is still open: once it has, the watch has seen the
    // end and let it be.
    ASSERT_TRUE(
        page::invoke("mpv_command", {{"args", {"seek", "0", "absolute"}}, {"generation", g}}));
    ASSERT_TRUE(page::eventually(
        [&] {
            auto events = since_start(g);
            auto end = std::find(events.begin(), events.end(), at_end);
            return std::find(end, events.end(), Value{{"type", "seeked"}, {"generation", g}}) !=
                   events.end();
        },
        kLimit))
        << dump(since_start(g));
    for (const Value& e : since_start(g)) {
        EXPECT_NE(e["type"], "error") << e;
        EXPECT_NE(e["type"], "eof") << e;
    }
    EXPECT_TRUE(page::invoke("mpv_destroy", Value::object()));
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: the setting every player of this program reads.
    setenv("MIRN_DESKTOP_MPV_NETWORK_TIMEOUT", kTimeout, 1);
    return support::page::run_tests(argc, argv);
}
