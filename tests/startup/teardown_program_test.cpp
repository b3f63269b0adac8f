// The quit-time teardown in the real program: the page registers a stop URL and a release on its
// own origin (those on any other are refused), opens a trailer, and the main window is closed by
// the window manager or by the page itself; the POST and the DELETE reach the page's loopback
// server before the program ends with status 0, in that order, and a
// server that never answers holds the end only for the teardown's time-outs. An exit request of
// the framework sends the teardown too (in a probe app with the shell's run-event callback).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"
#include "startup/page_server.h"
#include "startup/program.h"
#include "support/child.h"
#include "support/http_server.h"

namespace {

using namespace std::chrono_literals;
using json::Value;
using startup::kDeadline;
using startup::PageServer;
using startup::Program;
using support::HttpServer;

// Registers what `C` names (paths on the page's own origin), tries the origins `C.foreign` and
// the page's own host by another name and scheme, opens a trailer when asked, reports, and closes
// itself when asked.
constexpr char kPage[] = R"JS(
(async function () {
  var d = window.__MIRN_DESKTOP__;
  var r = {};
  var own = function (path) { return location.origin + path; };
  try {
    if (C.stop) await d.session.setActiveStop({ url: own(C.stop) });
    if (C.release) await d.session.setActiveRelease({ url: own(C.release), headers: C.headers });
    if (C.foreign) {
      var elsewhere = C.foreign.concat(["http://localhost:" + location.port + C.stop,
                                        "https://127.0.0.1:" + location.port + C.stop]);
      r.foreign = [];
      for (var i = 0; i < elsewhere.length; i++) {
        var u = elsewhere[i];
        var calls = [function () { return d.session.setActiveStop({ url: u }); },
                     function () { return d.session.setActiveRelease({ url: u, headers: C.headers }); }];
        for (var j = 0; j < calls.length; j++) {
          try { await calls[j](); r.foreign.push("accepted " + u); }
          catch (e) { r.foreign.push(e.message); }
        }
      }
    }
    if (C.trailer) await d.window.openTrailer("abcDEF12_-x", "Arrival");
    r.ready = true;
  } catch (e) {
    r.failed = String(e);
  }
  await fetch("/report", { method: "POST", body: JSON.stringify(r) });
  if (C.closeItself) await d.window.close();
})();
)JS";

std::string page_for(const Value& config) {
    auto text = json::to_compact(config);
    return "<!doctype html><script>var C = " + (text ? *text : std::string("{}")) + ";" + kPage +
           "</script>";
}

// The calls other than the page's own GET and its reports.
std::vector<std::string> calls_of(const HttpServer& server) {
    std::vector<std::string> calls;
    for (const auto& request : server.requests()) {
        if (request.method == "GET" || request.target == "/report") continue;
        calls.push_back(request.method + " " + request.target);
    }
    return calls;
}

struct Close {
    const char* name;
    bool by_page;
    bool registered;
};

void PrintTo(const Close& c, std::ostream* out) {
    *out << c.name;
}

class TeardownAtClose : public ::testing::TestWithParam<Close> {};

TEST_P(TeardownAtClose, ThePostThenTheDeleteGoBeforeTheProgramEnds) {
    SKIP_WITHOUT_DISPLAY();
    // Another origin on the same loopback address, which the page may not register.
    HttpServer elsewhere;
    Value config{{"closeItself", GetParam().by_page}, {"trailer", !GetParam().by_page}};
    if (GetParam().registered) {
        config["stop"] = "/stop/1";
        config["release"] = "/release/1";
        config["headers"] = {{"X-Session", "s3cret"}, {"X-Bad", "a\r\nX-Injected: 1"}};
        config["foreign"] = {elsewhere.url("/stop/1")};
    }
    PageServer pages(page_for(config));
    HttpServer& session = pages.http();
    session.route("POST", "/stop/1", {.status = 204});
    session.route("DELETE", "/release/1", {.status = 200});
    std::filesystem::path opened;
    auto bin = support::ScratchDir::create();
    ASSERT_TRUE(bin) << bin.error();
    Program p;
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(
        p, {{"--url", pages.url()}, startup::fake_opener_env(bin->path(), opened)}));
    auto r = pages.wait_for_report([](const Value&) { return true; }, kDeadline);
    ASSERT_TRUE(r) << pages.reports() << p.child->err();
    ASSERT_EQ((*r)["ready"], true) << pages.reports();
    if (GetParam().registered) {
        const std::string stop = "a stop URL must be on the page's origin";
        const std::string release = "a release URL must be on the page's origin";
        EXPECT_EQ((*r)["foreign"], Value({stop, release, stop, release, stop, release}))
            << pages.reports();
    }

    if (GetParam().by_page) {
        auto status = p.child->wait(kDeadline);
        ASSERT_TRUE(status) << status.error() << "\nstderr:\n" << p.child->err();
        EXPECT_EQ(*status, 0) << p.child->err();
    } else {
        // The trailer is open beside the main window and closes with it.
        auto trailer = p.x->wait_for_window(p.child->pid(), "Arrival \u00b7 Trailer", kDeadline);
        ASSERT_TRUE(trailer) << "no trailer window showed up\n" << p.child->err();
        ASSERT_NO_FATAL_FAILURE(startup::close_by_delete(p));
        EXPECT_NE(p.child->err().find("mirn: trailer window closed\n"), std::string::npos)
            << p.child->err();
    }

    // Nothing went to the other origin, whatever the page tried.
    EXPECT_EQ(elsewhere.requests().size(), 0u);
    if (!GetParam().registered) {
        EXPECT_EQ(calls_of(session), std::vector<std::string>{});
        return;
    }
    // The page's own registrations, which the refused ones left in place.
    EXPECT_EQ(calls_of(session), (std::vector<std::string>{"POST /stop/1", "DELETE /release/1"}));
    std::vector<support::RecordedRequest> sent;
    for (const auto& request : session.requests())
        if (request.target == "/stop/1" || request.target == "/release/1") sent.push_back(request);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("X-Session"), "s3cret");
    EXPECT_FALSE(sent[1].header("X-Injected"));
    EXPECT_FALSE(sent[1].header("X-Bad"));
    // Neither the URLs nor the headers are written anywhere.
    const std::string err = p.child->err();
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    EXPECT_EQ(err.find("/stop/1"), std::string::npos) << err;
    EXPECT_EQ(err.find("/release/1"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(, TeardownAtClose,
                         ::testing::Values(Close{"ByTheWindowManager", false, true},
                                           Close{"ByThePage", true, true},
                                           Close{"NothingRegistered", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TeardownAtCloseUnanswered, AServerThatNeverAnswersHoldsTheEndOnlyForTheTimeOuts) {
    SKIP_WITHOUT_DISPLAY();
    Value config{{"closeItself", true},
                 {"stop", "/stop"},
                 {"release", "/release"},
                 {"headers", Value::object()}};
    PageServer pages(page_for(config));
    HttpServer& session = pages.http();
    auto never = std::make_shared<support::Gate>();
    session.route("POST", "/stop", {.hold = never});
    session.route("DELETE", "/release", {.hold = never});
    Program p;
    ASSERT_NO_FATAL_FAILURE(
        startup::start_shown(p, {{"--url", pages.url()}, startup::posture_env()}));
    // Well within the deadline: two time-outs of 2 s.
    auto status = p.child->wait(kDeadline);
    ASSERT_TRUE(status) << status.error() << "\nstderr:\n" << p.child->err();
    EXPECT_EQ(*status, 0) << p.child->err();
    EXPECT_EQ(calls_of(session), (std::vector<std::string>{"POST /stop", "DELETE /release"}));
}

TEST(TeardownAtExit, AnExitRequestIsHeldForTheTeardownAndEndsWithStatusZero) {
    SKIP_WITHOUT_DISPLAY();
    HttpServer session;
    session.route("POST", "/stop", {.status = 204});
    session.route("DELETE", "/release", {.status = 204});
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    auto probe = support::Child::spawn(
        {SHUTDOWN_PROBE, {session.url("/stop"), session.url("/release")}, {}}, scratch->path());
    ASSERT_TRUE(probe) << probe.error();
    auto status = probe->wait(kDeadline);
    ASSERT_TRUE(status) << status.error() << "\nstderr:\n" << probe->err();
    EXPECT_EQ(*status, 0) << probe->err();
    EXPECT_EQ(probe->out_lines(),
              (std::vector<std::string>{"exit requested 7", "exit requested 0"}));
    EXPECT_EQ(calls_of(session), (std::vector<std::string>{"POST /stop", "DELETE /release"}));
    EXPECT_EQ(session.requests().at(1).header("X-Session"), "probe");
}

}  // namespace
